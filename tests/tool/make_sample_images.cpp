// make_sample_images.cpp - writes the images of sample_images.h into a folder
// (samples/regenerate.sh).
#include <cstdio>
#include <string>

#include "sample_images.h"

// Writes each generated sample image under its own name into the folder given as the sole
// argument, stopping at the first failure.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_images FOLDER\n");
        return 2;
    }
    for (const SampleImage &image : SampleImages()) {
        std::string path = std::string(argv[1]) + "/" + image.name;
        FILE *f = std::fopen(path.c_str(), "wb");
        // fclose is checked too, since buffered bytes may reach the disk, and fail, only when the
        // file is closed.
        if (f == nullptr ||
            std::fwrite(image.bytes.data(), 1, image.bytes.size(), f) != image.bytes.size() ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "make_sample_images: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
