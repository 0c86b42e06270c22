# One row of must_fail.txt: the call, compiled alone, must fail, and the
# compiler's messages must name the row's error.
#   cmake -DROWS=must_fail.txt -DROW=name -DCXX=compiler -DSOURCE_DIR=dir -DWORK=dir -P must_fail.cmake
file(STRINGS "${ROWS}" lines)
set(call "")
foreach(line IN LISTS lines)
    if(line MATCHES "^${ROW} +\\| *([A-Za-z0-9_]+) *\\| *(.*)$")
        set(expected "${CMAKE_MATCH_1}")
        set(call "${CMAKE_MATCH_2}")
    endif()
endforeach()
if(call STREQUAL "")
    message(FATAL_ERROR "no row ${ROW} in ${ROWS}")
endif()

set(source "${WORK}/${ROW}.cpp")
file(WRITE "${source}" "#include \"orveklib/os.h\"
struct Collector;
ORVEK_PRINTF_FUNCTION(bool, collectPrint, Collector*)
void mustFail(Arena* arena, string s, int i, int64 wide, double d, float r, size_t z, void* p, long* lp) {
    (void)arena, (void)s, (void)i, (void)wide, (void)d, (void)r, (void)z, (void)p, (void)lp;
    ${call};
}
")
execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only "-I${SOURCE_DIR}" "${source}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
    message(FATAL_ERROR "compiled, but must not: ${call}")
endif()
# g++ names it orvek_format_error::NAME, clang NAME alone.
if(NOT out MATCHES "[^A-Za-z0-9_]${expected}[^A-Za-z0-9_]")
    message(FATAL_ERROR "refused, but not naming ${expected}: ${call}\n${out}")
endif()
# The same call without the checks compiles: the refusal is the check's.
execute_process(COMMAND "${CXX}" -std=c++20 -DORVEK_NO_FORMAT_CHECKS -fsyntax-only "-I${SOURCE_DIR}" "${source}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "does not compile even without the checks: ${call}\n${out}")
endif()
