// Strings: comparison, search, views, reversal, joining and splitting.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "orveklib/core.h"
#include "support.h"

namespace {

const string NULL_STRING = {nullptr, 0};

// ---------------------------------------------------------------------------
// Comparison and search

TEST(StrEql, ComparesLengthsAndBytesNeverPointers) {
    static char abcCopy[] = "abc";
    struct Case {
        const char* name;
        string a, b;
        bool expected;
    };
    const Case cases[] = {
        {"two null strings", NULL_STRING, NULL_STRING, true},
        {"null and empty literal", NULL_STRING, S(""), true},
        {"empty slices at different places", {abcCopy + 1, 0}, {abcCopy + 3, 0}, true},
        {"same bytes in different buffers", S("abc"), {abcCopy, 3}, true},
        {"last byte differs", S("abc"), S("abd"), false},
        {"prefix", S("ab"), S("abc"), false},
        {"NUL inside, bytes after it differ", S("a\0b"), S("a\0c"), false},
        {"NUL inside, equal", S("a\0b"), S("a\0b"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strEql(c.a, c.b), c.expected);
        EXPECT_EQ(strEql(c.b, c.a), c.expected);
    }
}

TEST(StrStartsWith, Table) {
    struct Case {
        string s, prefix;
        bool expected;
    };
    const Case cases[] = {
        {S("abc"), S("ab"), true},  {S("ab"), S("abc"), false}, {S("abc"), S(""), true},
        {NULL_STRING, S(""), true}, {S("abc"), S("abd"), false}, {S("abc"), S("abc"), true},
        {S(""), S("a"), false},     {S("a\0b"), S("a\0"), true},  {S("a\0b"), S("a\0c"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.s) + " / " + str(c.prefix));
        EXPECT_EQ(strStartsWith(c.s, c.prefix), c.expected);
    }
}

TEST(StrContainsChar, Table) {
    struct Case {
        string s;
        char c;
        bool expected;
    };
    const Case cases[] = {
        {S("abc"), 'a', true}, {S("abc"), 'c', true},     {S("abc"), 'd', false},
        {S(""), 'a', false},   {NULL_STRING, '\0', false}, {S("a\0b"), '\0', true},
        // The byte just past the length does not count.
        {{(char*)"abc", 2}, 'c', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.s) + " / " + std::string(1, c.c));
        EXPECT_EQ(strContainsChar(c.s, c.c), c.expected);
    }
}

TEST(StrContains, Table) {
    struct Case {
        string s, search;
        bool expected;
    };
    const Case cases[] = {
        {S("abc"), S(""), true},       {S(""), S(""), true},          {NULL_STRING, S(""), true},
        {S(""), S("a"), false},        {S("abc"), S("abcd"), false},  {S("abc"), S("abc"), true},
        {S("abcabd"), S("abd"), true}, {S("aab"), S("ab"), true},     {S("abc"), S("ac"), false},
        {S("xa\0b"), S("a\0b"), true}, {S("a\0c"), S("a\0b"), false}, {{(char*)"abcd", 3}, S("cd"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.s) + " / " + str(c.search));
        EXPECT_EQ(strContains(c.s, c.search), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Views

TEST(StrSlice, ValidRangesPointIntoTheStringAndInvalidOnesAreNull) {
    string s = S("hello");
    struct Case {
        size_t start, stop;
        bool valid;
        std::string expected;
    };
    const Case cases[] = {
        {0, 0, true, "hello"},  // stop 0 means the end
        {3, 0, true, "lo"},     {1, 3, true, "el"}, {0, 5, true, "hello"}, {5, 5, true, ""},
        {5, 0, true, ""},       {2, 2, true, ""},   {2, 1, false, ""},     {0, 6, false, ""},
        {6, 0, false, ""},      {7, 9, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.stop));
        string r = strSlice(s, c.start, c.stop);
        if (c.valid) {
            EXPECT_EQ(r.str, s.str + c.start);
            EXPECT_EQ(str(r), c.expected);
        } else {
            EXPECT_EQ(r.str, nullptr);
            EXPECT_EQ(r.length, 0u);
        }
    }
}

TEST(StrSlice, OfAnEmptyString) {
    string r = strSlice(S(""), 0, 0);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(strSlice(S(""), 1, 0).str, nullptr);
}

TEST(StrChopStart, Table) {
    string s = S("hello");
    struct Case {
        size_t start;
        bool valid;
        std::string expected;
    };
    const Case cases[] = {{0, true, "hello"}, {2, true, "llo"}, {5, true, ""}, {6, false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        string r = strChopStart(s, c.start);
        if (c.valid) {
            EXPECT_EQ(r.str, s.str + c.start);  // at the length: empty, pointing at the end
            EXPECT_EQ(str(r), c.expected);
        } else {
            EXPECT_EQ(r.str, nullptr);
            EXPECT_EQ(r.length, 0u);
        }
    }
}

TEST(StrSliceCStr, IsARawRange) {
    char data[] = "hello";
    string r = strSliceCStr(data, 1, 4);
    EXPECT_EQ(r.str, data + 1);
    EXPECT_EQ(str(r), "ell");
    EXPECT_EQ(strSliceCStr(data, 5, 5).length, 0u);
}

// ---------------------------------------------------------------------------
// strReverse and strListJoin

TEST(StrReverse, Table) {
    struct Case {
        string input;
        std::string expected;
    };
    const Case cases[] = {
        {S("abc"), "cba"}, {S("a"), "a"}, {S(""), ""}, {NULL_STRING, ""}, {S("ab\0"), std::string("\0ba", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.input));
        TestArena t(16);
        pushSize(t.arena, 1);
        string r = strReverse(t.arena, c.input);
        EXPECT_EQ(str(r), c.expected);
        EXPECT_EQ(r.length, c.expected.size());
        EXPECT_EQ(t.arena->head, 1 + c.expected.size());
        if (r.length) {
            EXPECT_EQ(r.str, t.arena->memory + 1);
        }
    }
}

TEST(StrReverse, ThatDoesNotFitGivesTheNullStringAndLeavesTheArena) {
    TestArena t(4);
    pushSize(t.arena, 1);
    string r = strReverse(t.arena, S("abcd"));
    EXPECT_EQ(r.str, nullptr);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(t.arena->head, 1u);
    EXPECT_EQ(std::string(t.arena->memory, 4), std::string(4, '\0'));
    EXPECT_EQ(str(strReverse(t.arena, S("abc"))), "cba");  // exactly the free room
}

TEST(StrListJoin, Table) {
    struct Case {
        const char* name;
        std::vector<string> items;
        std::string expected;
    };
    const Case cases[] = {
        {"three items, one empty", {S("ab"), S(""), S("cd")}, "abcd"},
        {"empty list", {}, ""},
        {"only empty items", {S(""), NULL_STRING}, ""},
        {"one item", {S("xyz")}, "xyz"},
        {"bytes with NUL", {S("a\0"), S("b")}, std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestArena t(64);
        pushSize(t.arena, 3);
        byte* top = t.arena->memory + t.arena->head;
        std::vector<string> items = c.items;
        string r = strListJoin(t.arena, StringList{items.data(), items.size(), items.size()});
        EXPECT_EQ(r.str, top);  // at the top, even when empty
        EXPECT_EQ(str(r), c.expected);
        EXPECT_EQ(r.length, c.expected.size());
        EXPECT_EQ(t.arena->head, 3 + c.expected.size());
    }
}

TEST(StrListJoin, ThatDoesNotFitGivesTheNullStringAndLeavesTheArena) {
    TestArena t(4);
    string items[] = {S("ab"), S("cd"), S("e")};
    string r = strListJoin(t.arena, StringList{items, 3, 3});
    EXPECT_EQ(r.str, nullptr);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(t.arena->head, 0u);
    EXPECT_EQ(std::string(t.arena->memory, 4), std::string(4, '\0'));  // no partial copy
    EXPECT_EQ(str(strListJoin(t.arena, StringList{items, 2, 3})), "abcd");
}

// ---------------------------------------------------------------------------
// strSplit

// Pieces as (offset into the input, length), by the rule: separators found
// left to right, never overlapping; an empty separator matches between bytes
// (never before the first); the last piece is always produced.
std::vector<std::pair<size_t, size_t>> referenceSplit(const std::string& input, const std::string& sep) {
    std::vector<std::pair<size_t, size_t>> pieces;
    if (input.empty()) return pieces;
    size_t start = 0;
    size_t from = sep.empty() ? 1 : 0;
    while (from < input.size()) {
        size_t at = input.find(sep, from);
        if (at == std::string::npos) break;
        pieces.push_back({start, at - start});
        start = at + sep.size();
        from = sep.empty() ? at + 1 : start;
    }
    pieces.push_back({start, input.size() - start});
    return pieces;
}

struct SplitCase {
    const char* name;
    std::string input;
    std::string sep;
    std::vector<std::string> expected;
};

const SplitCase SPLIT_CASES[] = {
    {"lines with a final newline", "a\nb\n", "\n", {"a", "b", ""}},
    {"leading empty lines", "\n\nx", "\n", {"", "", "x"}},
    {"no separator in the input", "abc", ",", {"abc"}},
    {"only a separator", "\n", "\n", {"", ""}},
    {"adjacent separators", "a,,b", ",", {"a", "", "b"}},
    {"overlapping matches are not taken", "aaa", "aa", {"", "a"}},
    {"four a on aa", "aaaa", "aa", {"", "", ""}},
    {"empty separator splits between bytes", "abc", "", {"a", "b", "c"}},
    {"two-byte separator at the end", "a--b--", "--", {"a", "b", ""}},
    {"separator longer than the input", "ab", "abc", {"ab"}},
    {"separator equal to the input", "xyx", "xyx", {"", ""}},
    {"CRLF separator", "a\r\nb", "\r\n", {"a", "b"}},
    {"partial separator at the end", "ab-", "--", {"ab-"}},
    {"NUL as the separator", std::string("a\0b", 3), std::string("\0", 1), {"a", "b"}},
};

TEST(StrSplit, PiecesTable) {
    for (const SplitCase& c : SPLIT_CASES) {
        SCOPED_TRACE(c.name);
        TestArena t(4096);
        Arena* a = t.arena;
        pushArray(a, string, 0);  // an aligned top: the array starts exactly there
        size_t head = a->head;
        std::string input = c.input;
        StringList list = strSplit(a, view(c.sep), view(input));

        ASSERT_EQ(list.length, c.expected.size());
        EXPECT_EQ(list.capacity, list.length);
        EXPECT_EQ((byte*)list.data, a->memory + head);
        EXPECT_EQ(a->head, head + c.expected.size() * sizeof(string));
        auto offsets = referenceSplit(c.input, c.sep);
        ASSERT_EQ(offsets.size(), c.expected.size());
        for (size_t i = 0; i < list.length; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(str(list.data[i]), c.expected[i]);
            EXPECT_EQ(list.data[i].str, input.data() + offsets[i].first);  // points into the input
        }
    }
}

TEST(StrSplit, EmptyInputGivesTheEmptyListAndAllocatesNothing) {
    TestArena t(64);
    for (string input : {NULL_STRING, S("")}) {
        StringList list = strSplit(t.arena, S("\n"), input);
        EXPECT_EQ(list.data, nullptr);
        EXPECT_EQ(list.length, 0u);
        EXPECT_EQ(list.capacity, 0u);
        EXPECT_EQ(t.arena->head, 0u);
    }
}

TEST(StrSplit, ElementArrayIsAlignedAfterAnOddTop) {
    TestArena t(4096);
    pushSize(t.arena, 3);
    byte* top = t.arena->memory + t.arena->head;
    StringList list = strSplit(t.arena, S("\n"), S("a\nb"));
    ASSERT_EQ(list.length, 2u);
    EXPECT_EQ((uintptr_t)list.data % alignof(string), 0u);
    EXPECT_GE((byte*)list.data, top);
    EXPECT_LT((byte*)list.data, top + alignof(string));
    EXPECT_EQ(t.arena->memory + t.arena->head, (byte*)(list.data + 2));
}

// The one-byte fast path and the general scan must give the same pieces,
// both equal to the reference rule, on random inputs.
TEST(StrSplit, BothScansAgreeWithTheReferenceOnRandomInputs) {
    std::mt19937 rng(7);
    const char* alphabet = "ab\n";
    const std::string seps[] = {"\n", "a", "ab", "aa", "aba", "\n\n", ""};
    TestArena t(1 << 20);
    for (int round = 0; round < 300; round++) {
        std::string input(rng() % 40, ' ');
        for (char& ch : input) ch = alphabet[rng() % 3];
        for (const std::string& sep : seps) {
            SCOPED_TRACE("input '" + input + "' sep '" + sep + "'");
            arenaFreeFrom(t.arena, 0);
            StringList list = strSplit(t.arena, view(sep), view(input));
            auto expected = referenceSplit(input, sep);
            ASSERT_EQ(list.length, expected.size());
            for (size_t i = 0; i < list.length; i++) {
                ASSERT_EQ(list.data[i].str, input.data() + expected[i].first);
                ASSERT_EQ(list.data[i].length, expected[i].second);
            }
        }
    }
}

TEST(StrSplit, ThatDoesNotFitGivesTheEmptyListAndLeavesTheArena) {
    struct Case {
        const char* name;
        const char* input;
        const char* sep;
        size_t room;  // in elements
        bool fits;
    };
    const Case cases[] = {
        {"one-byte separator, one element short", "a\nb\nc", "\n", 2, false},
        {"one-byte separator, exact fit", "a\nb\nc", "\n", 3, true},
        {"multi-byte separator, one element short", "a--b--c", "--", 2, false},
        {"multi-byte separator, exact fit", "a--b--c", "--", 3, true},
        {"no room at all", "abc", ",", 0, false},
    };
    for (const Case& c : cases) {
        for (size_t lead : {0, 5}) {
            SCOPED_TRACE(std::string(c.name) + (lead ? ", odd top" : ", aligned top"));
            // Room for the padding after `lead` bytes and exactly c.room elements.
            TestArena t((lead ? 8 : 0) + c.room * sizeof(string));
            Arena* a = t.arena;
            ASSERT_EQ((uintptr_t)a->memory % 8, 0u);
            pushSize(a, lead);
            size_t head = a->head;
            StringList list = strSplit(a, view(c.sep), view(c.input));
            if (c.fits) {
                EXPECT_EQ(list.length, 3u);
                EXPECT_EQ(a->head, a->capacity);
            } else {
                EXPECT_EQ(list.data, nullptr);
                EXPECT_EQ(list.length, 0u);
                EXPECT_EQ(list.capacity, 0u);
                EXPECT_EQ(a->head, head);
            }
        }
    }
}

}  // namespace
