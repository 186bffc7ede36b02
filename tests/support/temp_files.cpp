// temp_files.cpp - scratch directories, whole-file helpers and the open-descriptor count for tests.
#include "temp_files.h"

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

// Gives tests a randomly named scratch directory that lasts as long as its TempDir, whole-file
// reading and writing that throw on failure, and a count of open descriptors.
TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("pavrot-" + std::to_string(rd()));
        // False means the name is already taken, so another is drawn; other failures throw at
        // once.
        if (fs::create_directory(candidate)) {
            dir_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
}

std::string TempDir::path(const std::string &name) const {
    return (fs::path(dir_) / name).string();
}

std::vector<uint8_t> ReadWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWholeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so one check covers both steps.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string &path) {
    return fs::exists(path);
}

std::string TestDataPath(const std::string &name) {
    return std::string(PAVROT_TEST_DATA_DIR) + "/" + name;
}

int OpenDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        // Counts "." and ".." and opendir's own descriptor too, so compare two calls rather than
        // reading the number alone.
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}
