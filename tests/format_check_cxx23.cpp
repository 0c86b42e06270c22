// Compiled as C++23 into format_check_test: a program using the standard
// library's print and println next to the library's keeps both working (no
// macro stands for print or println). Only compiled; where the standard
// library has no <print> (libstdc++ before 14), the library's half alone.
#include "orveklib/core.h"

#if __has_include(<print>)
#include <print>
#endif

using namespace orvek;  // the names are global without ORVEK_NO_GLOBAL_NAMES already

void bothPrints() {
#ifdef __cpp_lib_print
    std::print("{} {}\n", 1, "two");
    std::println("{}", 3);
#endif
    print("%d %s\n", 1, "two");
    println("%S", STR("three"));
}
