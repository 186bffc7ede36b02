# check_includes.cmake - fails when a source file includes a header of a layer above its own.
#
# The layers, bottom up: libframe, the directory record (dir/tif_dir.h, which
# itself includes only public headers), codec, strip, dir, core.  A file may
# include headers of its own layer and of the layers below; the one exception
# is the strip layer's tif_flushdata.h, which encoders call when their raw
# buffer is full.
cmake_minimum_required(VERSION 3.20)

set(rank_libframe 0)
set(rank_record 1)
set(rank_codec 2)
set(rank_strip 3)
set(rank_dir 4)
set(rank_core 5)

function(layer_of_header header out)
  if(header STREQUAL "tif_dir.h")
    set(${out} record PARENT_SCOPE)
    return()
  endif()
  foreach(layer libframe codec strip dir core)
    if(EXISTS ${SOURCE_DIR}/src/${layer}/${header})
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE) # a public or system header
endfunction()

set(problems)
foreach(layer libframe codec strip dir core)
  file(GLOB files ${SOURCE_DIR}/src/${layer}/*.h ${SOURCE_DIR}/src/${layer}/*.cpp)
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME)
    set(own ${layer})
    if(layer STREQUAL "dir" AND name STREQUAL "tif_dir.h")
      set(own record)
    endif()
    file(STRINGS ${file} includes REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      layer_of_header(${header} target)
      if(target STREQUAL "")
        continue()
      endif()
      if(own STREQUAL "record" AND NOT target STREQUAL "libframe")
        list(APPEND problems "src/${layer}/${name} (the record) includes ${header}")
      elseif(rank_${target} GREATER rank_${own})
        if(NOT (own STREQUAL "codec" AND header STREQUAL "tif_flushdata.h"))
          list(APPEND problems "src/${layer}/${name} (${own}) includes ${header} (${target})")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  string(REPLACE ";" "\n  " listing "${problems}")
  message(FATAL_ERROR "includes that point up a layer:\n  ${listing}")
endif()
message(STATUS "every include points down or within its layer")
