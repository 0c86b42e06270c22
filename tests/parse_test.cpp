// Decimal parsers: digit runs at the start of a string, wrapping integers, and
// the single-precision fraction parser compared bit for bit.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <charconv>
#include <ios>
#include <memory>
#include <string>
#include <system_error>

#include "orveklib/core.h"
#include "support.h"

namespace {

uint32 bitsOf(real32 value) {
    uint32 bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

const uint32 INVALID_NAN = 0x7FC00000u;

// Inputs on which all three parsers fail.
const char* const REJECTED[] = {"", "abc", " 12", "+12", "-12", "\t7", "x1", ".", "/", ":"};

TEST(ParseRejects, EveryParserGivesItsFixedInvalidResult) {
    for (const char* text : REJECTED) {
        SCOPED_TRACE(std::string("input '") + text + "'");
        std::string owned = text;
        string input = view(owned);
        Int32Result i32 = parsePositiveInt32(input);
        Int64Result i64 = parsePositiveInt64(input);
        Real32Result r32 = parsePositiveReal32(input);
        EXPECT_FALSE(i32.valid);
        EXPECT_EQ(i32.result, 0);
        EXPECT_FALSE(i64.valid);
        EXPECT_EQ(i64.result, 0);
        EXPECT_FALSE(r32.valid);
        EXPECT_EQ(bitsOf(r32.result), INVALID_NAN);
    }
}

TEST(ParseRejects, NullStringIsEmpty) {
    string none = {nullptr, 0};
    EXPECT_FALSE(parsePositiveInt32(none).valid);
    EXPECT_FALSE(parsePositiveInt64(none).valid);
    EXPECT_EQ(bitsOf(parsePositiveReal32(none).result), INVALID_NAN);
}

// Exactly the ten bytes of NUMERIC_CHARS start a number; checked over every byte value.
TEST(ParseDigits, OnlyTheBytesOfNumericCharsAreDigits) {
    ASSERT_EQ(str(NUMERIC_CHARS), "0123456789");
    for (int value = 0; value < 256; value++) {
        char c = (char)value;
        string one = {&c, 1};
        bool digit = strContainsChar(NUMERIC_CHARS, c);
        SCOPED_TRACE(value);
        EXPECT_EQ(parsePositiveInt32(one).valid, digit);
        EXPECT_EQ(parsePositiveInt64(one).valid, digit);
        EXPECT_EQ(parsePositiveReal32(one).valid, digit);
        if (digit) {
            EXPECT_EQ(parsePositiveInt32(one).result, value - '0');
        }
    }
}

struct Int32Case {
    const char* text;
    int32 expected;
};

TEST(ParsePositiveInt32, ValuesAndWrapping) {
    const Int32Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"12abc", 12},
        {"12.5", 12},
        {"9 9", 9},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294967297", 1},
        {"00000000000000000000042", 42},
        {"99999999999999999999", (int32)(uint32)1661992959u},  // 10^20 - 1 mod 2^32
    };
    for (const Int32Case& c : cases) {
        Int32Result r = parsePositiveInt32(view(c.text));
        EXPECT_TRUE(r.valid) << c.text;
        EXPECT_EQ(r.result, c.expected) << c.text;
    }
}

struct Int64Case {
    const char* text;
    int64 expected;
};

TEST(ParsePositiveInt64, ValuesAndWrapping) {
    const Int64Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"12abc", 12},
        {"4294967296", 4294967296LL},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MIN},
        {"18446744073709551615", -1},
        {"18446744073709551616", 0},
        {"18446744073709551617", 1},
        {"1234567890123456789", 1234567890123456789LL},
    };
    for (const Int64Case& c : cases) {
        Int64Result r = parsePositiveInt64(view(c.text));
        EXPECT_TRUE(r.valid) << c.text;
        EXPECT_EQ(r.result, c.expected) << c.text;
    }
}

// The strict parsers: the whole string, digits only, no more than the maximum.
// Each row runs through both widths with the same maximum (when it fits 32
// bits), so the 32-bit parser cannot differ from the 64-bit one.
struct DecimalCase {
    const char* text;
    int64 max;
    bool valid;
    int64 expected;  // 0 when invalid
};

