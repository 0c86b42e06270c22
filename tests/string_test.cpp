// Strings: comparison, search, views, reversal, joining and splitting.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "orveklib/core.h"
#include "support.h"

namespace {

// Null pointer with zero length. The tables pass it beside STR("") to check that a function goes
// by the length and treats both as the same empty text.
const string NULL_STRING = {nullptr, 0};

// STR takes arrays only: a pointer would have measured the pointer, not the text.
template <typename T>
concept AcceptedBySTR = requires(T text) {
    // The expression is only checked for whether it compiles and is never evaluated, so a type STR
    // rejects makes the concept false instead of stopping the build.
    STR(text);
};
// The array is passed as a reference type on purpose: a plain array parameter would decay to a
// pointer and lose the size that STR needs.
static_assert(AcceptedBySTR<const char (&)[4]>);
static_assert(AcceptedBySTR<char (&)[4]>);
static_assert(!AcceptedBySTR<const char*>);
static_assert(!AcceptedBySTR<char*>);
// Computed at compile time, NULs inside included, the terminator not.
static_assert(STR("a\0b").length == 3);
// The literal is an array of one char, the terminator, which is not counted: 1 - 1 = 0.
static_assert(STR("").length == 0);

// ---------------------------------------------------------------------------
// Comparison and search

TEST(StrEql, ComparesLengthsAndBytesNeverPointers) {
    // A second buffer with the same text, so its address differs from that of the literal "abc".
    // Slices of it show that equal bytes, or two zero lengths, are enough whatever the pointers
    // are.
    static char abcCopy[] = "abc";
    struct Case {
        const char* name;
        string a, b;
        bool expected;
    };
    const Case cases[] = {
        {"two null strings", NULL_STRING, NULL_STRING, true},
        {"null and empty literal", NULL_STRING, STR(""), true},
        {"empty slices at different places", {abcCopy + 1, 0}, {abcCopy + 3, 0}, true},
        {"same bytes in different buffers", STR("abc"), {abcCopy, 3}, true},
        {"last byte differs", STR("abc"), STR("abd"), false},
        {"prefix", STR("ab"), STR("abc"), false},
        {"NUL inside, bytes after it differ", STR("a\0b"), STR("a\0c"), false},
        {"NUL inside, equal", STR("a\0b"), STR("a\0b"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strEql(c.a, c.b), c.expected);
        // The swapped order matters for the prefix row: comparing only the first argument's length
        // would find "ab" equal to "abc" in one order and not in the other.
        EXPECT_EQ(strEql(c.b, c.a), c.expected);
    }
}

// A prefix longer than the text has to fail on its length before bytes are compared, as "abc" does
// on "ab". An empty prefix matches any text in the table, the null string included, and a NUL
// counts as an ordinary byte.
TEST(StrStartsWith, Table) {
    struct Case {
        string s, prefix;
        bool expected;
    };
    const Case cases[] = {
        {STR("abc"), STR("ab"), true}, {STR("ab"), STR("abc"), false},  {STR("abc"), STR(""), true},
        {NULL_STRING, STR(""), true},  {STR("abc"), STR("abd"), false}, {STR("abc"), STR("abc"), true},
        {STR(""), STR("a"), false},    {STR("a\0b"), STR("a\0"), true}, {STR("a\0b"), STR("a\0c"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.s) + " / " + str(c.prefix));
        EXPECT_EQ(strStartsWith(c.s, c.prefix), c.expected);
    }
}

// Searching for '\0' tells a search by length from one that stops at a terminator: "a\0b" holds
// the byte inside its length, while the null string has no bytes and so contains nothing.
TEST(StrContainsChar, Table) {
    struct Case {
        string s;
        char c;
        bool expected;
    };
    const Case cases[] = {
        {STR("abc"), 'a', true},
        {STR("abc"), 'c', true},
        {STR("abc"), 'd', false},
        {STR(""), 'a', false},
        {NULL_STRING, '\0', false},
        {STR("a\0b"), '\0', true},
        // The byte just past the length does not count.
        {{(char*)"abc", 2}, 'c', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.s) + " / " + std::string(1, c.c));
        EXPECT_EQ(strContainsChar(c.s, c.c), c.expected);
    }
}

// Some rows need a restart after a partial match. In "aab" the search for "ab" fails at 0 and must
// try 1, not 2. In "abcd" cut to 3 bytes, "cd" starts inside the length but its last byte lies
// outside, so it is not found.
TEST(StrContains, Table) {
    struct Case {
        string s, search;
        bool expected;
    };
    const Case cases[] = {
        {STR("abc"), STR(""), true},       {STR(""), STR(""), true},          {NULL_STRING, STR(""), true},
        {STR(""), STR("a"), false},        {STR("abc"), STR("abcd"), false},  {STR("abc"), STR("abc"), true},
        {STR("abcabd"), STR("abd"), true}, {STR("aab"), STR("ab"), true},     {STR("abc"), STR("ac"), false},
        {STR("xa\0b"), STR("a\0b"), true}, {STR("a\0c"), STR("a\0b"), false}, {{(char*)"abcd", 3}, STR("cd"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.s) + " / " + str(c.search));
        EXPECT_EQ(strContains(c.s, c.search), c.expected);
    }
}

// Both searches against a plain scan of every position, on texts with
// repeats, overlaps and bytes above 0x7F.
TEST(StrFind, FirstAndLastAgainstEveryPosition) {
    // Both results are byte offsets, with -1 for no match. An empty needle matches at each end, so
    // "abc" gives 0 for the first place and its length, 3, for the last.
    struct Case {
        string haystack, needle;
        int64 first, last;
    };
    const Case cases[] = {
        {STR("abc"), STR(""), 0, 3},
        {NULL_STRING, STR(""), 0, 0},
        {NULL_STRING, STR("a"), -1, -1},
        {STR(""), STR("a"), -1, -1},
        {STR("abc"), STR("abcd"), -1, -1},
        {STR("abc"), STR("abc"), 0, 0},
        {STR("abcabc"), STR("bc"), 1, 4},
        {STR("aaaa"), STR("aa"), 0, 2},  // overlapping places
        {STR("abab"), STR("ba"), 1, 1},
        {STR("abxab"), STR("ab"), 0, 3},
        {STR("xyz"), STR("zy"), -1, -1},
        {STR("a\0b\0b"), STR("\0b"), 1, 3},
        {STR("\xFF\x80\xFF\x80"), STR("\x80"), 1, 3},
        {{(char*)"abcd", 3}, STR("cd"), -1, -1},  // the byte past the length does not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << str(c.haystack) << "' / '" << str(c.needle) << "'");
        EXPECT_EQ(strFind(c.haystack, c.needle), c.first);
        EXPECT_EQ(strFindLast(c.haystack, c.needle), c.last);
    }
    // Long texts, where the search uses the C library, against a scan.
    std::mt19937 random(7);
    // The generator has a fixed seed, so the same 200 texts come up on each run and a failure can
    // be repeated.
    for (int round = 0; round < 200; round++) {
        // The haystack has 0 to 299 bytes and the needle 1 to 4, so some needles may be longer
        // than the text. Empty needles are left to the table above.
        std::string hay(random() % 300, 'a'), needle(1 + random() % 4, 'a');
        // Three possible bytes keep matches and near matches frequent. The byte 0x80 is negative
        // where char is signed, which would show a comparison that mixes signed and unsigned
        // values.
        for (char& ch : hay) ch = "ab\x80"[random() % 3];
        for (char& ch : needle) ch = "ab\x80"[random() % 3];
        int64 first = -1, last = -1;
        // The bound is written as a sum because hay.size() - needle.size() would wrap around for a
        // needle longer than the text. With sizes 2 and 3 the loop does not run and both results
        // stay -1.
        for (size_t i = 0; i + needle.size() <= hay.size(); i++) {
            if (hay.compare(i, needle.size(), needle) == 0) {
                // The first offset is set once, while the last is overwritten by each later match.
                // For "aa" in "aaaa" the matches are at 0, 1 and 2, giving 0 and 2.
                if (first < 0) first = (int64)i;
                last = (int64)i;
            }
        }
        ASSERT_EQ(strFind(view(hay), view(needle)), first) << hay << " / " << needle;
        ASSERT_EQ(strFindLast(view(hay), view(needle)), last) << hay << " / " << needle;
    }
}

// The row with "abc" as the suffix of "bc" guards the start offset: 2 - 3 in an unsigned type
// wraps around, so the lengths must be compared first. Case counts, so "x.GZ" does not end with
// ".gz".
TEST(StrEndsWith, Table) {
    struct Case {
        string s, suffix;
        bool expected;
    };
    const Case cases[] = {
        {STR("abc"), STR("bc"), true},   {STR("abc"), STR("ab"), false},     {STR("abc"), STR(""), true},
        {NULL_STRING, STR(""), true},    {STR("bc"), STR("abc"), false},     {STR("abc"), STR("abc"), true},
        {STR("a\0b"), STR("\0b"), true}, {STR(".tar.gz"), STR(".gz"), true}, {STR("x.GZ"), STR(".gz"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.s) + " / " + str(c.suffix));
        EXPECT_EQ(strEndsWith(c.s, c.suffix), c.expected);
    }
}

TEST(StrTrim, AsciiWhiteSpaceOnly) {
    struct Case {
        string s;
        // Number of leading bytes removed, which is also where the result must begin. The second
        // row drops tab, newline, vertical tab, form feed, carriage return and space, hence 6.
        size_t start;
        string trimmed;
    };
    const Case cases[] = {
        {STR("  a b  "), 2, STR("a b")},
        {STR("\t\n\v\f\r a\r\n"), 6, STR("a")},
        {STR("a"), 0, STR("a")},
        {STR(""), 0, STR("")},
        {STR("   "), 3, STR("")},  // all white space: empty, at the end
        {STR("\0a\0"), 0, STR("\0a\0")},
        {STR("\xA0x\xA0"), 0, STR("\xA0x\xA0")},  // no-break space (Latin-1) is not ASCII white space
        {STR("\xC2\xA0x"), 0, STR("\xC2\xA0x")},  // nor is U+00A0 in UTF-8
        {STR("\x1F"
             "a\x0E"),
         0,
         STR("\x1F"
             "a\x0E")},  // nor the control bytes around tab..carriage return
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.s));
        string t = strTrim(c.s);
        // The pointer check proves that the result is a view into the input and not a copy, and
        // that an empty result still points into it rather than being null.
        EXPECT_EQ(t.str, c.s.str + c.start);
        EXPECT_EQ(str(t), str(c.trimmed));
    }
}

