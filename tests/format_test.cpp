// Formatted strings: strPrintf/strPrintfv into an arena, the %S conversion in
// every entry point of the formatting library, and the too-small and too-long
// failures.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "orveklib/core.h"
#include "support.h"

// The formatting library's entry points (stb_ decoration), compiled into
// orveklib; its adapted header is private to the library's build.
extern "C" {
int stb_snprintf(char* buf, int count, const char* fmt, ...);
int stb_sprintf(char* buf, const char* fmt, ...);
int stb_vsnprintf(char* buf, int count, const char* fmt, va_list va);
int stb_vsprintf(char* buf, const char* fmt, va_list va);
typedef char* StbCallback(const char* buf, void* user, int len);
int stb_vsprintfcb(StbCallback* callback, void* user, char* buf, const char* fmt, va_list va);
}

namespace {

const string ABC = STR("abc");
const string NULL_STRING = {nullptr, 0};

struct FormatRow {
    const char* name;
    std::string expected;
    std::function<string(Arena*)> format;
};

std::string longText(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + i % 26);
    return s;
}

const std::string LONG = longText(1500);  // crosses the library's 512-byte chunks

const FormatRow FORMAT_ROWS[] = {
    {"empty format", "", [](Arena* a) { return strPrintf(a, ""); }},
    {"int and string", "42-ab", [](Arena* a) { return strPrintf(a, "%d-%S", 42, STR("ab")); }},
    {"width", "  abc", [](Arena* a) { return strPrintf(a, "%5S", ABC); }},
    {"left-justified width", "abc  ", [](Arena* a) { return strPrintf(a, "%-5S", ABC); }},
    {"zero fill", "00abc", [](Arena* a) { return strPrintf(a, "%05S", ABC); }},
    {"width below the length does not cut", "abc", [](Arena* a) { return strPrintf(a, "%2S", ABC); }},
    {"precision is ignored by %S", "abc", [](Arena* a) { return strPrintf(a, "%.1S", ABC); }},
    {"precision limits %s", "a", [](Arena* a) { return strPrintf(a, "%.1s", "abc"); }},
    {"star width and precision consume their ints", "   abc|7",
     [](Arena* a) { return strPrintf(a, "%*.*S|%d", 6, 1, ABC, 7); }},
    {"null zero-length string", "[]", [](Arena* a) { return strPrintf(a, "[%S]", NULL_STRING); }},
    {"null zero-length string with width", "   ", [](Arena* a) { return strPrintf(a, "%3S", NULL_STRING); }},
    {"zero length, pointer ignored", "[]",
     [](Arena* a) {
         return strPrintf(a, "[%S]", string{(char*)"xyz", 0});
     }},
    {"%s of a null pointer (library behaviour)", "[null]",
     [](Arena* a) { return strPrintf(a, "[%s]", (const char*)nullptr); }},
    {"NUL inside the string", std::string("[a\0b]", 5), [](Arena* a) { return strPrintf(a, "[%S]", STR("a\0b")); }},
    {"string then int", "x 5", [](Arena* a) { return strPrintf(a, "%S %d", STR("x"), 5); }},
    {"two strings", "ab|cd", [](Arena* a) { return strPrintf(a, "%S|%S", STR("ab"), STR("cd")); }},
    {"flags and length modifiers change nothing", "abc abc abc abc abc",
     [](Arena* a) { return strPrintf(a, "%+S % S %#S %lS %zS", ABC, ABC, ABC, ABC, ABC); }},
    {"the system's int and size formats", "-1 2 3",
     [](Arena* a) { return strPrintf(a, "%d %i %zu", -1, 2, (size_t)3); }},
    {"smallest int", "-2147483648", [](Arena* a) { return strPrintf(a, "%d", INT32_MIN); }},
    {"smallest int64", "-9223372036854775808", [](Arena* a) { return strPrintf(a, "%lld", (long long)INT64_MIN); }},
    // The conversions strPrintf writes without the library, at their extremes.
    {"simple conversions at their extremes", "4294967295 0 ffffffff 18446744073709551615 9223372036854775807",
     [](Arena* a) {
         return strPrintf(a, "%u %x %x %zu %lld", UINT32_MAX, 0u, UINT32_MAX, SIZE_MAX, (long long)INT64_MAX);
     }},
    {"simple conversions of zero", "0 0 0 0 0 0",
     [](Arena* a) { return strPrintf(a, "%d %i %u %x %zu %lld", 0, 0, 0u, 0u, (size_t)0, 0LL); }},
    {"simple conversions next to powers of ten", "9 10 99 100 -9 -10 1000000000 -999999999",
     [](Arena* a) {
         return strPrintf(a, "%d %i %u %zu %d %lld %d %d", 9, 10, 99u, (size_t)100, -9, -10LL, 1000000000, -999999999);
     }},
    {"%c, a NUL included, and %%", std::string("A\0|100%", 7),
     [](Arena* a) { return strPrintf(a, "%c%c|100%%", 'A', 0); }},
    {"a simple format's text only", "plain text", [](Arena* a) { return strPrintf(a, "plain text"); }},
    {"%l and %z with other conversions go to the library", "-1 4294967295 -2",
     [](Arena* a) { return strPrintf(a, "%ld %lu %zd", -1L, 4294967295UL, (ptrdiff_t)-2); }},
    {"floating point is enabled", "1.500", [](Arena* a) { return strPrintf(a, "%.3f", 1.5); }},
    {"default thousands separator", "1,234,567", [](Arena* a) { return strPrintf(a, "%'d", 1234567); }},
    // A literal "%y" does not compile: the format goes through a pointer.
    {"unknown conversion prints the character", "y",
     [](Arena* a) {
         const char* fmt = "%y";
         return strPrintf(a, fmt);
     }},
    {"long string", LONG, [](Arena* a) { return strPrintf(a, "%S", view(LONG)); }},
    {"wide field", std::string(597, ' ') + "abc", [](Arena* a) { return strPrintf(a, "%600S", ABC); }},
};

