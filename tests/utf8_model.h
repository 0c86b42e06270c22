// A model of UTF-8 decoding for the UTF-8 tests and the strings fuzz target,
// built from the encoding's arithmetic rather than from the table of
// well-formed byte sequences the library uses: a start of a sequence is
// viable when some scalar value's shortest encoding begins with it, and an
// ill-formed sequence is replaced over its longest viable start (its maximal
// subpart).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace utf8model {

// The length a lead byte announces: 1 for ASCII, 2 to 4, 0 for a byte that
// announces none (a continuation byte, or 0xF8 and above).
inline size_t announced(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    return 0;
}

// Whether the `count` bytes at `bytes` (a lead announcing `length` > 1 and
// count - 1 continuation bytes) can begin the shortest encoding of a scalar
// value: the values they leave open must meet the range that `length` bytes
// are for and not lie wholly among the surrogates.
inline bool viable(const unsigned char* bytes, size_t count, size_t length) {
    uint32_t value = bytes[0] & (0x7Fu >> length);
    for (size_t i = 1; i < count; i++) {
        if ((bytes[i] & 0xC0) != 0x80) return false;
        value = value << 6 | (bytes[i] & 0x3Fu);
    }
    unsigned open = 6 * (unsigned)(length - count);
    uint32_t low = value << open, high = low | ((1u << open) - 1);
    static const uint32_t SMALLEST[5] = {0, 0, 0x80, 0x800, 0x10000};
    static const uint32_t LARGEST[5] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
    if (high < SMALLEST[length] || low > LARGEST[length]) return false;
    return !(low >= 0xD800 && high <= 0xDFFF);
}

struct Decoded {
    uint32_t codePoint;  // 0xFFFD for an ill-formed sequence
    size_t length;       // bytes consumed
    bool wellFormed;
};

inline Decoded decodeAt(const std::string& s, size_t at) {
    const unsigned char* bytes = (const unsigned char*)s.data() + at;
    size_t left = s.size() - at;
    size_t length = announced(bytes[0]);
    if (length == 1) return {bytes[0], 1, true};
    if (length == 0 || !viable(bytes, 1, length)) return {0xFFFD, 1, false};
    size_t count = 1;
    while (count < length && count < left && viable(bytes, count + 1, length)) count++;
    if (count < length) return {0xFFFD, count, false};
    uint32_t value = bytes[0] & (0x7Fu >> length);
    for (size_t i = 1; i < length; i++) value = value << 6 | (bytes[i] & 0x3Fu);
    return {value, length, true};
}

// Every code point of `s` (0xFFFD for each maximal subpart), and whether all
// of it was well-formed.
inline std::vector<uint32_t> decodeAll(const std::string& s, bool* wellFormed) {
    std::vector<uint32_t> out;
    *wellFormed = true;
    for (size_t at = 0; at < s.size();) {
        Decoded d = decodeAt(s, at);
        out.push_back(d.codePoint);
        *wellFormed = *wellFormed && d.wellFormed;
        at += d.length;
    }
    return out;
}

}  // namespace utf8model