// The pairs that must stay different are picked with care: '@' and '`', '[' and '{', and 0xC9 and
// 0xE9 each differ only in bit 0x20. Folding by setting that bit without a range check for letters
// would wrongly make them equal.
TEST(StrEqualIgnoreCase, FoldsAsciiLettersOnly) {
    struct Case {
        string a, b;
        bool expected;
    };
    const Case cases[] = {
        {STR("Content-Length"), STR("content-length"), true},
        {STR("ABCXYZ"), STR("abcxyz"), true},
        {STR(""), NULL_STRING, true},
        {STR("abc"), STR("abcd"), false},
        {STR("@[`{"), STR("`{@["), false},  // the bytes next to the letters do not fold
        {STR("\xC9"), STR("\xE9"), false},  // nor does Latin-1 (E acute)
        {STR("\xC3\x89"), STR("\xC3\xA9"), false},
        {STR("a\0B"), STR("A\0b"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.a) + " / " + str(c.b));
        EXPECT_EQ(strEqualIgnoreCase(c.a, c.b), c.expected);
        EXPECT_EQ(strEqualIgnoreCase(c.b, c.a), c.expected);
    }
}

TEST(StrCompare, ByteOrderPrefixFirst) {
    struct Case {
        string a, b;
        // Exactly -1, 0 or 1. The checks compare for equality, so handing back the raw result of
        // memcmp, of which only the sign is specified, could fail them.
        int32 expected;
    };
    const Case cases[] = {
        {STR(""), NULL_STRING, 0},         {STR("a"), STR("a"), 0},   {STR("a"), STR("b"), -1},
        {STR("ab"), STR("abc"), -1},       {STR(""), STR("a"), -1},   {STR("B"), STR("a"), -1},  // no case folding
        {STR("a\x7F"), STR("a\x80"), -1},                                                        // bytes are unsigned
        {STR("\xFF"), STR("\x01\x02"), 1},  // the first difference decides, not the length
        {STR("a\0"), STR("a"), 1},         {STR("zz"), STR("zy"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.a) + " / " + str(c.b));
        EXPECT_EQ(strCompare(c.a, c.b), c.expected);
        // Swapping the arguments must negate the result. This also covers the prefix rule from
        // both sides: "ab" against "abc" is -1, and "abc" against "ab" is 1.
        EXPECT_EQ(strCompare(c.b, c.a), -c.expected);
    }
}

