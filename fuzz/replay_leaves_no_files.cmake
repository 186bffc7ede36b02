# replay_leaves_no_files.cmake - runs a replay driver with a temporary folder of its own and
# fails when anything is left in it afterwards: fuzz targets work on memory files and leave
# nothing behind in the machine's temporary folder.
# Arguments: REPLAY (the driver), INPUTS ("|"-separated), SCRATCH (a folder to use).
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
string(REPLACE "|" ";" inputs "${INPUTS}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${SCRATCH}" "${REPLAY}" ${inputs}
  RESULT_VARIABLE result OUTPUT_QUIET)
file(GLOB left "${SCRATCH}/*")
file(REMOVE_RECURSE "${SCRATCH}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${REPLAY} failed: ${result}")
endif()
if(left)
  message(FATAL_ERROR "${REPLAY} left files in its temporary folder: ${left}")
endif()
