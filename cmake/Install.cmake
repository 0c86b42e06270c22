# Install rules and packaging of the library: the public headers, the two
# static libraries, a CMake package (find_package(orveklib CONFIG)), pkg-config
# files, and a Debian package through CPack (`cpack -G DEB` in the build tree).
#
# Every installed text file locates the library relative to itself, so an
# installed tree can be moved or packaged: nothing names the build machine.
# Included from the top-level CMakeLists.txt after the library targets exist,
# only when ORVEK_INSTALL is on (the default for a top-level build).

# Libraries go to the multiarch directory (lib/x86_64-linux-gnu,
# lib/aarch64-linux-gnu) under any prefix, not only /usr, so an installed tree
# or a package for one architecture never collides with another's, and
# pkg-config files sit where cross builds look for them.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Two install components, which are also the two Debian packages: the shared
# library alone (runtime), and everything a program is built with
# (development: headers, static libraries, the CMake and pkg-config files).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME development)
set(ORVEK_RUNTIME_PACKAGE "liborveklib${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")

set(ORVEK_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/orveklib")
set(ORVEK_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The headers an application includes (core.h includes format_check.h); os_linux_internal.h, format.h and the generated
# formatting header are private to the library's own sources.
install(FILES orveklib/core.h orveklib/format_check.h orveklib/os.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orveklib")

# orveklib::orveklib and orveklib::main as before; orveklib::entry is
# liborveklib_main.a alone, which both main targets link; with the shared
# library, orveklib::shared and orveklib::main_shared. The shared library is in
# the runtime component (its package), everything else in the development one.
set_target_properties(orveklib_main PROPERTIES EXPORT_NAME main)
set_target_properties(orveklib_entry PROPERTIES EXPORT_NAME entry)
set(_orvek_installed_targets orveklib orveklib_entry orveklib_main)
if(ORVEK_SHARED)
    set_target_properties(orveklib_shared PROPERTIES EXPORT_NAME shared)
    set_target_properties(orveklib_main_shared PROPERTIES EXPORT_NAME main_shared)
    list(APPEND _orvek_installed_targets orveklib_shared orveklib_main_shared)
endif()
install(TARGETS ${_orvek_installed_targets} EXPORT orveklibTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development)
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

# The API reference in HTML (from the public headers, docs/Doxyfile) and the
# guide, in the development package's documentation directory. Built with the
# rest when doxygen is there; without it the reference is left out.
find_program(ORVEK_DOXYGEN doxygen)
set(ORVEK_DOC_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/doc/liborveklib-dev")
install(FILES docs/guide.md DESTINATION "${ORVEK_DOC_INSTALL_DIR}")
if(ORVEK_DOXYGEN)
    set(_orvek_reference "${CMAKE_CURRENT_BINARY_DIR}/reference")
    file(GLOB _orvek_reference_inputs CONFIGURE_DEPENDS docs/*.md docs/*.dox docs/Doxyfile examples/*.cpp)
    add_custom_command(OUTPUT "${_orvek_reference}/html/index.html"
        COMMAND ${CMAKE_COMMAND} -E rm -rf "${_orvek_reference}"
        COMMAND ${CMAKE_COMMAND} -E env ORVEK_SOURCE_DIR=${PROJECT_SOURCE_DIR} ORVEK_DOCS_OUT=${_orvek_reference}
                ORVEK_VERSION=${PROJECT_VERSION} ${ORVEK_DOXYGEN} ${PROJECT_SOURCE_DIR}/docs/Doxyfile
        DEPENDS orveklib/core.h orveklib/os.h ${_orvek_reference_inputs}
        COMMENT "API reference (doxygen)" VERBATIM)
    add_custom_target(orveklib_reference ALL DEPENDS "${_orvek_reference}/html/index.html")
    install(DIRECTORY "${_orvek_reference}/html" DESTINATION "${ORVEK_DOC_INSTALL_DIR}")
endif()

# The licence: LICENSE is the one text of it. A plain install puts it in the
# documentation directory; each Debian package carries it as the
# machine-readable copyright file Debian expects in /usr/share/doc/<package>/
# (the licence text indented one space, an empty line written as " ."), with
# CHANGELOG.md as that directory's changelog.gz.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT licence)
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _orvek_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE"
                                                              "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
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
# The Debian changelog made from CHANGELOG.md, compressed with gzip -9n, as
# Debian wants it: no name or time stamp inside, so the same changelog always
# gives the same bytes.
include(${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake)
set(ORVEK_PACKAGE_MAINTAINER "orveklib maintainers <maintainers@orveklib.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
orvek_debian_changelog("${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${CMAKE_CURRENT_BINARY_DIR}/changelog"
                       orveklib "${ORVEK_PACKAGE_MAINTAINER}")
find_program(ORVEK_GZIP gzip)
set(_orvek_changelog "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
if(ORVEK_GZIP)
    execute_process(COMMAND "${ORVEK_GZIP}" -9nc "${CMAKE_CURRENT_BINARY_DIR}/changelog"
                    OUTPUT_FILE "${_orvek_changelog}")
endif()
foreach(_orvek_pkg_component IN ITEMS "liborveklib-dev;development" "${ORVEK_RUNTIME_PACKAGE};runtime")
    list(GET _orvek_pkg_component 0 _orvek_pkg)
    list(GET _orvek_pkg_component 1 _orvek_component)
    if(_orvek_component STREQUAL "runtime" AND NOT ORVEK_SHARED)
        continue()
    endif()
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${_orvek_pkg}"
            COMPONENT ${_orvek_component})
    if(EXISTS "${_orvek_changelog}")
        install(FILES "${_orvek_changelog}" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${_orvek_pkg}"
                COMPONENT ${_orvek_component})
    endif()
endforeach()

# pkg-config: orveklib.pc is the static runtime and orveklib-main.pc adds the
# library's main, listed first, so that the linker, meeting an application that
# has no main of its own, takes main from liborveklib_main.a and then finds
# everything main needs in the runtime. They name the static archive itself, so
# a program links as it always did even where the shared library is installed
# beside it; orveklib-shared.pc and orveklib-main-shared.pc link the shared
# library instead. The prefix is derived from the .pc file's own place
# (${pcfiledir}), which keeps the files relocatable.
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
# The static library's server backend needs liburing at link time.
set(ORVEK_PC_URING "")
if(ORVEK_IO_URING)
    set(ORVEK_PC_URING " -luring")
endif()
set(_orvek_pc_files orveklib orveklib-main)
if(ORVEK_SHARED)
    list(APPEND _orvek_pc_files orveklib-shared orveklib-main-shared)
endif()
foreach(_orvek_pc IN LISTS _orvek_pc_files)
    configure_file("cmake/${_orvek_pc}.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/${_orvek_pc}.pc" @ONLY)
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${_orvek_pc}.pc" DESTINATION "${ORVEK_PKGCONFIG_INSTALL_DIR}")
endforeach()

# Debian packages of the installed tree: `cpack -G DEB` in the build directory
# writes liborveklib-dev_<version>_<arch>.deb (headers, static libraries, the
# link-time name of the shared library, the CMake and pkg-config files, the
# reference) and liborveklibMAJOR.MINOR_<version>_<arch>.deb (the shared
# library), for the architecture this tree builds for.
if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^aarch64")
    set(_orvek_deb_arch arm64)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^x86_64")
    set(_orvek_deb_arch amd64)
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _orvek_deb_arch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orveklib)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ORVEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL development)
if(ORVEK_SHARED)
    list(APPEND CPACK_COMPONENTS_ALL runtime)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_orvek_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborveklib-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libc6-dev")
if(ORVEK_IO_URING)
    # The static library's server calls liburing.
    string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ", liburing-dev")
endif()
if(ORVEK_SHARED)
    string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ", ${ORVEK_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${ORVEK_RUNTIME_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg-shlibdeps for the C library dependency; a shlibs file that ties a
# program to this exact version (before 1.0 each minor version has its own
# SONAME and package); and the ldconfig trigger, which Debian prefers to
# maintainer scripts that run ldconfig.
# A cross build has no target libraries where dpkg-shlibdeps looks, so there
# the dependency is the one dpkg-shlibdeps finds natively.
if(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34)")
    if(ORVEK_IO_URING)
        string(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ", liburing2")
    endif()
else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/deb-runtime/shlibs"
     "liborveklib ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} ${ORVEK_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})\n")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/deb-runtime/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/deb-runtime/shlibs"
                                               "${CMAKE_CURRENT_BINARY_DIR}/deb-runtime/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Packaged binaries are stripped, as Debian ships them; the build tree's keep their symbols.
set(CPACK_STRIP_FILES ON)
# Each package's summary line and the body under it; CPack indents the body
# and turns an empty line into Debian's paragraph break. CPack would put the
# project-wide summary before each component's own first line unless that
# summary is left at CPack's default, so it is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(_orvek_deb_about "Arenas, length-counted strings, formatting and printing, number parsing,
time, files, threads, sockets and an event-driven TCP server, as plain
records and free functions without a heap, for Linux on x86-64 and aarch64.
The library owns main; an application defines orvek_entry.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "compact runtime library for Linux (development files)
${_orvek_deb_about}

This package holds the headers, the static libraries liborveklib.a and
liborveklib_main.a, the link-time name of the shared library, the CMake
package (find_package(orveklib CONFIG)), the pkg-config files and the API
reference in HTML.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "compact runtime library for Linux (shared library)
${_orvek_deb_about}

This package holds the shared library liborveklib.so.${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.")
include(CPack)