// ---------------------------------------------------------------------------
// Views

TEST(StrSlice, ValidRangesPointIntoTheStringAndInvalidOnesAreNull) {
    string s = STR("hello");
    struct Case {
        // The range is half open, so 1 to 3 of "hello" is "el". Since a stop of 0 stands for the
        // end, 0 to 0 gives the whole text and not an empty slice.
        size_t start, stop;
        bool valid;
        std::string expected;
    };
    const Case cases[] = {
        {0, 0, true, "hello"},  // stop 0 means the end
        {3, 0, true, "lo"},    {1, 3, true, "el"}, {0, 5, true, "hello"}, {5, 5, true, ""},  {5, 0, true, ""},
        {2, 2, true, ""},      {2, 1, false, ""},  {0, 6, false, ""},     {6, 0, false, ""}, {7, 9, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.stop));
        string r = strSlice(s, c.start, c.stop);
        // Length alone cannot tell an empty slice from a refused one, as both are 0; the pointer
        // does. 5 to 5 is valid and points at the end, whereas 2 to 1, or a start of 6, gives a
        // null pointer.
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
    string r = strSlice(STR(""), 0, 0);
    EXPECT_EQ(r.length, 0u);
    // A stop of 0 means the end, here also 0, so a start of 1 lies past it and is refused like any
    // other range that is out of bounds.
    EXPECT_EQ(strSlice(STR(""), 1, 0).str, nullptr);
}