TEST(ParseDecimal, WholeStringNoMoreThanTheMaximum) {
    const DecimalCase cases[] = {
        {"", 65535, false, 0},
        {"0", 65535, true, 0},
        {"7", 65535, true, 7},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"80x", 65535, false, 0},
        {"8 0", 65535, false, 0},
        {"x80", 65535, false, 0},
        {"+80", 65535, false, 0},
        {"-1", 65535, false, 0},
        {"007", 65535, true, 7},
        {"000000000000000000000000065535", 65535, true, 65535},
        {"4294972296", 65535, false, 0},  // wraps to 5000 in 32 bits
        {"9", 8, false, 0},
        {"8", 8, true, 8},
        {"0", 0, true, 0},
        {"1", 0, false, 0},
        {"00", 0, true, 0},
        {"5", -1, false, 0},
        {"2147483647", INT32_MAX, true, INT32_MAX},
        {"2147483648", INT32_MAX, false, 0},
        {"4294967296", INT32_MAX, false, 0},  // wraps to 0 in 32 bits
        {"9223372036854775807", INT64_MAX, true, INT64_MAX},
        {"9223372036854775808", INT64_MAX, false, 0},
        {"9223372036854775806", INT64_MAX - 1, true, INT64_MAX - 1},
        {"9223372036854775807", INT64_MAX - 1, false, 0},
        {"18446744073709551616", INT64_MAX, false, 0},  // 2^64 wraps to 0
        {"99999999999999999999", INT64_MAX, false, 0},
        {"00000000000000000042", INT64_MAX, true, 42},
        {"9223372036854775807x", INT64_MAX, false, 0},
    };
    for (const DecimalCase& c : cases) {
        SCOPED_TRACE(std::string("input '") + c.text + "' max " + std::to_string(c.max));
        Int64Result r64 = parseDecimalInt64(view(c.text), c.max);
        EXPECT_EQ(r64.valid, c.valid);
        EXPECT_EQ(r64.result, c.expected);
        if (c.max <= INT32_MAX) {
            Int32Result r32 = parseDecimalInt32(view(c.text), (int32)c.max);
            EXPECT_EQ(r32.valid, c.valid);
            EXPECT_EQ(r32.result, c.expected);
        }
    }
    // The byte after the length is not part of the string.
    char digits[] = "1239";
    EXPECT_EQ(parseDecimalInt32(string{digits, 3}, 999).result, 123);
    EXPECT_FALSE(parseDecimalInt32(string{nullptr, 0}, 1).valid);
}

// Every byte in every position of a short number: only digits keep it valid.
TEST(ParseDecimal, AnyNonDigitByteAnywhereIsInvalid) {
    for (size_t at = 0; at < 3; at++) {
        for (int value = 0; value < 256; value++) {
            std::string text = "123";
            text[at] = (char)value;
            bool digit = value >= '0' && value <= '9';
            SCOPED_TRACE(value);
            EXPECT_EQ(parseDecimalInt32(view(text), INT32_MAX).valid, digit);
            EXPECT_EQ(parseDecimalInt64(view(text), INT64_MAX).valid, digit);
        }
    }
}

// Every byte value at every position of runs up to 19 digits long, and every
// length cut, against std::from_chars (which also stops at the first
// non-digit): the digit run ends at exactly the same byte whether it is read
// one byte or eight bytes at a time.
TEST(ParseDigits, RunEndsAtTheFirstNonDigitAnywhere) {
    const std::string digits = "9876543210123456789";
    for (size_t length = 1; length <= digits.size(); length++) {
        for (size_t at = 0; at < length; at++) {
            for (int value = 0; value < 256; value++) {
                std::string text = digits.substr(0, length);
                text[at] = (char)value;
                uint64_t expected = 0;
                auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
                bool valid = end != text.data();
                ASSERT_EQ(error == std::errc(), valid);
                Int64Result r64 = parsePositiveInt64(view(text));
                Int32Result r32 = parsePositiveInt32(view(text));
                ASSERT_EQ(r64.valid, valid) << text;
                ASSERT_EQ(r32.valid, valid) << text;
                ASSERT_EQ((uint64_t)r64.result, expected) << text;
                ASSERT_EQ((uint32_t)r32.result, (uint32_t)expected) << text;
            }
        }
    }
}