TEST(StrPrintf, TextLengthTerminatorAndArenaGrowth) {
    for (const FormatRow& row : FORMAT_ROWS) {
        SCOPED_TRACE(row.name);
        TestArena t(4096);
        pushSize(t.arena, 1);
        byte* top = t.arena->memory + t.arena->head;
        string r = row.format(t.arena);
        ASSERT_EQ(r.str, top);
        EXPECT_EQ(r.length, row.expected.size());
        EXPECT_EQ(std::string(r.str, r.length), row.expected);
        EXPECT_EQ(r.str[r.length], '\0');
        EXPECT_EQ(t.arena->head, 1 + r.length + 1);
    }
}

TEST(StrPrintf, TextIsUsableAsACString) {
    TestArena t(64);
    string r = strPrintf(t.arena, "%S=%d", STR("x"), 3);
    EXPECT_STREQ(r.str, "x=3");
}

// Helper: strPrintfv twice over this function's own arguments, then the first
// argument (an int) read from the same list.
int formatTwiceThenFirstInt(Arena* a, string* first, string* second, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    *first = strPrintfv(a, fmt, list);
    *second = strPrintfv(a, fmt, list);
    int next = va_arg(list, int);
    va_end(list);
    return next;
}

// va_list is an array shared with the callee on x86-64 and a record passed by
// value on aarch64: on both the caller's list must be where it was.
TEST(StrPrintfv, LeavesTheCallersListAsItWas) {
    TestArena t(128);
    string first, second;
    EXPECT_EQ(formatTwiceThenFirstInt(t.arena, &first, &second, "%d", 1), 1);
    EXPECT_EQ(str(first), "1");
    EXPECT_EQ(str(second), "1");
    EXPECT_EQ(formatTwiceThenFirstInt(t.arena, &first, &second, "%d:%S", 7, STR("ab")), 7);
    EXPECT_EQ(str(first), "7:ab");
    EXPECT_EQ(str(second), "7:ab");
    EXPECT_EQ(formatTwiceThenFirstInt(t.arena, &first, &second, "%d%*S|%lld", 9, 4, STR("ab"), -5ll), 9);
    EXPECT_EQ(str(first), "9  ab|-5");
    EXPECT_EQ(str(second), "9  ab|-5");
    // A double travels in the list's floating-point part.
    EXPECT_EQ(formatTwiceThenFirstInt(t.arena, &first, &second, "%d/%.2f/%d", 3, 2.5, 4), 3);
    EXPECT_EQ(str(first), "3/2.50/4");
    EXPECT_EQ(str(second), "3/2.50/4");
}