TEST(StrChopStart, Table) {
    string s = STR("hello");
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

// Offsets 1 to 4 give the 3 bytes starting at data + 1. Equal bounds give an empty view, here at
// offset 5, where the terminator is.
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
        {STR("abc"), "cba"}, {STR("a"), "a"}, {STR(""), ""}, {NULL_STRING, ""}, {STR("ab\0"), std::string("\0ba", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.input));
        TestArena t(16);
        // One byte is taken first so that the result has to start at the arena's head. Writing to
        // the start of the memory instead would go unnoticed with an empty arena.
        pushSize(t.arena, 1);
        string r = strReverse(t.arena, c.input);
        EXPECT_EQ(str(r), c.expected);
        EXPECT_EQ(r.length, c.expected.size());
        // The head moves by the length of the text alone, so neither a terminator nor padding is
        // added.
        EXPECT_EQ(t.arena->head, 1 + c.expected.size());
        // For an empty result only the length and the unmoved head are fixed; where it points is
        // left open.
        if (r.length) {
            EXPECT_EQ(r.str, t.arena->memory + 1);
        }
    }
}

TEST(StrReverse, ThatDoesNotFitGivesTheNullStringAndLeavesTheArena) {
    // With 1 of 4 bytes used, 3 are free: "abcd" is one byte too long, and "abc" fits exactly. The
    // second call succeeds only if the failed one left the head at 1.
    TestArena t(4);
    pushSize(t.arena, 1);
    string r = strReverse(t.arena, STR("abcd"));
    EXPECT_EQ(r.str, nullptr);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(t.arena->head, 1u);
    // The arena's memory is expected to start out as zeros, so any byte written before the failure
    // was noticed would show here.
    EXPECT_EQ(std::string(t.arena->memory, 4), std::string(4, '\0'));
    EXPECT_EQ(str(strReverse(t.arena, STR("abc"))), "cba");  // exactly the free room
}

