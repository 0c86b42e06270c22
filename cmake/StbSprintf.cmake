# Generates, in the build tree, the formatting library adapted for orveklib:
# the system's stb_sprintf.h (Debian's libstb-dev) with the `stb_` name
# decoration, one added conversion, %S, which prints a `string` passed by
# value, and the fixes that make every format safe. The edits, each with what
# it changes and why, are in StbSprintfAdapt.cmake. Nothing of the library is
# kept in the repository.
#
# Sets ORVEK_STB_GENERATED_DIR, the directory holding orvek_stb_sprintf.h, and
# defines orvek_stb_sprintf_source(SOURCE...), which lets those sources (of the
# calling directory) include it as a system header; no other source sees it.

find_path(ORVEK_STB_INCLUDE_DIR stb_sprintf.h
    PATHS /usr/include /usr/local/include
    PATH_SUFFIXES stb
    DOC "Directory holding stb_sprintf.h")
if(NOT ORVEK_STB_INCLUDE_DIR)
    message(FATAL_ERROR "stb_sprintf.h not found: install Debian's libstb-dev (apt-get install libstb-dev), "
                        "or set ORVEK_STB_INCLUDE_DIR")
endif()

set(ORVEK_STB_SOURCE "${ORVEK_STB_INCLUDE_DIR}/stb_sprintf.h")
set(ORVEK_STB_GENERATED_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORVEK_STB_SOURCE}"
                                                              "${CMAKE_CURRENT_LIST_DIR}/StbSprintfAdapt.cmake")

include(${CMAKE_CURRENT_LIST_DIR}/StbSprintfAdapt.cmake)
orvek_stb_adapt("${ORVEK_STB_SOURCE}" "${ORVEK_STB_GENERATED_DIR}/orvek_stb_sprintf.h")

function(orvek_stb_sprintf_source)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "-isystem${ORVEK_STB_GENERATED_DIR}")
endfunction()
