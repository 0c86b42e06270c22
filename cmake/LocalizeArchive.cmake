# Rewrites a static library so that only its default-visibility symbols stay
# global: the objects are joined by a relocatable link into one object, whose
# hidden symbols objcopy then makes local, and the archive is made anew with
# that object alone. Run after the archive is built:
#
#   cmake -DARCHIVE=lib.a -DOBJECTS='a.o|b.o' -DLINKER=ld -DOBJCOPY=objcopy -DAR=ar -P LocalizeArchive.cmake
foreach(var ARCHIVE OBJECTS LINKER OBJCOPY AR)
    if(NOT ${var})
        message(FATAL_ERROR "LocalizeArchive.cmake: ${var} is not set")
    endif()
endforeach()

string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
get_filename_component(_name "${ARCHIVE}" NAME_WE)
set(_joined "${ARCHIVE}.joined/${_name}.o")
file(REMOVE_RECURSE "${ARCHIVE}.joined")
file(MAKE_DIRECTORY "${ARCHIVE}.joined")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "LocalizeArchive.cmake: ${ARGN} failed: ${err}")
    endif()
endfunction()

run("${LINKER}" -r -o "${_joined}" ${OBJECTS})
run("${OBJCOPY}" --localize-hidden "${_joined}")
file(REMOVE "${ARCHIVE}")
run("${AR}" qcs "${ARCHIVE}" "${_joined}")
file(REMOVE_RECURSE "${ARCHIVE}.joined")