TEST(StrListJoin, Table) {
    struct Case {
        const char* name;
        std::vector<string> items;
        std::string expected;
    };
    const Case cases[] = {
        {"three items, one empty", {STR("ab"), STR(""), STR("cd")}, "abcd"},
        {"empty list", {}, ""},
        {"only empty items", {STR(""), NULL_STRING}, ""},
        {"one item", {STR("xyz")}, "xyz"},
        {"bytes with NUL", {STR("a\0"), STR("b")}, std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestArena t(64);
        pushSize(t.arena, 3);
        byte* top = t.arena->memory + t.arena->head;
        // The table is const, while the list is built from a pointer to elements that are not, so
        // each case works on its own copy.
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
    // The three items need 5 bytes and the arena has 4. The first two would fit by themselves, so
    // a join that copied item by item until it ran out would leave "abcd" behind.
    string items[] = {STR("ab"), STR("cd"), STR("e")};
    string r = strListJoin(t.arena, StringList{items, 3, 3});
    EXPECT_EQ(r.str, nullptr);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(t.arena->head, 0u);
    EXPECT_EQ(std::string(t.arena->memory, 4), std::string(4, '\0'));  // no partial copy
    // Length 2 with capacity 3: only the first two items are joined, which makes exactly 4 bytes.
    // The third slot holds "e" and must be ignored.
    EXPECT_EQ(str(strListJoin(t.arena, StringList{items, 2, 3})), "abcd");
}

// ---------------------------------------------------------------------------
// strSplit

// Pieces as (offset into the input, length), by the rule: separators found
// left to right, never overlapping; an empty separator matches between bytes
// (never before the first); the last piece is always produced.
std::vector<std::pair<size_t, size_t>> referenceSplit(const std::string& input, const std::string& sep) {
    std::vector<std::pair<size_t, size_t>> pieces;
    // Empty input gives no pieces at all, not one empty piece, whatever the separator is.
    if (input.empty()) return pieces;
    size_t start = 0;
    // With an empty separator the search starts at 1, since a match at 0 would put an empty piece
    // before the first byte.
    size_t from = sep.empty() ? 1 : 0;
    // Stopping at the end matters for the empty separator, which std::string::find also matches at
    // input.size(). For "abc" the matches are at 1 and 2, and the piece added after the loop is
    // "c"; a match at 3 would add an empty fourth piece.
    while (from < input.size()) {
        size_t at = input.find(sep, from);
        if (at == std::string::npos) break;
        pieces.push_back({start, at - start});
        start = at + sep.size();
        // Going on behind the whole match keeps matches from overlapping: "aaa" split on "aa"
        // matches at 0, resumes at 2 and ends with the piece "a". An empty match has no width, so
        // it has to be stepped over by one byte.
        from = sep.empty() ? at + 1 : start;
    }
    pieces.push_back({start, input.size() - start});
    return pieces;
}

struct SplitCase {
    const char* name;
    // Held as std::string so that a NUL in the input or the separator keeps its place and counts
    // towards the length.
    std::string input;
    std::string sep;
    std::vector<std::string> expected;
};

// Each row has one piece more than it has matches. "aaaa" on "aa" matches at 0 and 2, which leaves
// three empty pieces at offsets 0, 2 and 4.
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
        ORVEK_PUSH_ARRAY(a, string, 0);  // an aligned top: the array starts exactly there
        size_t head = a->head;
        // The pieces point into this buffer, so it has to outlive the list, and the offsets below
        // are measured from its data.
        std::string input = c.input;
        StringList list = strSplit(a, view(c.sep), view(input));

        ASSERT_EQ(list.length, c.expected.size());
        EXPECT_EQ(list.capacity, list.length);
        EXPECT_EQ((byte*)list.data, a->memory + head);
        // The arena keeps room for exactly the pieces found. Anything reserved beyond them while
        // splitting must have been given back.
        EXPECT_EQ(a->head, head + c.expected.size() * sizeof(string));
        auto offsets = referenceSplit(c.input, c.sep);
        // This checks the reference itself against the handwritten table, and the random test
        // below relies on that reference.
        ASSERT_EQ(offsets.size(), c.expected.size());
        for (size_t i = 0; i < list.length; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(str(list.data[i]), c.expected[i]);
            EXPECT_EQ(list.data[i].str, input.data() + offsets[i].first);  // points into the input
        }
    }
}

