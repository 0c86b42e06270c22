// day3: reads ./day3-input, prints the sum of the lines' joltages.
#include "day3.h"

#include <emmintrin.h>
#include <errno.h>
#include <string.h>

#include "orveklib/os.h"

// The byte-at-a-time solver: lines too short for a 16-byte block, and lines
// with a non-digit byte, whose first such byte it finds.
static int32 lineJoltageScalar(string line, size_t* badIndex) {
    // One pass: a new leftmost maximum (not at the last position) becomes the
    // first digit and restarts the search for the second, which only ever
    // looks at the bytes after it.
    int32 first = 0;
    int32 second = 0;
    size_t last = line.length - 1;
    for (size_t i = 0; i < line.length; i++) {
        int32 digit = (int32)(unsigned char)line.str[i] - '0';
        if ((uint32)digit > 9) {
            *badIndex = i;
            return -1;
        }
        if (i < last && digit > first) {
            first = digit;
            second = 0;
        } else if (digit > second) {
            second = digit;
        }
    }
    return first * 10 + second;
}

static inline __m128i load16(const char* p) {
    return _mm_loadu_si128((const __m128i*)p);
}

// The largest of the 16 bytes of v.
static inline uint32 largestByte(__m128i v) {
    v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
    return (uint32)_mm_cvtsi128_si32(v) & 0xFF;
}

// The 16 bytes from CLEAR_LEADING + 16 - k are 0xFF in their first k lanes and
// 0 in the rest: a mask that clears the first k bytes of a block.
alignas(16) static const unsigned char CLEAR_LEADING[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// Bit j is set when byte b + j of the n-byte line (n >= 16) equals `target`;
// places past the end are 0.
static inline uint32 placesOf(const char* p, size_t n, size_t b, __m128i target) {
    if (b + 16 <= n) return (uint32)_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + b), target));
    if (b >= n) return 0;
    return (uint32)_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + n - 16), target)) >> (b - (n - 16));
}

int32 lineJoltage(string line, size_t* badIndex) {
    // The scalar pass's answer from 16-byte blocks (SSE2 is part of x86-64).
    // With `top` the line's largest byte at its leftmost place, when that is
    // not the last place: top is the first digit, and the second is top again
    // when it occurs once more, else the largest byte after that place.
    // Blocks never reach outside the line: the last block of a range ends at
    // the range's end and may overlap the one before, which min and max ignore.
    size_t n = line.length;
    if (n <= 16) return lineJoltageScalar(line, badIndex);
    const char* p = line.str;

    // The smallest and largest byte: the line is all digits when both are.
    __m128i low = load16(p + n - 16);
    __m128i high = low;
    for (size_t b = 0; b + 16 < n; b += 16) {
        __m128i v = load16(p + b);
        low = _mm_min_epu8(low, v);
        high = _mm_max_epu8(high, v);
    }
    const __m128i zeroChar = _mm_set1_epi8('0');
    const __m128i nineChar = _mm_set1_epi8('9');
    __m128i digits = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(low, zeroChar), low),
                                   _mm_cmpeq_epi8(_mm_min_epu8(high, nineChar), high));
    if (_mm_movemask_epi8(digits) != 0xFFFF) return lineJoltageScalar(line, badIndex);
    uint32 top = largestByte(high);

    // The places of top, 64 at a time, up to the first group that has one.
    const __m128i target = _mm_set1_epi8((char)top);
    uint64 places = 0;
    size_t group = 0;
    for (; group < n; group += 64) {
        places = placesOf(p, n, group, target) | (uint64)placesOf(p, n, group + 16, target) << 16 |
                 (uint64)placesOf(p, n, group + 32, target) << 32 | (uint64)placesOf(p, n, group + 48, target) << 48;
        if (places) break;
    }
    if (!places) return lineJoltageScalar(line, badIndex);  // not reached: top is in the line
    size_t from = group + (size_t)__builtin_ctzll(places) + 1;
    // top only at the last place: the first digit is smaller; the scalar pass finds it.
    if (from == n) return lineJoltageScalar(line, badIndex);
    int32 tens = (int32)(top - '0') * 10;
    if (places & (places - 1)) return tens + (int32)(top - '0');

    // No second top in its group: the second digit is the largest byte of [from, n).
    __m128i rest = load16(p + n - 16);
    if (n - from >= 16) {
        for (size_t b = from; b + 16 <= n; b += 16) rest = _mm_max_epu8(rest, load16(p + b));
    } else {
        size_t before = from - (n - 16);
        rest = _mm_andnot_si128(_mm_loadu_si128((const __m128i*)(CLEAR_LEADING + 16 - before)), rest);
    }
    return tens + (int32)(largestByte(rest) - '0');
}

JoltageTotal totalJoltage(StringList lines) {
    JoltageTotal result = {0, true, 0, 0, 0};
    for (size_t n = 0; n < lines.length; n++) {
        string line = lines.data[n];
        if (line.length && line.str[line.length - 1] == '\r') line.length--;
        if (line.length == 0) break;
        size_t bad = 0;
        int32 joltage = lineJoltage(line, &bad);
        if (joltage < 0) {
            result.valid = false;
            result.line = n + 1;
            result.column = bad + 1;
            result.badByte = line.str[bad];
            return result;
        }
        result.total += joltage;
    }
    return result;
}

static const char* INPUT_PATH = "./day3-input";

int orvek_entry(Arena* arena, StringList args) {
    (void)args;
    string path = {(char*)INPUT_PATH, calcStringLen(INPUT_PATH)};
    setStderr();

    FileReadResult file = os_readFile(arena, path);
    if (!file.valid && file.error == EFBIG) {
        println("day3: %S is too large: %llu bytes do not fit in the 64 MiB main arena", path,
                (unsigned long long)file.size);
        return 1;
    }
    if (!file.valid) {
        println("day3: cannot read %S: %s", path, strerror(file.error));
        return 1;
    }

    StringList lines = strSplit(arena, STR("\n"), file.result);
    if (lines.length == 0 && file.result.length > 0) {
        println("day3: %S is too large: %zu bytes and their line list do not fit in the 64 MiB main arena", path,
                file.result.length);
        return 1;
    }

    JoltageTotal total = totalJoltage(lines);
    if (!total.valid) {
        println("day3: %S:%zu:%zu: byte 0x%02x is not a digit", path, total.line, total.column,
                (unsigned)(unsigned char)total.badByte);
        return 1;
    }

    // The total is the program's whole result: losing it (a full disk, a
    // closed descriptor) is a failure, not a success with nothing shown.
    Scratch scratch = scratchStart(&arena, 1);
    string line = strPrintf(scratch.arena, "%lld\n", (long long)total.total);
    bool written = line.length && os_writeConsole(StdStream_stdout, line);
    int32 error = line.length ? errno : ENOMEM;
    scratchEnd(scratch);
    if (!written) {
        println("day3: cannot write the total: %s", strerror(error));
        return 1;
    }
    return 0;
}
