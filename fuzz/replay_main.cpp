// replay_main.cpp - runs a fuzz target over stored inputs (files or
// directories of files, in name order) so that every target is also an
// ordinary test.  Plain C library calls only, so that a MemorySanitizer build
// runs it without an instrumented C++ library.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// inputs counts files handed to the target, failures the paths that could not be found, opened or
// held in memory; main turns both into the exit status.
static int inputs = 0;
static int failures = 0;

static void RunFile(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "cannot read %s\n", path);
        failures++;
        return;
    }
    size_t capacity = 4096, size = 0;
    uint8_t *bytes = static_cast<uint8_t *>(malloc(capacity));
    // The buffer doubles as soon as it is full, so fread is never asked for zero bytes, which
    // would look like the end of the file. A 10000-byte file grows it from 4096 to 8192 to 16384.
    for (size_t got; bytes != nullptr && (got = fread(bytes + size, 1, capacity - size, f)) > 0;) {
        size += got;
        if (size == capacity) {
            capacity *= 2;
            uint8_t *grown = static_cast<uint8_t *>(realloc(bytes, capacity));
            // A failed realloc leaves the old block allocated; it is freed here, and the null
            // pointer then ends the loop.
            if (grown == nullptr) free(bytes);
            bytes = grown;
        }
    }
    fclose(f);
    if (bytes == nullptr) {
        fprintf(stderr, "out of memory reading %s\n", path);
        failures++;
        return;
    }
    LLVMFuzzerTestOneInput(bytes, size);
    free(bytes);
    inputs++;
}

static int ByName(const struct dirent **a, const struct dirent **b) {
    return strcmp((*a)->d_name, (*b)->d_name);
}

static void Run(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "cannot find %s\n", path);
        failures++;
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        RunFile(path);
        return;
    }
    struct dirent **names = nullptr;
    int n = scandir(path, &names, nullptr, ByName);
    for (int i = 0; i < n; i++) {
        const char *name = names[i]->d_name;
        // Skips "." and "..", which would make the recursion endless, along with hidden files.
        if (name[0] != '.') {
            // Two extra bytes hold the slash and the terminator.
            size_t length = strlen(path) + strlen(name) + 2;
            char *child = static_cast<char *>(malloc(length));
            if (child != nullptr) {
                snprintf(child, length, "%s/%s", path, name);
                Run(child);
                free(child);
            }
        }
        free(names[i]);
    }
    free(names);
}

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        Run(argv[i]);
    printf("replayed %d inputs\n", inputs);
    // A run that replayed no input fails too, so an empty directory does not pass as a test.
    return failures == 0 && inputs > 0 ? 0 : 1;
}