// Not the same as input that consists of one separator: "\n" gives two empty pieces, while no
// input gives none, and not even alignment padding is taken.
TEST(StrSplit, EmptyInputGivesTheEmptyListAndAllocatesNothing) {
    TestArena t(64);
    for (string input : {NULL_STRING, STR("")}) {
        StringList list = strSplit(t.arena, STR("\n"), input);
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
    StringList list = strSplit(t.arena, STR("\n"), STR("a\nb"));
    ASSERT_EQ(list.length, 2u);
    EXPECT_EQ((uintptr_t)list.data % alignof(string), 0u);
    EXPECT_GE((byte*)list.data, top);
    // Together with the check before it, this allows only the least padding: the array starts at
    // the first aligned address at or after the old top.
    EXPECT_LT((byte*)list.data, top + alignof(string));
    EXPECT_EQ(t.arena->memory + t.arena->head, (byte*)(list.data + 2));
}

// Separators of one byte, of several bytes and the empty one, each found its
// own way, give the pieces of the reference rule on random inputs.
TEST(StrSplit, EverySeparatorKindAgreesWithTheReferenceOnRandomInputs) {
    std::mt19937 rng(7);
    const char* alphabet = "ab\n";
    const std::string seps[] = {"\n", "a", "ab", "aa", "aba", "\n\n", ""};
    TestArena t(1 << 20);
    for (int round = 0; round < 300; round++) {
        std::string input(rng() % 40, ' ');
        for (char& ch : input) ch = alphabet[rng() % 3];
        for (const std::string& sep : seps) {
            SCOPED_TRACE("input '" + input + "' sep '" + sep + "'");
            // Emptying the arena before each split lets one arena serve all rounds; the list from
            // the previous split is no longer valid after this.
            arenaFreeFrom(t.arena, 0);
            StringList list = strSplit(t.arena, view(sep), view(input));
            auto expected = referenceSplit(input, sep);
            // A fatal check, because the loop below indexes the expected pieces by the list's
            // length.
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
        std::string input;
        const char* sep;
        size_t room;  // in elements
        bool fits;
    };
    // More pieces than one batch of elements: the last ones are reserved one
    // at a time once a whole batch no longer fits.
    std::string many;
    // 300 lines that each end in a separator make 301 pieces, the last one empty. That is why 300
    // elements of room are one short and 301 fit exactly.
    for (int i = 0; i < 300; i++) many += "ab\n";
    const Case cases[] = {
        {"one-byte separator, one element short", "a\nb\nc", "\n", 2, false},
        {"one-byte separator, exact fit", "a\nb\nc", "\n", 3, true},
        {"multi-byte separator, one element short", "a--b--c", "--", 2, false},
        {"multi-byte separator, exact fit", "a--b--c", "--", 3, true},
        {"no room at all", "abc", ",", 0, false},
        {"past a batch, one element short", many, "\n", 300, false},
        {"past a batch, exact fit", many, "\n", 301, true},
        {"past a batch, multi-byte separator, exact fit", many, "b\n", 301, true},
    };
    for (const Case& c : cases) {
        for (size_t lead : {0, 5}) {
            SCOPED_TRACE(std::string(c.name) + (lead ? ", odd top" : ", aligned top"));
            // Room for the padding after `lead` bytes and exactly c.room elements.
            TestArena t((lead ? 8 : 0) + c.room * sizeof(string));
            Arena* a = t.arena;
            // The sum above holds only if the arena's memory itself starts on an 8-byte boundary;
            // otherwise the padding would differ and an exact fit would not be exact.
            ASSERT_EQ((uintptr_t)a->memory % 8, 0u);
            pushSize(a, lead);
            size_t head = a->head;
            StringList list = strSplit(a, view(c.sep), view(c.input));
            if (c.fits) {
                EXPECT_EQ(list.length, c.room);
                EXPECT_EQ(a->head, a->capacity);
            } else {
                EXPECT_EQ(list.data, nullptr);
                EXPECT_EQ(list.length, 0u);
                EXPECT_EQ(list.capacity, 0u);
                // A failed split must also undo its padding: for the odd top the head goes back to
                // 5, not to 8.
                EXPECT_EQ(a->head, head);
            }
        }
    }
}

}  // namespace
