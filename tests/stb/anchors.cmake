# Every edit of the formatting library's adaptation needs its anchor: run the
# adaptation over the system's header (it must succeed), then once per edit
# over a copy of the header in which only that edit's anchor no longer matches
# (it must fail, naming that edit).
#   cmake -DSOURCE=stb_sprintf.h -DADAPT=cmake/StbSprintfAdapt.cmake -DWORK=dir -P anchors.cmake
include("${ADAPT}")
file(MAKE_DIRECTORY "${WORK}")
file(READ "${SOURCE}" original)

function(adapt header output result_var log_var)
    execute_process(COMMAND "${CMAKE_COMMAND}" -DORVEK_STB_SOURCE=${header} -DORVEK_STB_OUTPUT=${output}
                            -P "${ADAPT}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${result_var} "${result}" PARENT_SCOPE)
    set(${log_var} "${out}${err}" PARENT_SCOPE)
endfunction()

adapt("${SOURCE}" "${WORK}/intact.h" result log)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the adaptation fails on ${SOURCE}:\n${log}")
endif()
list(LENGTH ORVEK_STB_EDITS edits)
if(edits EQUAL 0)
    message(FATAL_ERROR "no edits read from ${ADAPT}")
endif()

set(failures "")
foreach(name IN LISTS ORVEK_STB_EDITS)
    # Break the anchor in the middle, so it no longer matches while every
    # other anchor still does.
    set(anchor "${ORVEK_STB_EDIT_${name}_ANCHOR}")
    string(LENGTH "${anchor}" length)
    math(EXPR half "${length} / 2")
    string(SUBSTRING "${anchor}" 0 ${half} front)
    string(SUBSTRING "${anchor}" ${half} -1 back)
    string(REPLACE "${anchor}" "${front}@orvek-anchor-broken@${back}" broken "${original}")
    if(broken STREQUAL original)
        string(APPEND failures "edit '${name}': its anchor is not in ${SOURCE}\n")
        continue()
    endif()
    file(WRITE "${WORK}/${name}.h" "${broken}")
    adapt("${WORK}/${name}.h" "${WORK}/${name}.out.h" result log)
    if(result EQUAL 0)
        string(APPEND failures "edit '${name}': the adaptation succeeded without its anchor\n")
    else()
        # CMake wraps long messages at any space, so compare with the layout flattened.
        string(REGEX REPLACE "[ \t\r\n]+" " " flat "${log}")
        if(NOT flat MATCHES "edit '${name}'")
            string(APPEND failures "edit '${name}': the failure does not name it:\n${log}\n")
        endif()
    endif()
    file(REMOVE "${WORK}/${name}.h")
endforeach()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${edits} edits, each anchor required")