// An arena that cannot hold the text gives the null string and keeps its head
// and everything below it; its free space may hold the start of the text, and
// nothing at or past its capacity is written. A text that fits is written with
// its NUL and nothing after it.
TEST(StrPrintf, ArenaTooSmallGivesTheNullStringAndKeepsTheArena) {
    // '42-ab' needs 6 bytes with its terminator.
    struct Case {
        size_t capacity;
        size_t lead;
        bool fits;
    };
    const Case cases[] = {{6, 0, true}, {5, 0, false}, {8, 2, true}, {8, 3, false}, {0, 0, false}, {1, 1, false}};
    const size_t GUARD = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " bytes, " + std::to_string(c.lead) + " used");
        TestArena t(c.capacity + GUARD);
        memset(t.arena->memory, '#', c.capacity + GUARD);
        t.arena->capacity = c.capacity;
        memset(pushSize(t.arena, c.lead), 'L', c.lead);
        string r = strPrintf(t.arena, "%d-%S", 42, STR("ab"));
        const byte* memory = t.arena->memory;
        EXPECT_EQ(std::string(memory, c.lead), std::string(c.lead, 'L'));
        if (c.fits) {
            EXPECT_EQ(str(r), "42-ab");
            EXPECT_EQ(r.str, memory + c.lead);
            EXPECT_EQ(t.arena->head, c.lead + 6);
            EXPECT_EQ(std::string(memory + c.lead + 6, c.capacity - c.lead - 6 + GUARD),
                      std::string(c.capacity - c.lead - 6 + GUARD, '#'));
        } else {
            EXPECT_EQ(r.str, nullptr);
            EXPECT_EQ(r.length, 0u);
            EXPECT_EQ(t.arena->head, c.lead);
            EXPECT_EQ(std::string(memory + c.capacity, GUARD), std::string(GUARD, '#'));
        }
    }
}

// Texts longer than the first attempt may write (64 KiB with the NUL) are made
// by a second pass at their exact size; around that size every length is
// either made whole, with its NUL, or refused when the arena lacks one byte.
TEST(StrPrintf, TextsAroundTheFirstAttemptsSize) {
    const size_t lengths[] = {65534, 65535, 65536, 65537, 200000};
    for (size_t length : lengths) {
        for (size_t missing : {0, 1}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, room for all but " + std::to_string(missing));
            const size_t lead = 5;
            TestArena t(lead + length + 1 - missing + 8);
            t.arena->capacity = lead + length + 1 - missing;
            memset(t.arena->memory, '#', t.arena->capacity + 8);
            pushSize(t.arena, lead);
            std::string text = std::string(length - 3, 'x');
            string r = strPrintf(t.arena, "%S%03d", view(text), 7);
            if (missing) {
                EXPECT_EQ(r.str, nullptr);
                EXPECT_EQ(t.arena->head, lead);
            } else {
                ASSERT_EQ(r.str, t.arena->memory + lead);
                EXPECT_EQ(str(r), text + "007");
                EXPECT_EQ(r.str[length], '\0');
                EXPECT_EQ(t.arena->head, lead + length + 1);
            }
            EXPECT_EQ(std::string(t.arena->memory + t.arena->capacity, 8), std::string(8, '#'));
        }
    }
}

// Texts of 2^31 - 1 bytes or more do not fit the library's int counts: they
// are refused even by an arena large enough to hold them. The source bytes
// come from a read-only reservation that is never backed by memory.
TEST(StrPrintf, TextsTooLongForTheLibrarysCountsAreRefused) {
    const size_t sourceSize = ((size_t)1 << 32) + 16;
    void* source = mmap(nullptr, sourceSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(source, MAP_FAILED);
    TestArena t((size_t)1 << 32);
    ASSERT_NE(t.arena, nullptr);
    const size_t lengths[] = {(size_t)INT32_MAX, ((size_t)1 << 32) + 3};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        string r = strPrintf(t.arena, "%S", string{(char*)source, length});
        EXPECT_EQ(r.str, nullptr);
        EXPECT_EQ(r.length, 0u);
        EXPECT_EQ(t.arena->head, 0u);
    }
    munmap(source, sourceSize);
}

