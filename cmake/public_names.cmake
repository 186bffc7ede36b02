# public_names.cmake - writes the names of the functions the public C headers declare, one a line.
# cmake -DHEADERS=a.h|b.h -DOUTPUT=names.txt -P public_names.cmake
cmake_minimum_required(VERSION 3.21)
set(names)
string(REPLACE "|" ";" HEADERS "${HEADERS}")
foreach(header IN LISTS HEADERS)
  # Only lines that may be declarations: others could hold brackets,
  # which would join list elements.
  file(STRINGS ${header} lines REGEX "^[A-Za-z_][A-Za-z0-9_ *]*\\(")
  foreach(line IN LISTS lines)
    # A declaration at the start of a line: "type name(" or "type *name(",
    # not a typedef, a macro or a comment.
    if(line MATCHES "^[A-Za-z_]" AND NOT line MATCHES "^(typedef|struct|enum|extern) "
       AND line MATCHES "^[A-Za-z_][A-Za-z0-9_ ]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names "\n" text)
file(WRITE ${OUTPUT} "${text}\n")
