// Formats checked by the compiler, the side that must compile: every
// conversion, length, flag and '*' of the grammar with an argument of each
// right kind, through every checked entry point, giving the same text as
// before; formats that are not constants stay unchecked; and the names
// print and println stay free for a member or another namespace's print (a
// C++23 std::print in format_check_cxx23.cpp). The side that must not
// compile is format_check/must_fail.txt, one CTest per row.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "orveklib/core.h"
#include "orveklib/format_check.h"
#include "support.h"

#ifndef ORVEK_FORMAT_CHECKS
#error "the tests build with the format checks on"
#endif

// A printf-like function of the test's own, declared as any other is (the
// buffered writer's writerPrint, say): its literal formats are checked too.
// Declared in a namespace, as the library's names will be one day.
namespace wrapped {
struct Collector {
    std::string text;
};
ORVEK_PRINTF_FUNCTION(bool, collectPrint, Collector*)
}  // namespace wrapped

bool wrapped::orvek_unchecked::collectPrint(Collector* collector, const char* fmt, ...) {
    TestArena t(4096);
    va_list args;
    va_start(args, fmt);
    string text = strPrintfv(t.arena, fmt, args);
    va_end(args);
    collector->text.append(text.str, text.length);
    return text.str != nullptr;
}

namespace {

enum Colour { Colour_red = 2 };
enum class Wide : uint64 { big = 1ull << 40 };
int noArguments() {
    return 7;
}

struct CompileRow {
    const char* name;
    std::string expected;
    std::function<string(Arena*)> format;
};

int written = -1;
const string S = STR("str");
char mutableText[] = "mut";

const CompileRow COMPILE_ROWS[] = {
    {"d int, char, bool, short, enum", "-1 65 1 -2 2",
     [](Arena* a) { return strPrintf(a, "%d %d %d %d %d", -1, 'A', true, (short)-2, Colour_red); }},
    {"i u o x X b B", "5 4294967295 17 ff FF 101 11",
     [](Arena* a) { return strPrintf(a, "%i %u %o %x %X %b %B", 5, 4294967295u, 15u, 255, 255u, 5, 3u); }},
    {"64-bit lengths l ll j z t I64 I", "-1 2 3 4 5 6 7 1099511627776",
     [](Arena* a) {
         return strPrintf(a, "%ld %llu %jd %zu %td %I64d %Iu %llu", -1L, 2ULL, (intmax_t)3, (size_t)4, (ptrdiff_t)5,
                          (int64)6, (size_t)7, Wide::big);
     }},
    {"32-bit lengths h hh I32", "-3 -4 5",
     [](Arena* a) { return strPrintf(a, "%hd %hhd %I32d", (short)-3, (int8_t)-4, (int32)5); }},
    {"64-bit radix", "ffffffffff 7777777777",
     [](Arena* a) { return strPrintf(a, "%llx %lo", 0xffffffffffull, 07777777777ul); }},
    {"c with a length", "ab", [](Arena* a) { return strPrintf(a, "%c%lc", 'a', (int)'b'); }},
    {"s of const, mutable, signed and unsigned char pointers and arrays", "lit mut mut uns",
     [](Arena* a) {
         return strPrintf(a, "%s %s %s %s", "lit", (char*)mutableText, mutableText, (const unsigned char*)"uns");
     }},
    {"s of nullptr", "null", [](Arena* a) { return strPrintf(a, "%s", nullptr); }},
    {"S of a string, const or not", "str str",
     [](Arena* a) {
         string local = S;
         return strPrintf(a, "%S %S", local, S);
     }},
    {"p of object, char, function and null pointers", "0000000000000010 0000000000000000",
     [](Arena* a) { return strPrintf(a, "%p %p", (void*)16, nullptr); }},
    {"p of a function pointer", "x",
     [](Arena* a) {
         string t = strPrintf(a, "%p", &noArguments);
         return t.length == 16 ? STR("x") : t;
     }},
    {"n of an int pointer", "abc3",
     [](Arena* a) {
         string t = strPrintf(a, "abc%n", &written);
         return strPrintf(a, "%S%d", t, written);
     }},
    {"every real conversion, double and float", "1.500000 1.5e+00 1.5E+00 1.5 2.5 0x1.800000p+0 0x1.800000P+0",
     [](Arena* a) { return strPrintf(a, "%f %.1e %.1E %g %G %a %A", 1.5, 1.5f, 1.5, 1.5f, 2.5, 1.5, 1.5); }},
    {"every flag", "+0042 |   42|42   | 0x2a|1,234|1.2 k|1.2k",
     [](Arena* a) { return strPrintf(a, "%+05d | %4d|%-5d|%#5x|%'d|%$.1d|%_$.1d", 42, 42, 42, 42, 1234, 1234, 1234); }},
    {"star width and precision", "   ab|1.50|  abc",
     [](Arena* a) { return strPrintf(a, "%*.*s|%.*f|%*S", 5, 2, "abcd", 2, 1.5, 5, STR("abc")); }},
    {"percent takes nothing", "100% 5%", [](Arena* a) { return strPrintf(a, "100%% %d%%", 5); }},
    {"no directives, no arguments", "plain", [](Arena* a) { return strPrintf(a, "plain"); }},
};

TEST(FormatCheck, RightKindsCompileAndFormatAsBefore) {
    for (const CompileRow& row : COMPILE_ROWS) {
        SCOPED_TRACE(row.name);
        TestArena t(4096);
        string text = row.format(t.arena);
        EXPECT_EQ(std::string(text.str, text.length), row.expected);
    }
}

TEST(FormatCheck, EveryEntryPointIsCheckedAndStillPrints) {
    TestArena t(256);
    string text = strPrintf(t.arena, "%S=%zu", STR("n"), (size_t)3);
    EXPECT_EQ(std::string(text.str, text.length), "n=3");
    std::string err;
    std::string out = captureFd(1, [&] {
        err = captureFd(2, [] {
            print("%S %d|", STR("print"), 1);
            println("%s %lld", "println", (long long)2);
            printTo(StdStream_stderr, "%c%S|", 'e', STR("rr"));
            printlnTo(StdStream_stderr, "%.1f", 2.5);
            printlnTo(StdStream_stdout, "%%");
        });
    });
    EXPECT_EQ(out, "print 1|println 2\n%\n");
    EXPECT_EQ(err, "err|2.5\n");
}

TEST(FormatCheck, AFunctionDeclaredAsAPrintfLikeOneIsCheckedToo) {
    wrapped::Collector collector;
    EXPECT_TRUE(wrapped::collectPrint(&collector, "%S=%zu;", STR("n"), (size_t)3));
    const char* runtime = "%d";
    EXPECT_TRUE(wrapped::collectPrint(&collector, runtime, 4));
    EXPECT_EQ(collector.text, "n=3;4");
}

// Never called: these only have to compile. A format that is not a constant
// is not read, whatever its arguments; the pointers convert, compare and
// assign as before.
[[maybe_unused]] void runtimeFormatsAreNotChecked(Arena* arena, const char* fmt, char* buffer) {
    print(fmt, 1.5, STR("x"));
    println(buffer, 1);
    strPrintf(arena, fmt);
    printTo(StdStream_stdout, buffer, nullptr);
    printlnTo(StdStream_stdout, (const char*)"%S", "unchecked");
    print(nullptr);
    orvek_unchecked::printTo(StdStream_stdout, "%S", "the unchecked entry point is not checked");
    PrintFunction* saved = print;
    print = println;
    print = saved;
    if (print == saved && print != println && print) print("%d", 1);
}

// Another print: a member and a namespace's function of that name are not
// touched (no macro stands in for it).
struct Report {
    std::string lines;
    void print(const std::string& line) { lines += line; }
    void println(int value) { lines += std::to_string(value) + "\n"; }
};

namespace other {
int print(double value) {
    return (int)value;
}
}  // namespace other

TEST(FormatCheck, OtherPrintsAreLeftAlone) {
    Report report;
    report.print("a");
    report.println(5);
    EXPECT_EQ(report.lines, "a5\n");
    EXPECT_EQ(other::print(2.5), 2);
}

}  // namespace
