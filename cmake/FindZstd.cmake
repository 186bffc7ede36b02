# FindZstd.cmake - finds libzstd, whose own CMake package differs between
# versions in its target names, and makes the imported target Zstd::Zstd.
include(${CMAKE_CURRENT_LIST_DIR}/find_plain_library.cmake)
pavrot_find_plain_library(Zstd zstd.h zstd)