// ---------------------------------------------------------------------------
// Formats that end inside a directive, and widths and precisions of any size.

// A copy of a C string whose NUL is the last byte before an unmapped page, so
// that reading even one byte past the end faults.
struct GuardedText {
    char* map;
    size_t size;
    const char* text;
    explicit GuardedText(const std::string& s) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size = ((s.size() + 1 + page - 1) / page + 1) * page;
        map = (char*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) abort();
        char* guard = map + size - page;
        if (mprotect(guard, page, PROT_NONE) != 0) abort();
        char* at = guard - (s.size() + 1);
        memcpy(at, s.c_str(), s.size() + 1);
        text = at;
    }
    ~GuardedText() { munmap(map, size); }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;
};

// A directive cut off by the end of the format is written as it stands, and
// nothing after the NUL is read: not with bytes there that look like more
// format, and not with an unmapped page there.
TEST(StrPrintf, AFormatEndingInsideADirectiveIsWrittenAsItStands) {
    const char* const formats[] = {
        "%",    "50%",   "50%-", "50%+ #'$_0", "50%12", "50%.", "50%.3",  "50%12.3",    "50%l", "50%ll",
        "50%h", "50%hh", "50%z", "50%j",       "50%t",  "50%I", "50%I64", "50%-08.4ll", "%d%",  "%%%",
    };
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        // What follows a "%d" at the start is the 7 it prints.
        std::string expected = format;
        if (expected.rfind("%d", 0) == 0) expected.replace(0, 2, "7");
        if (expected.rfind("%%", 0) == 0) expected.replace(0, 2, "%");

        std::string followed = std::string(format) + std::string("\0XYZ%d", 6);
        TestArena t(256);
        EXPECT_EQ(str(strPrintf(t.arena, followed.c_str(), 7, 8)), expected);
        EXPECT_EQ(t.arena->head, expected.size() + 1);

        GuardedText guarded(format);
        EXPECT_EQ(str(strPrintf(t.arena, guarded.text, 7, 8)), expected);
    }
}

// print and println format the same way. println's newline joins the format,
// where it ends the directive instead (an unknown conversion: the newline
// alone); nothing past the format is read either way.
TEST(StrPrintf, PrintAndPrintlnOfAFormatEndingInsideADirective) {
    const char* const formats[] = {"50%", "50%-", "50%.", "50%ll", "50%12.3"};
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        GuardedText guarded(format);
        EXPECT_EQ(captureFd(1, [&] { print(guarded.text, 7); }), format);
        EXPECT_EQ(captureFd(1, [&] { println(guarded.text, 7); }), "50\n");
    }
}

// A '*' in a directive that the format's end cuts short: the directive is
// written as it stands, in both passes alike, and the caller's list is left
// where it was (as for every format).
TEST(StrPrintf, ATrailingDirectiveWithAStarIsWrittenAsItStands) {
    TestArena t(64);
    string first, second;
    for (const char* fmt : {"50%*", "50%.*"}) {
        SCOPED_TRACE(fmt);
        EXPECT_EQ(formatTwiceThenFirstInt(t.arena, &first, &second, fmt, 3, 9), 3);
        EXPECT_EQ(str(first), fmt);
        EXPECT_EQ(str(second), fmt);
    }
}

