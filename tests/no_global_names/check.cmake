# program.cpp compiled three ways: with ORVEK_NO_GLOBAL_NAMES beside colliding
# names of its own and std's, in the default mode through the global names,
# and with a wrong format in the first mode, which must be refused naming it.
#   cmake -DCXX=compiler -DSOURCE_DIR=dir -P check.cmake
set(program "${CMAKE_CURRENT_LIST_DIR}/program.cpp")
set(flags -std=c++20 -Wall -Wextra -Werror -fsyntax-only "-I${SOURCE_DIR}")
foreach(mode "" "-DDEFAULT_MODE")
    execute_process(COMMAND "${CXX}" ${flags} ${mode} "${program}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "does not compile (${mode}):\n${out}")
    endif()
endforeach()
execute_process(COMMAND "${CXX}" ${flags} -DWRONG_FORMAT "${program}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
    message(FATAL_ERROR "a wrong format compiled with ORVEK_NO_GLOBAL_NAMES")
endif()
if(NOT out MATCHES "percent_S_wants_a_string")
    message(FATAL_ERROR "a wrong format was refused, but not by the format check:\n${out}")
endif()
