// UTF-8: validation, decoding with replacement of maximal subparts, encoding.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "orveklib/core.h"
#include "support.h"
#include "utf8_model.h"

namespace {

// Every code point strUtf8Next gives for `s`, and the index after each.
std::vector<uint32> decodeAll(const std::string& s, std::vector<size_t>* ends = nullptr) {
    std::vector<uint32> out;
    string text = view(s);
    size_t index = 0;
    while (index < text.length) {
        size_t before = index;
        out.push_back(strUtf8Next(text, &index));
        if (index <= before) {
            ADD_FAILURE() << "no progress at " << before;
            break;
        }
        if (ends) ends->push_back(index);
    }
    return out;
}

const uint32 R = UTF8_REPLACEMENT;

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::vector<uint32> codePoints;
    bool valid;
};

TEST(StrUtf8, DecodesAndReplacesMaximalSubparts) {
    const DecodeCase cases[] = {
        {"empty", "", {}, true},
        {"ASCII and NUL", std::string("a\0~", 3), {'a', 0, '~'}, true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE9, 0x20AC, 0x1F600}, true},
        {"the edges of each length",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF},
         true},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", {0xD7FF, 0xE000}, true},
        {"U+FFFD itself is well-formed", "\xEF\xBF\xBD", {0xFFFD}, true},
        // Overlong forms: C0 and C1 begin nothing; after E0 and F0 the second
        // byte is out of range, so the lead alone is the subpart.
        {"overlong two bytes", "\xC0\x80", {R, R}, false},
        {"overlong two bytes C1", "\xC1\xBF", {R, R}, false},
        {"overlong three bytes", "\xE0\x80\x80", {R, R, R}, false},
        {"overlong three bytes, highest", "\xE0\x9F\xBF", {R, R, R}, false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", {R, R, R, R}, false},
        {"overlong NUL in four", "\xF0\x80\x80\x80", {R, R, R, R}, false},
        // Encoded surrogates.
        {"first surrogate", "\xED\xA0\x80", {R, R, R}, false},
        {"last surrogate", "\xED\xBF\xBF", {R, R, R}, false},
        {"a surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}, false},
        // Above U+10FFFF.
        {"U+110000", "\xF4\x90\x80\x80", {R, R, R, R}, false},
        {"lead F5", "\xF5\x80\x80\x80", {R, R, R, R}, false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}, false},
        {"FE and FF", "\xFE\xFF", {R, R}, false},
        // Truncated: the start that is there is one subpart; the byte that
        // broke it is read again.
        {"two of three at the end", "\xE2\x82", {R}, false},
        {"three of four at the end", "\xF0\x9F\x98", {R}, false},
        {"one of two at the end", "\xC3", {R}, false},
        {"cut short by ASCII",
         "\xE2\x82"
         "a",
         {R, 'a'},
         false},
        {"cut short by a lead", "\xF0\x9F\xC3\xA9", {R, 0xE9}, false},
        {"cut short by another truncation", "\xF0\x9F\x98\xE2\x82", {R, R}, false},
        // Stray continuation bytes.
        {"one stray", "\x80", {R}, false},
        {"a run of strays", "\x80\xBF\x80", {R, R, R}, false},
        {"after a full sequence", "\xC3\xA9\xA9", {0xE9, R}, false},
        {"between ASCII",
         "a\x80"
         "b",
         {'a', R, 'b'},
         false},
        // The worked example of the Unicode standard's U+FFFD practice.
        {"the standard's example",
         "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         {0x61, R, R, R, 0x62, R, 0x63, R, R, 0x64},
         false},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeAll(c.bytes), c.codePoints);
        EXPECT_EQ(strUtf8Valid(view(c.bytes)), c.valid);
    }
}

