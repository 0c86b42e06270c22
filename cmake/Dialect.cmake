# orvek_dialect: the C++ dialect the library's code and the programs built on
# it compile in (no exceptions, no RTTI), as one INTERFACE target to link. A
# single source that needs it (a test's own copy of a library file) takes its
# options with $<TARGET_PROPERTY:orvek_dialect,INTERFACE_COMPILE_OPTIONS>.
if(NOT TARGET orvek_dialect)
    add_library(orvek_dialect INTERFACE)
    target_compile_options(orvek_dialect INTERFACE -fno-exceptions -fno-rtti)
endif()
