# Writes the manual pages: one per command from the program's command tree,
# one for the gateway simulator from its --help, each also compressed as
# Debian installs them (gzip -9n: no name or time inside, so rebuilds give
# the same bytes).
#   cmake -DGENERATOR=<fernloop-cli-manpages> -DSIM=<fernloop-gateway-sim>
#         -DGZIP=<gzip> -DOUT=<dir> -DSTAMP=<file> -P manpages.cmake
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${GENERATOR}" "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fernloop-cli-manpages failed: ${rc}")
endif()
execute_process(COMMAND "${SIM}" --help
                COMMAND "${GENERATOR}" --from-help fernloop-cli
                OUTPUT_FILE "${OUT}/fernloop-gateway-sim.1" RESULTS_VARIABLE rcs)
if(NOT rcs STREQUAL "0;0")
  message(FATAL_ERROR "the gateway simulator's page failed: ${rcs}")
endif()
file(GLOB pages "${OUT}/*.1")
execute_process(COMMAND "${GZIP}" -9nkf ${pages} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${rc}")
endif()
file(TOUCH "${STAMP}")
