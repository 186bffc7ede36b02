// temp_files.h - scratch files for tests, removed when the test ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Path of a file inside the directory (not created).
    std::string path(const std::string &name) const;

  private:
    std::string dir_;
};

std::vector<uint8_t> ReadWholeFile(const std::string &path);
void WriteWholeFile(const std::string &path, const std::vector<uint8_t> &bytes);
bool FileExists(const std::string &path);
// The file descriptors this process holds open (with the one that counts
// them), for tests that nothing is left open.
int OpenDescriptors();
// Path of a file copied into the repository's tests/data.
std::string TestDataPath(const std::string &name);
