# check_exports.cmake - fails unless the module's dynamic symbol table defines exactly its entry points.
cmake_minimum_required(VERSION 3.20)
set(expected TIFFClose TIFFOpen TIFFReadDirectory TIFFReadScanline WEP _TIFFCLOSE _TIFFOPEN
  _TIFFREADDIRECTORY _TIFFREADSCANLINE ___EXPORTEDSTUB)

execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE problem)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${problem}")
endif()

set(found)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "address type name"
  if(line MATCHES "^([0-9a-fA-F]+) [^ ]+ ([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_2})
    set(address_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  # What each list holds that the other does not (expected is never empty).
  set(missing ${expected})
  if(found)
    list(REMOVE_ITEM missing ${found})
  endif()
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "exported names differ\n  missing: ${missing}\n  unexpected: ${extra}")
endif()
# The upper-case names are the same operations, not copies or wrappers.
foreach(pair "_TIFFOPEN=TIFFOpen" "_TIFFREADSCANLINE=TIFFReadScanline"
        "_TIFFREADDIRECTORY=TIFFReadDirectory" "_TIFFCLOSE=TIFFClose")
  string(REPLACE "=" ";" names ${pair})
  list(GET names 0 alias)
  list(GET names 1 target)
  if(NOT address_${alias} STREQUAL address_${target})
    message(FATAL_ERROR "${alias} is at ${address_${alias}}, ${target} at ${address_${target}}")
  endif()
endforeach()
message(STATUS "exports: ${found}")
