# orvek_warnings: the warning flags every target of the project compiles with,
# as one INTERFACE target to link. With ORVEK_WERROR on (the test command's
# builds) every warning is an error; off by default, so that a newer compiler's
# new warning does not stop someone building the library.
option(ORVEK_WERROR "Treat compiler warnings as errors" OFF)
if(NOT TARGET orvek_warnings)
    add_library(orvek_warnings INTERFACE)
    target_compile_options(orvek_warnings INTERFACE -Wall -Wextra $<$<BOOL:${ORVEK_WERROR}>:-Werror>)
endif()

# orvek_library_warnings: what the library's own code is held to beyond that:
# shadowed names, conversions that may change a value or its sign, and formats
# that cannot be checked.
if(NOT TARGET orvek_library_warnings)
    add_library(orvek_library_warnings INTERFACE)
    target_compile_options(orvek_library_warnings INTERFACE -Wshadow -Wconversion -Wsign-conversion -Wformat=2)
endif()