TEST(StrUtf8, SubpartLengths) {
    struct Case {
        std::string bytes;
        std::vector<size_t> ends;
    };
    const Case cases[] = {
        {"\xF0\x9F\x98"
         "x",
         {3, 4}},
        {"\xE0\xA0"
         "x",
         {2, 3}},
        {"\xE0\x9F"
         "x",
         {1, 2, 3}},
        {"\xF4\x8F\xBF", {3}},
        {"\xF4\x90\xBF", {1, 2, 3}},
        {"\xED\x9F", {2}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> ends;
        decodeAll(c.bytes, &ends);
        EXPECT_EQ(ends, c.ends) << testing::PrintToString(c.bytes);
    }
}

// Each byte from 0x80 to 0xFF alone, and followed by ASCII: one replacement,
// and the ASCII byte is never swallowed.
TEST(StrUtf8, EveryHighByteAlone) {
    for (int b = 0x80; b <= 0xFF; b++) {
        std::string alone(1, (char)b), followed = alone + "z";
        EXPECT_EQ(decodeAll(alone), std::vector<uint32>({R})) << b;
        EXPECT_EQ(decodeAll(followed), std::vector<uint32>({R, 'z'})) << b;
        EXPECT_FALSE(strUtf8Valid(view(alone))) << b;
    }
}

TEST(StrUtf8, EndOfStringLeavesTheIndex) {
    string s = STR("\xC3\xA9");
    size_t index = 2;
    EXPECT_EQ(strUtf8Next(s, &index), UTF8_END);
    EXPECT_EQ(index, 2u);
    index = 7;
    EXPECT_EQ(strUtf8Next(s, &index), UTF8_END);
    EXPECT_EQ(index, 7u);
    index = 0;
    EXPECT_EQ(strUtf8Next(string{nullptr, 0}, &index), UTF8_END);
    // A string cut inside a sequence: its length is the end, not the byte after.
    string cut = {s.str, 1};
    index = 0;
    EXPECT_EQ(strUtf8Next(cut, &index), R);
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(strUtf8Valid(cut));
}

// Against the arithmetic model: every string of two bytes, then random
// strings over bytes where the classes meet.
TEST(StrUtf8, MatchesTheModel) {
    auto check = [](const std::string& s) {
        bool wellFormed;
        std::vector<uint32_t> expected = utf8model::decodeAll(s, &wellFormed);
        std::vector<uint32> got = decodeAll(s);
        if (got != std::vector<uint32>(expected.begin(), expected.end()) || strUtf8Valid(view(s)) != wellFormed) {
            ADD_FAILURE() << "bytes " << testing::PrintToString(s);
            return false;
        }
        return true;
    };
    for (int a = 0; a < 256; a++) {
        for (int b = 0; b < 256; b++) {
            if (!check(std::string{(char)a, (char)b})) return;
        }
    }
    const unsigned char pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                  0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(3339);
    for (int round = 0; round < 100000; round++) {
        std::string s(1 + random() % 12, 0);
        for (char& c : s) c = (char)pool[random() % sizeof pool];
        if (!check(s)) return;
    }
}

// Long ASCII runs (validated eight bytes at a time) with one bad byte at every place.
TEST(StrUtf8, BadByteAnywhereInALongRun) {
    for (size_t length = 1; length <= 40; length++) {
        for (size_t bad = 0; bad < length; bad++) {
            std::string s(length, 'a');
            EXPECT_TRUE(strUtf8Valid(view(s)));
            s[bad] = (char)0x80;
            EXPECT_FALSE(strUtf8Valid(view(s))) << length << " " << bad;
        }
    }
}

TEST(StrUtf8Append, EncodesAndRoundTrips) {
    struct Case {
        uint32 codePoint;
        std::string bytes;
    };
    const Case cases[] = {
        {0, std::string(1, '\0')},
        {'a', "a"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        // Not scalar values: written as U+FFFD.
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    TestArena t(256);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePoint);
        size_t head = t.arena->head;
        string bytes = strUtf8Append(t.arena, c.codePoint);
        EXPECT_EQ(str(bytes), c.bytes);
        EXPECT_EQ(bytes.str, (char*)t.arena->memory + head);
        EXPECT_EQ(t.arena->head, head + c.bytes.size());
    }
    // Every scalar value: appended ones make one string that decodes back.
    TestArena big(5 << 20);
    string all = {(char*)pushSize(big.arena, 0), 0};
    for (uint32 cp = 0; cp <= 0x10FFFF; cp++) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        all.length += strUtf8Append(big.arena, cp).length;
    }
    EXPECT_TRUE(strUtf8Valid(all));
    size_t index = 0;
    for (uint32 cp = 0; cp <= 0x10FFFF; cp++) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        uint32 got = strUtf8Next(all, &index);
        if (got != cp) {
            ADD_FAILURE() << "expected " << cp << ", got " << got;
            break;
        }
    }
    EXPECT_EQ(index, all.length);
}

TEST(StrUtf8Append, TooLittleRoom) {
    TestArena t(3);
    pushSize(t.arena, 1);
    EXPECT_EQ(strUtf8Append(t.arena, 0x20AC).str, nullptr);  // three bytes, two left
    EXPECT_EQ(t.arena->head, 1u);
    EXPECT_EQ(str(strUtf8Append(t.arena, 0xE9)), "\xC3\xA9");
    EXPECT_EQ(t.arena->head, 3u);
}

}  // namespace
