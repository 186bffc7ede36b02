# check_no_seams.cmake - fails if a name the test seams define appears anywhere in a shipped library.
# cmake -DNM=nm -DSEAM_OBJECTS=a.o|b.o -DLIBRARIES=libpavrot.so|libpavrot.a -P check_no_seams.cmake
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" SEAM_OBJECTS "${SEAM_OBJECTS}")
string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")

# The names in a file's symbol table; with strong_only, only those it
# defines for others to link (not the inline functions and templates every
# object may carry a copy of).
function(symbol_names file strong_only out)
  execute_process(COMMAND ${NM} ${file}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE problem)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${problem}")
  endif()
  set(names)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "address type name", or "type name" for a name used but not defined
    if(line MATCHES "([A-Za-z]) ([^ ]+)$")
      set(type ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      if(NOT strong_only OR type MATCHES "^[BDGRST]$")
        list(APPEND names ${name})
      endif()
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The seams are whatever the seams' own object defines, so a seam added
# later is checked without a list to keep.
set(seams)
foreach(object IN LISTS SEAM_OBJECTS)
  if(object MATCHES "tif_seams")
    symbol_names(${object} ON names)
    list(APPEND seams ${names})
  endif()
endforeach()
if(NOT "SetHeapFault" IN_LIST seams OR NOT "MemFileCreate" IN_LIST seams)
  message(FATAL_ERROR "the seams' object does not define the seams: ${seams}")
endif()

foreach(library IN LISTS LIBRARIES)
  symbol_names(${library} OFF names)
  set(found)
  foreach(name IN LISTS names)
    if(name IN_LIST seams)
      list(APPEND found ${name})
    endif()
  endforeach()
  if(found)
    message(FATAL_ERROR "${library} holds test seams: ${found}")
  endif()
endforeach()
message(STATUS "no seam among ${LIBRARIES}")
