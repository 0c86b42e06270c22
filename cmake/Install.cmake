# Install rules and packaging of the library: the public headers, the two
# static libraries, a CMake package (find_package(orveklib CONFIG)), pkg-config
# files, and a Debian package through CPack (`cpack -G DEB` in the build tree).
#
# Every installed text file locates the library relative to itself, so an
# installed tree can be moved or packaged: nothing names the build machine.
# Included from the top-level CMakeLists.txt after the library targets exist,
# only when ORVEK_INSTALL is on (the default for a top-level build).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVEK_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/orveklib")
set(ORVEK_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The headers an application includes (core.h includes format_check.h); os_linux.h, format.h and the generated
# formatting header are private to the library's own sources.
install(FILES orveklib/core.h orveklib/format_check.h orveklib/os.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orveklib")

set_target_properties(orveklib_main PROPERTIES EXPORT_NAME main)
install(TARGETS orveklib orveklib_main EXPORT orveklibTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(EXPORT orveklibTargets NAMESPACE orveklib:: DESTINATION "${ORVEK_CMAKE_INSTALL_DIR}")

configure_package_config_file(cmake/orveklibConfig.cmake.in
    "${CMAKE_CURRENT_BINARY_DIR}/orveklibConfig.cmake"
    INSTALL_DESTINATION "${ORVEK_CMAKE_INSTALL_DIR}")
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/orveklibConfigVersion.cmake"
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/orveklibConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/orveklibConfigVersion.cmake"
        DESTINATION "${ORVEK_CMAKE_INSTALL_DIR}")

# The licence: LICENSE in the documentation directory of every install, and,
# for the Debian package, the same terms as the machine-readable copyright
# file Debian expects in /usr/share/doc/<package>/ (the licence text indented
# one space, an empty line written as " .").
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _orvek_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _orvek_copyright_line "${_orvek_license}")
set(_orvek_copyright "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" _orvek_terms "${_orvek_license}")
string(REGEX REPLACE "\n$" "" _orvek_terms "${_orvek_terms}")
string(REPLACE "\n\n" "\n.\n" _orvek_terms "${_orvek_terms}")
string(REPLACE "\n" "\n " _orvek_terms "${_orvek_terms}")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: orveklib

Files: *
Copyright: ${_orvek_copyright}
License: Expat
 ${_orvek_terms}
")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/liborveklib-dev")

# pkg-config: orveklib.pc is the runtime; orveklib-main.pc adds the library's
# main and lists it first, so that the linker, meeting an application that has
# no main of its own, takes main from liborveklib_main.a and then finds
# everything main needs in liborveklib.a. The prefix is derived from the .pc
# file's own place (${pcfiledir}), which keeps the files relocatable.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(ORVEK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(ORVEK_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(ORVEK_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
    file(RELATIVE_PATH _orvek_pc_up "/${ORVEK_PKGCONFIG_INSTALL_DIR}" "/")
    string(REGEX REPLACE "/$" "" _orvek_pc_up "${_orvek_pc_up}")
    set(ORVEK_PC_PREFIX "\${pcfiledir}/${_orvek_pc_up}")
    set(ORVEK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(ORVEK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(_orvek_pc orveklib orveklib-main)
    configure_file("cmake/${_orvek_pc}.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/${_orvek_pc}.pc" @ONLY)
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${_orvek_pc}.pc" DESTINATION "${ORVEK_PKGCONFIG_INSTALL_DIR}")
endforeach()

# Debian package of the installed tree: `cpack -G DEB` in the build directory
# writes liborveklib-dev_<version>_amd64.deb. A -dev package, as Debian names
# one that holds headers and static libraries.
set(ORVEK_PACKAGE_MAINTAINER "orveklib maintainers <maintainers@orveklib.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orveklib)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ORVEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME liborveklib-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6-dev")
# The body under the summary line; CPack indents it and turns the empty line
# into Debian's paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Arenas, length-counted strings, formatting and printing, number parsing,
time, whole-file I/O, threads, sockets and an event-driven IPv6 TCP server
over epoll, as plain records and free functions without a heap. The library
owns main; an application defines orvek_entry.

This package holds the headers, the static libraries liborveklib.a and
liborveklib_main.a, the CMake package (find_package(orveklib CONFIG)) and
the pkg-config files orveklib and orveklib-main.")
include(CPack)
