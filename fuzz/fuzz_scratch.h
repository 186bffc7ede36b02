// fuzz_scratch.h - the scratch file through which fuzz targets hand bytes to
// a library that reads and writes files.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

// One file per process and target, rewritten by every run; parallel fuzz
// jobs each get their own.
inline const std::string &ScratchPath(const char *target) {
    static const std::string path = [target] {
        const char *dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/pavrot-" + target + "-" +
               std::to_string(getpid()) + ".tif";
    }();
    return path;
}