// Widths and precisions up to and past INT32_MAX, literal or '*': a field too
// long for the library's int counts makes the text too long (the null string,
// arena unchanged); everything else prints as printf defines it.
TEST(StrPrintf, WidthsAndPrecisionsOfAnySize) {
    const std::string NULL_RESULT = "<null>";
    const FormatRow rows[] = {
        {"literal precision of 2^31", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%.2147483648d", 1); }},
        {"literal width of 2^31", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%2147483648d", 1); }},
        {"literal width of 2^36", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%68719476736d", 1); }},
        {"literal precision of 2^31 - 1", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%.2147483647u", 1u); }},
        {"star width INT32_MAX", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%*d", INT32_MAX, 1); }},
        {"star width INT32_MAX for %S", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%*S", INT32_MAX, ABC); }},
        {"signed precision INT32_MAX", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%+.*d", INT32_MAX, 1); }},
        {"%f precision INT32_MAX", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%.*f", INT32_MAX, 1.5); }},
        {"%e precision INT32_MAX", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%.*e", INT32_MAX, 1.5); }},
        {"%a precision INT32_MAX", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%.*a", INT32_MAX, 1.5); }},
        {"%x precision INT32_MAX", NULL_RESULT, [](Arena* a) { return strPrintf(a, "%.*x", INT32_MAX, 1u); }},
        {"too long after text that fits", NULL_RESULT,
         [](Arena* a) { return strPrintf(a, "ab%S%.*d", ABC, INT32_MAX, 1); }},
        {"%g precision INT32_MAX keeps the digits there are", "1.5",
         [](Arena* a) { return strPrintf(a, "%.*g", INT32_MAX, 1.5); }},
        {"%s precision of 2^31 limits nothing", "abc", [](Arena* a) { return strPrintf(a, "%.2147483648s", "abc"); }},
        {"%s precision INT32_MAX", "abc", [](Arena* a) { return strPrintf(a, "%.*s", INT32_MAX, "abc"); }},
        {"%S precision INT32_MAX", "abc", [](Arena* a) { return strPrintf(a, "%.*S", INT32_MAX, ABC); }},
        {"negative star precision of %f is none", "1.500000", [](Arena* a) { return strPrintf(a, "%.*f", -5, 1.5); }},
        {"negative star precision of %e is none", "1.500000e+00",
         [](Arena* a) { return strPrintf(a, "%.*e", -5, 1.5); }},
        {"negative star precision of %g is none", "1.5", [](Arena* a) { return strPrintf(a, "%.*g", -5, 1.5); }},
        {"negative star precision of %a is none", "0x1.800000p+0",
         [](Arena* a) { return strPrintf(a, "%.*a", INT32_MIN, 1.5); }},
        {"negative star precision of %d is none", "42", [](Arena* a) { return strPrintf(a, "%.*d", -3, 42); }},
        {"negative star precision of %s is none", "abc", [](Arena* a) { return strPrintf(a, "%.*s", -1, "abc"); }},
        {"smallest star width pads nothing", "7", [](Arena* a) { return strPrintf(a, "%*d", INT32_MIN, 7); }},
        {"%x precision past the digit buffer", std::string(598, '0') + "ab",
         [](Arena* a) { return strPrintf(a, "%.600x", 0xabu); }},
        {"%o precision past the digit buffer", std::string(999, '0') + "7",
         [](Arena* a) { return strPrintf(a, "%.*o", 1000, 7u); }},
        {"%b precision past the digit buffer", std::string(509, '0') + "101",
         [](Arena* a) { return strPrintf(a, "%.512b", 5u); }},
        {"%x precision at the digit buffer's bound", std::string(479, '0') + "1",
         [](Arena* a) { return strPrintf(a, "%.480x", 1u); }},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestArena t(4096);
        pushSize(t.arena, 3);
        string r = row.format(t.arena);
        if (row.expected == NULL_RESULT) {
            EXPECT_EQ(r.str, nullptr);
            EXPECT_EQ(r.length, 0u);
            EXPECT_EQ(t.arena->head, 3u);
        } else {
            EXPECT_EQ(str(r), row.expected);
            EXPECT_EQ(t.arena->head, 3 + row.expected.size() + 1);
        }
    }
}

// ---------------------------------------------------------------------------
// Every entry point of the formatting library accepts %S.

int viaVsnprintf(char* buf, int count, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    int n = stb_vsnprintf(buf, count, fmt, list);
    va_end(list);
    return n;
}

int viaVsprintf(char* buf, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    int n = stb_vsprintf(buf, fmt, list);
    va_end(list);
    return n;
}

char* appendCallback(const char* buf, void* user, int len) {
    std::string* out = (std::string*)user;
    out->append(buf, (size_t)len);
    return (char*)buf;
}

int viaCallback(std::string* out, const char* fmt, ...) {
    static char buffer[512];  // the library's chunk size
    va_list list;
    va_start(list, fmt);
    int n = stb_vsprintfcb(appendCallback, out, buffer, fmt, list);
    va_end(list);
    return n;
}

TEST(StbEntryPoints, AllAcceptPercentS) {
    const char* fmt = "<%5S|%-4S|%d>";
    const std::string expected = "<  abc|ab  |9>";
    struct Entry {
        const char* name;
        std::function<std::string(int*)> call;  // the text; the returned count via the pointer
    };
    const Entry entries[] = {
        {"stb_snprintf",
         [&](int* n) {
             char buf[64];
             *n = stb_snprintf(buf, sizeof buf, fmt, ABC, STR("ab"), 9);
             return std::string(buf);
         }},
        {"stb_sprintf",
         [&](int* n) {
             char buf[64];
             *n = stb_sprintf(buf, fmt, ABC, STR("ab"), 9);
             return std::string(buf);
         }},
        {"stb_vsnprintf",
         [&](int* n) {
             char buf[64];
             *n = viaVsnprintf(buf, sizeof buf, fmt, ABC, STR("ab"), 9);
             return std::string(buf);
         }},
        {"stb_vsprintf",
         [&](int* n) {
             char buf[64];
             *n = viaVsprintf(buf, fmt, ABC, STR("ab"), 9);
             return std::string(buf);
         }},
        {"stb_vsprintfcb",
         [&](int* n) {
             std::string out;
             *n = viaCallback(&out, fmt, ABC, STR("ab"), 9);
             return out;
         }},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        int n = -1;
        EXPECT_EQ(e.call(&n), expected);
        EXPECT_EQ(n, (int)expected.size());
    }
}

// The library itself reports a text too long for its counts with -1, and
// still writes only within the count it was given.
TEST(StbEntryPoints, ATooLongTextIsMinusOne) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(stb_snprintf(buf, 4, "ab%.*d", INT32_MAX, 1), -1);
    EXPECT_EQ(std::string("ab").rfind(buf, 0), 0u);  // a terminated start of the text, if any
    EXPECT_EQ(std::string(buf + 4, 4), "####");
    EXPECT_EQ(stb_snprintf(nullptr, 0, "%2147483647d", 1), -1);
    std::string out;
    EXPECT_EQ(viaCallback(&out, "%*d", INT32_MAX, 1), -1);
}

// Strings longer than the library's 512-byte pieces, after other text, through
// each way of taking the text: whole, cut by the count, only measured, or
// handed to a callback of the caller's piece by piece.
TEST(StbEntryPoints, LongStringsThroughEveryOutput) {
    const std::string text = "<" + LONG + ">|" + LONG;
    struct Case {
        const char* name;
        int count;  // for stb_snprintf; -1: the callback, 0: measure only
    };
    const Case cases[] = {{"whole", 4096},          {"cut inside the first string", 600},
                          {"cut at its end", 1502}, {"cut inside the second", 2000},
                          {"measured", 0},          {"callback", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool cstring : {false, true}) {
            SCOPED_TRACE(cstring ? "%s" : "%S");
            std::string out;
            int n;
            std::vector<char> buf(8192, '#');
            if (c.count < 0) {
                n = cstring ? viaCallback(&out, "<%s>|%s", LONG.c_str(), LONG.c_str())
                            : viaCallback(&out, "<%S>|%S", view(LONG), view(LONG));
            } else {
                char* b = c.count ? buf.data() : nullptr;
                n = cstring ? stb_snprintf(b, c.count, "<%s>|%s", LONG.c_str(), LONG.c_str())
                            : stb_snprintf(b, c.count, "<%S>|%S", view(LONG), view(LONG));
                if (c.count) {
                    out = std::string(buf.data());
                    EXPECT_EQ(buf[c.count], '#');
                }
            }
            EXPECT_EQ(n, (int)text.size());
            if (c.count != 0) {
                EXPECT_EQ(out, text.substr(0, c.count > 0 ? (size_t)c.count - 1 : text.size()));
            }
        }
    }
}

TEST(StbEntryPoints, SnprintfCutsAPercentSTextToTheCount) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    stb_snprintf(buf, 4, "%S", STR("abcdef"));
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], '#');
}

}  // namespace
