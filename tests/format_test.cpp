// Formatted strings: strPrintf/strPrintfv into an arena, the %S conversion in
// every entry point of the formatting library, and the too-small and too-long
// failures.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <functional>
#include <string>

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
    {"zero length, pointer ignored", "[]", [](Arena* a) { return strPrintf(a, "[%S]", string{(char*)"xyz", 0}); }},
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
    {"floating point is enabled", "1.500", [](Arena* a) { return strPrintf(a, "%.3f", 1.5); }},
    {"default thousands separator", "1,234,567", [](Arena* a) { return strPrintf(a, "%'d", 1234567); }},
    {"unknown conversion prints the character", "y", [](Arena* a) { return strPrintf(a, "%y"); }},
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

// Helper: strPrintfv over this function's own arguments, then the next int
// the list still holds.
int formatThenNextInt(Arena* a, string* out, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    *out = strPrintfv(a, fmt, list);
    int next = va_arg(list, int);
    va_end(list);
    return next;
}

TEST(StrPrintfv, ConsumesTheCallersList) {
    TestArena t(64);
    string r;
    EXPECT_EQ(formatThenNextInt(t.arena, &r, "%d", 1, 2), 2);
    EXPECT_EQ(str(r), "1");
    EXPECT_EQ(formatThenNextInt(t.arena, &r, "%S", STR("ab"), 7), 7);
    EXPECT_EQ(str(r), "ab");
    EXPECT_EQ(formatThenNextInt(t.arena, &r, "%*S", 4, STR("ab"), 9), 9);
    EXPECT_EQ(str(r), "  ab");
}

TEST(StrPrintf, ArenaTooSmallGivesTheNullStringAndWritesNothing) {
    // '42-ab' needs 6 bytes with its terminator.
    struct Case {
        size_t capacity;
        size_t lead;
        bool fits;
    };
    const Case cases[] = {{6, 0, true}, {5, 0, false}, {8, 2, true}, {8, 3, false}, {0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " bytes, " + std::to_string(c.lead) + " used");
        TestArena t(c.capacity);
        pushSize(t.arena, c.lead);
        memset(t.arena->memory + c.lead, '#', c.capacity - c.lead);
        string r = strPrintf(t.arena, "%d-%S", 42, STR("ab"));
        if (c.fits) {
            EXPECT_EQ(str(r), "42-ab");
            EXPECT_EQ(t.arena->head, c.lead + 6);
        } else {
            EXPECT_EQ(r.str, nullptr);
            EXPECT_EQ(r.length, 0u);
            EXPECT_EQ(t.arena->head, c.lead);
            EXPECT_EQ(std::string(t.arena->memory + c.lead, c.capacity - c.lead),
                      std::string(c.capacity - c.lead, '#'));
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

TEST(StbEntryPoints, SnprintfCutsAPercentSTextToTheCount) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    stb_snprintf(buf, 4, "%S", STR("abcdef"));
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], '#');
}

}  // namespace
