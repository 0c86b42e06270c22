# XXH3, the hash of the library's hash map, from the system's xxhash.h
# (Debian's libxxhash-dev), used inline: no shared library is linked. The
# header is copied into the build tree on its own, so that the sources that
# hash can include it as a system header without the rest of /usr/include
# (which a cross build must not see).
#
# Defines orvek_xxhash_source(SOURCE...), which lets those sources (of the
# calling directory) include "xxhash.h"; no other source sees it.

find_path(ORVEK_XXHASH_INCLUDE_DIR xxhash.h PATHS /usr/include /usr/local/include DOC "Directory holding xxhash.h")
if(NOT ORVEK_XXHASH_INCLUDE_DIR)
    message(FATAL_ERROR "xxhash.h not found: install Debian's libxxhash-dev (apt-get install libxxhash-dev), "
                        "or set ORVEK_XXHASH_INCLUDE_DIR")
endif()

set(ORVEK_XXHASH_GENERATED_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated/xxhash")
configure_file("${ORVEK_XXHASH_INCLUDE_DIR}/xxhash.h" "${ORVEK_XXHASH_GENERATED_DIR}/xxhash.h" COPYONLY)

function(orvek_xxhash_source)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "-isystem${ORVEK_XXHASH_GENERATED_DIR}")
endfunction()
