# FindLibdeflate.cmake - finds libdeflate, which ships no CMake package on
# Debian, and makes the imported target Libdeflate::Libdeflate.
include(${CMAKE_CURRENT_LIST_DIR}/find_plain_library.cmake)
pavrot_find_plain_library(Libdeflate libdeflate.h deflate)
