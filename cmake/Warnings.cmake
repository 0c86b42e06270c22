# orvek_warnings: the warning flags every target of the project compiles with,
# as one INTERFACE target to link. With ORVEK_WERROR on (the test command's
# builds) every warning is an error; off by default, so that a newer compiler's
# new warning does not stop someone building the library.
option(ORVEK_WERROR "Treat compiler warnings as errors" OFF)
if(NOT TARGET orvek_warnings)
    add_library(orvek_warnings INTERFACE)
    target_compile_options(orvek_warnings INTERFACE -Wall -Wextra $<$<BOOL:${ORVEK_WERROR}>:-Werror>)
endif()