// The length bounds the scan: a digit right after the end is not part of the
// number, and (on the heap, under AddressSanitizer) is never even read.
TEST(ParseBounds, NothingPastTheLengthIsRead) {
    char digits[] = "123456";
    string prefix = {digits, 3};
    EXPECT_EQ(parsePositiveInt32(prefix).result, 123);
    EXPECT_EQ(parsePositiveInt64(prefix).result, 123);
    EXPECT_EQ(bitsOf(parsePositiveReal32(prefix).result), bitsOf(123.0f));

    // Each text alone in a heap block of exactly its length, so that a read of
    // the byte after it is caught; each parser still gives its value.
    struct Case {
        const char* text;
        int32 whole;  // the integer parsers' result
        bool realValid;
        uint32 realBits;  // of the real parser's result
    };
    const Case cases[] = {
        {"987", 987, true, 0x4476C000u},  // 987.0f
        {"1.5", 1, true, 0x3FC00000u},    // 1.5f
        {"42.", 42, false, INVALID_NAN},  // a point with no digits after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        size_t length = strlen(c.text);
        std::unique_ptr<char[]> exact(new char[length]);
        memcpy(exact.get(), c.text, length);
        string s = {exact.get(), length};
        Int32Result i32 = parsePositiveInt32(s);
        Int64Result i64 = parsePositiveInt64(s);
        Real32Result r32 = parsePositiveReal32(s);
        EXPECT_TRUE(i32.valid);
        EXPECT_EQ(i32.result, c.whole);
        EXPECT_TRUE(i64.valid);
        EXPECT_EQ(i64.result, c.whole);
        EXPECT_EQ(r32.valid, c.realValid);
        EXPECT_EQ(bitsOf(r32.result), c.realBits);
    }
}

struct Real32Case {
    const char* text;
    bool valid;
    uint32 bits;  // of the expected result
};

TEST(ParsePositiveReal32, BitExactResults) {
    const Real32Case cases[] = {
        {"1.25", true, 0x3FA00000u},
        {"12", true, 0x41400000u},
        {"12abc", true, 0x41400000u},
        {"0", true, 0x00000000u},
        {"00.0", true, 0x00000000u},
        {"12abc.5", true, 0x41480000u},  // the whole part only has to begin with digits
        {"1.5x", true, 0x3F866666u},     // 5 * (1 / 100) + 1: every byte after the point scales
        {"1.2.3", true, 0x3F804189u},    // '2.3' parses as 2 and has 3 bytes
        {"12.5abc", true, 0x4140020Cu},  // 5 / 10^4 + 12
        {"0.9", true, 0x3F666667u},      // one unit above the real32 nearest 0.9
        {"0.1", true, 0x3DCCCCCDu},
        {"1.60", true, 0x3FCCCCCCu},  // not 0x3FCCCCCD, the real32 nearest 1.6
        {"1.9", true, 0x3FF33334u},   // a fused multiply-add would give 0x3FF33333
        {"123.456", true, 0x42F6E979u},
        {"3.14159", true, 0x40490FD0u},
        {"3000000000", true, 0xCE9A5F44u},    // wraps to -1294967296 before conversion
        {"2147483648", true, 0xCF000000u},    // -2^31
        {"16777217", true, 0x4B800000u},      // rounds to 2^24
        {"0.4294967296", true, 0x00000000u},  // the fraction wraps to 0
        {"1.0000000001", true, 0x3F800000u},
        {".5", false, INVALID_NAN},
        {"12.", false, INVALID_NAN},
        {".", false, INVALID_NAN},
        {"-1.5", false, INVALID_NAN},
        {"1.-5", false, INVALID_NAN},
        {"1. 5", false, INVALID_NAN},
        {"x.5", false, INVALID_NAN},
        {"..", false, INVALID_NAN},
    };
    for (const Real32Case& c : cases) {
        Real32Result r = parsePositiveReal32(view(c.text));
        EXPECT_EQ(r.valid, c.valid) << c.text;
        EXPECT_EQ(bitsOf(r.result), c.bits) << c.text << " gave " << std::hexfloat << r.result;
    }
}

// 10^39 overflows single precision: the multiplier is 0 and only the whole part remains.
TEST(ParsePositiveReal32, HugeScaleLeavesTheWholePart) {
    const size_t lengths[] = {39, 40, 200};
    for (size_t n : lengths) {
        std::string text = "7.1" + std::string(n - 1, 'x');
        Real32Result r = parsePositiveReal32(view(text));
        EXPECT_TRUE(r.valid) << n;
        EXPECT_EQ(bitsOf(r.result), bitsOf(7.0f)) << n;
    }
    // 38 bytes still scale: 10^38 is finite and 1 / 10^38 is a tiny non-zero real32.
    Real32Result r = parsePositiveReal32(view("0.1" + std::string(37, 'x')));
    EXPECT_TRUE(r.valid);
    EXPECT_GT(r.result, 0.0f);
    EXPECT_LT(r.result, 1e-37f);
}

}  // namespace
