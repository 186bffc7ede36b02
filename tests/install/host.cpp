// host.cpp - a C++ host of the installed library through pavrot.hpp: directories, rows, errors.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <pavrot.hpp>

// usage: host_cpp FILE REF0 [REF1 ...], as host.c.
int main(int argc, char **argv) {
    if (argc < 3) return 2;
    int failures = 0;
    try {
        pavrot::File file(argv[1]);
        for (pavrot::File &image : file.directories()) {
            const int index = image.directory_index();
            if (index + 2 >= argc) return 1;
            std::ifstream in(argv[index + 2], std::ios::binary);
            std::vector<uint8_t> ref((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
            std::vector<uint8_t> rows, row(image.scanline_size());
            for (uint16_t p = 0; p < image.planes(); p++)
                for (uint16_t r = 0; r < image.length(); r++) {
                    image.read_row(row, r, p);
                    rows.insert(rows.end(), row.begin(), row.end());
                }
            if (rows != ref) failures++;
            std::printf("host_cpp: directory %d: %zu bytes of rows\n", index, rows.size());
        }
    } catch (const pavrot::Error &e) {
        std::fprintf(stderr, "host_cpp: %s\n", e.what());
        return 1;
    }
    // The library's message and the failure's category travel in the
    // exception.
    try {
        pavrot::File missing(std::string(argv[1]) + ".missing");
        failures++;
    } catch (const pavrot::Error &e) {
        if (!e.reported() || e.code() != PAVROT_ERROR_IO) failures++;
    }
    return failures == 0 ? 0 : 1;
}
