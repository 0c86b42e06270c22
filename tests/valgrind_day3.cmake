# Runs the built day3 under valgrind's memory checker in DIR and fails unless
# valgrind reports no error and day3 ends as expected.
#   cmake -DVALGRIND=... -DPROGRAM=... -DDIR=... -DLOG=... -DERROR_EXITCODE=n
#         -DSTATUS=n -DOUT=text -DERR=regex -P valgrind_day3.cmake
# OUT is standard output without its final newline (empty: nothing at all);
# ERR a regular expression standard error must match (empty: nothing at all).
# ERROR_EXITCODE is the status valgrind gives when it finds errors; it must
# differ from STATUS so the two cannot be confused.
execute_process(
    COMMAND ${VALGRIND} --error-exitcode=${ERROR_EXITCODE} --leak-check=full --errors-for-leak-kinds=definite
            --suppressions=${CMAKE_CURRENT_LIST_DIR}/valgrind_static_glibc.supp
            --log-file=${LOG} ${PROGRAM}
    WORKING_DIRECTORY ${DIR}
    INPUT_FILE /dev/null
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    TIMEOUT 240)
file(READ ${LOG} log)
set(problems "")
if(NOT status STREQUAL STATUS)
    string(APPEND problems "exit status ${status}, expected ${STATUS}\n")
endif()
if(NOT log MATCHES "ERROR SUMMARY: 0 errors")
    string(APPEND problems "valgrind found errors\n")
endif()
if(OUT STREQUAL "")
    set(expected_out "")
else()
    set(expected_out "${OUT}\n")
endif()
if(NOT out STREQUAL expected_out)
    string(APPEND problems "standard output [${out}], expected [${expected_out}]\n")
endif()
if((ERR STREQUAL "" AND NOT err STREQUAL "") OR (NOT ERR STREQUAL "" AND NOT err MATCHES "${ERR}"))
    string(APPEND problems "standard error [${err}] does not match [${ERR}]\n")
endif()
if(problems)
    message(FATAL_ERROR "${problems}valgrind log ${LOG}:\n${log}")
endif()
