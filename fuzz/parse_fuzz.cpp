// Differential fuzzing of the number parsers against a model of their rules:
// the leading run of ASCII digits, accumulated digit by digit as
// acc * 10 + digit in an unsigned integer of the result's width (wrapping,
// still valid), invalid with 0 when there is no leading digit. The real
// parser splits at the first '.', parses both parts as int32, and computes
// fraction * (1 / powf(10, length of everything after the point)) + whole in
// single precision, compared bit for bit; invalid is the NaN 0x7FC00000.
//
// The strict whole-string parsers are checked against the exact value of
// the text at several limits.
//
// The first input byte chooses raw bytes, or bytes mapped mostly onto digits
// and points, so long runs of digits and fractions are common.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>

#include "fuzz_support.h"
#include "orveklib/core.h"

namespace {

template <typename Unsigned>
bool modelInteger(const std::string& s, Unsigned* value) {
    Unsigned accumulator = 0;
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        accumulator = (Unsigned)(accumulator * 10u + (Unsigned)(s[n] - '0'));
        n++;
    }
    *value = n ? accumulator : 0;
    return n > 0;
}

uint32_t bits(real32 value) {
    uint32_t out;
    memcpy(&out, &value, sizeof out);
    return out;
}

// (valid, bit pattern of the result)
std::pair<bool, uint32_t> modelReal32(const std::string& s) {
    const std::pair<bool, uint32_t> invalid = {false, 0x7FC00000u};
    size_t point = s.find('.');
    if (point == std::string::npos) {
        uint32_t whole;
        if (!modelInteger(s, &whole)) return invalid;
        return {true, bits((real32)(int32_t)whole)};
    }
    std::string wholeText = s.substr(0, point);
    std::string fractionText = s.substr(point + 1);
    uint32_t whole, fraction;
    if (!modelInteger(wholeText, &whole) || !modelInteger(fractionText, &fraction)) return invalid;
    real32 multiplier = 1.0f / powf(10.0f, (real32)fractionText.size());
    real32 scaled = (real32)(int32_t)fraction * multiplier;
    real32 value = scaled + (real32)(int32_t)whole;
    return {true, bits(value)};
}

// The strict parsers' rule: every byte a digit, at least one, and the exact
// value (saturated far above 2^64, so never wrapped) no more than `max`.
bool modelDecimal(const std::string& s, int64_t max, int64_t* value) {
    *value = 0;
    if (s.empty() || max < 0) return false;
    unsigned __int128 exact = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        exact = exact * 10 + (unsigned)(c - '0');
        if (exact > ((unsigned __int128)1 << 70)) exact = (unsigned __int128)1 << 70;
    }
    if (exact > (unsigned __int128)max) return false;
    *value = (int64_t)exact;
    return true;
}

void checkDecimal(const std::string& bytes, string input, int64_t max) {
    int64_t want;
    bool valid = modelDecimal(bytes, max, &want);
    Int64Result got64 = parseDecimalInt64(input, max);
    FUZZ_CHECK(got64.valid == valid);
    FUZZ_CHECK(got64.result == want);
    if (max <= INT32_MAX) {
        Int32Result got32 = parseDecimalInt32(input, (int32)max);
        FUZZ_CHECK(got32.valid == valid);
        FUZZ_CHECK(got32.result == want);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in = {data, size, 0};
    uint8_t mode = in.u8();
    std::string bytes = in.rest();
    if (mode & 1) {
        static const char alphabet[] = "01234567890123456789999..x";
        for (char& c : bytes) c = alphabet[(uint8_t)c % (sizeof(alphabet) - 1)];
    }
    HeapString input(bytes, (mode & 2) != 0);

    uint32_t want32;
    bool valid32 = modelInteger(bytes, &want32);
    Int32Result got32 = parsePositiveInt32(input.view());
    FUZZ_CHECK(got32.valid == valid32);
    FUZZ_CHECK((uint32_t)got32.result == want32);

    uint64_t want64;
    bool valid64 = modelInteger(bytes, &want64);
    Int64Result got64 = parsePositiveInt64(input.view());
    FUZZ_CHECK(got64.valid == valid64);
    FUZZ_CHECK((uint64_t)got64.result == want64);

    std::pair<bool, uint32_t> wantReal = modelReal32(bytes);
    Real32Result gotReal = parsePositiveReal32(input.view());
    FUZZ_CHECK(gotReal.valid == wantReal.first);
    FUZZ_CHECK(bits(gotReal.result) == wantReal.second);

    // The strict parsers at fixed limits, and at the input's own value and one
    // below it, where the limit decides.
    for (int64_t max : {INT64_MAX, (int64_t)INT32_MAX, (int64_t)65535, (int64_t)0, (int64_t)-1}) {
        checkDecimal(bytes, input.view(), max);
    }
    int64_t own;
    if (modelDecimal(bytes, INT64_MAX, &own)) {
        checkDecimal(bytes, input.view(), own);
        if (own > 0) checkDecimal(bytes, input.view(), own - 1);
    }
    return 0;
}
