# check_includes.cmake - fails when a source file includes a header of a layer above its own.
#
# The layers, bottom up: libframe, record (the directory record, the tag
# table, the image layout and the field store), codec, strip, dir, core.  A
# file may include headers of its own layer and of the layers below; the one
# exception is the strip layer's tif_flushdata.h, which encoders call when
# their raw buffer is full.
cmake_minimum_required(VERSION 3.20)

set(layers libframe record codec strip dir core)
set(rank 0)
foreach(layer IN LISTS layers)
  set(rank_${layer} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

function(layer_of_header header out)
  foreach(layer IN LISTS layers)
    if(EXISTS ${SOURCE_DIR}/src/${layer}/${header})
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE) # a public or system header
endfunction()

set(problems)
foreach(layer IN LISTS layers)
  file(GLOB files ${SOURCE_DIR}/src/${layer}/*.h ${SOURCE_DIR}/src/${layer}/*.cpp)
  if(NOT files)
    list(APPEND problems "src/${layer}/ holds no sources: the layer list is out of date")
  endif()
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME)
    file(STRINGS ${file} includes REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      layer_of_header(${header} target)
      if(target STREQUAL "")
        continue()
      endif()
      if(rank_${target} GREATER rank_${layer})
        if(NOT (layer STREQUAL "codec" AND header STREQUAL "tif_flushdata.h"))
          list(APPEND problems "src/${layer}/${name} (${layer}) includes ${header} (${target})")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

# A directory under src/ that is no layer would escape the check.
file(GLOB entries LIST_DIRECTORIES true ${SOURCE_DIR}/src/*)
foreach(entry IN LISTS entries)
  get_filename_component(name ${entry} NAME)
  if(IS_DIRECTORY ${entry} AND NOT name IN_LIST layers)
    list(APPEND problems "src/${name}/ is in no layer")
  endif()
endforeach()

if(problems)
  string(REPLACE ";" "\n  " listing "${problems}")
  message(FATAL_ERROR "includes that point up a layer:\n  ${listing}")
endif()
message(STATUS "every include points down or within its layer")
