# FindWebP.cmake - finds libwebp, which ships no CMake package on Debian,
# and makes the imported target WebP::WebP.
include(${CMAKE_CURRENT_LIST_DIR}/find_plain_library.cmake)
pavrot_find_plain_library(WebP webp/decode.h webp)
