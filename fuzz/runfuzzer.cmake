# Runs one fuzz target for a bounded time, for the CTest label "fuzz".
#   cmake -DFUZZER=<binary> -DCORPUS=<seed folder> -DWORK=<scratch folder>
#         -DSECONDS=<n> [-DMAX_LEN=<bytes>] [-DSUPPRESSIONS=<lsan.supp>]
#         -P runfuzzer.cmake
# The seeds are copied into WORK first: libFuzzer adds every new input it finds
# to its corpus folder, and the checked-in seeds stay as they are. A crash,
# leak or time-out leaves its input in WORK (the path is printed) and fails
# the test.
foreach(var FUZZER CORPUS WORK SECONDS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "runfuzzer.cmake needs -D${var}=...")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
file(GLOB seeds "${CORPUS}/*")
if(seeds)
    file(COPY ${seeds} DESTINATION "${WORK}/corpus")
endif()

# The targets that write their input to a file do it under TMPDIR; a RAM-backed
# folder keeps the list rewrite's fsync from setting the pace.
get_filename_component(name "${FUZZER}" NAME)
if(IS_DIRECTORY /dev/shm)
    string(RANDOM LENGTH 8 tag)
    set(scratch "/dev/shm/velquist-${name}-${tag}")
else()
    set(scratch "${WORK}/tmp")
endif()
file(MAKE_DIRECTORY "${scratch}")
set(ENV{TMPDIR} "${scratch}")
# The same third-party leaks as in the sanitizer build of the test suite.
if(DEFINED SUPPRESSIONS AND EXISTS "${SUPPRESSIONS}")
    set(ENV{LSAN_OPTIONS} "suppressions=${SUPPRESSIONS}:print_suppressions=0")
endif()

set(args -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix=${WORK}/)
if(DEFINED MAX_LEN)
    list(APPEND args -max_len=${MAX_LEN})
endif()
execute_process(COMMAND "${FUZZER}" ${args} "${WORK}/corpus" RESULT_VARIABLE result)
file(REMOVE_RECURSE "${scratch}")

if(NOT result EQUAL 0)
    file(GLOB found "${WORK}/crash-*" "${WORK}/leak-*" "${WORK}/timeout-*" "${WORK}/oom-*"
        "${WORK}/slow-unit-*")
    message(FATAL_ERROR "${name} failed (${result}); reproduce with: ${FUZZER} ${found}")
endif()
