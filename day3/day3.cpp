// day3: reads ./day3-input line by line, prints the sum of the lines' joltages.
#include "day3.h"

#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>

#include "orveklib/os.h"

// The byte at a time: short runs, a block kernel's odd cases, and the first
// byte that is not a digit.
size_t foldDigitsBytes(JoltageScan* scan, const char* bytes, size_t length) {
    orvek::int32 lead = scan->lead;
    orvek::int32 best = scan->best;
    size_t i = 0;
    for (; i < length; i++) {
        orvek::int32 digit = (orvek::int32)(unsigned char)bytes[i] - '0';
        if ((orvek::uint32)digit > 9) break;
        if (lead * 10 + digit > best) best = lead * 10 + digit;
        if (digit > lead) lead = digit;
    }
    scan->lead = lead;
    scan->best = best;
    return i;
}

#if defined(__SSE2__)
#include <emmintrin.h>

static inline __m128i load16(const char* p) {
    return _mm_loadu_si128((const __m128i*)p);
}

// The largest of the 16 bytes of v.
static inline orvek::uint32 largestByte(__m128i v) {
    v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
    return (orvek::uint32)_mm_cvtsi128_si32(v) & 0xFF;
}

// The 16 bytes from CLEAR_LEADING + 16 - k are 0xFF in their first k lanes and
// 0 in the rest: a mask that clears the first k bytes of a block.
alignas(16) static const unsigned char CLEAR_LEADING[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// Bit j is set when byte b + j of the n bytes (n >= 16) equals `target`;
// places past the end are 0.
static inline orvek::uint32 placesOf(const char* p, size_t n, size_t b, __m128i target) {
    if (b + 16 <= n) return (orvek::uint32)_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + b), target));
    if (b >= n) return 0;
    return (orvek::uint32)_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + n - 16), target)) >> (b - (n - 16));
}

// foldDigits over n >= 16 bytes in 16-byte blocks (SSE2 is part of x86-64).
// With `top` the largest byte: when it is no digit above the lead, the best
// new pair is the lead and top. Otherwise top at its leftmost place, when that
// is not the last place, becomes the lead, and its partner is top again when
// it occurs once more, else the largest byte after that place. Blocks never
// reach outside the bytes: the last block of a range ends at the range's end
// and may overlap the one before, which min and max ignore.
static size_t foldDigitsBlocks(JoltageScan* scan, const char* p, size_t n) {
    // The smallest and largest byte (the bytes are all digits when both are),
    // and whether two nines occur: they make 99, which nothing beats. A lane
    // of `twice` is set when a nine shows in it a second time.
    const __m128i zeroChar = _mm_set1_epi8('0');
    const __m128i nineChar = _mm_set1_epi8('9');
    __m128i last = load16(p + n - 16);
    __m128i low = last;
    __m128i high = last;
    __m128i seen = _mm_setzero_si128();
    __m128i twice = _mm_setzero_si128();
    size_t b = 0;
    for (; b + 16 < n; b += 16) {
        __m128i v = load16(p + b);
        low = _mm_min_epu8(low, v);
        high = _mm_max_epu8(high, v);
        __m128i nine = _mm_cmpeq_epi8(v, nineChar);
        twice = _mm_or_si128(twice, _mm_and_si128(seen, nine));
        seen = _mm_or_si128(seen, nine);
    }
    // The last block overlaps the loop's last one by b - (n - 16) bytes.
    __m128i overlap = _mm_loadu_si128((const __m128i*)(CLEAR_LEADING + 16 - (b - (n - 16))));
    __m128i nine = _mm_andnot_si128(overlap, _mm_cmpeq_epi8(last, nineChar));
    twice = _mm_or_si128(twice, _mm_and_si128(seen, nine));
    orvek::uint32 seenMask = (orvek::uint32)_mm_movemask_epi8(_mm_or_si128(seen, nine));
    __m128i digits = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(low, zeroChar), low),
                                   _mm_cmpeq_epi8(_mm_min_epu8(high, nineChar), high));
    if (_mm_movemask_epi8(digits) != 0xFFFF) return foldDigitsBytes(scan, p, n);
    if (_mm_movemask_epi8(twice) || (seenMask & (seenMask - 1))) {
        scan->lead = 9;
        scan->best = 99;
        return n;
    }
    orvek::int32 top = (orvek::int32)largestByte(high) - '0';
    if (top <= scan->lead) {
        if (scan->lead * 10 + top > scan->best) scan->best = scan->lead * 10 + top;
        return n;
    }

    // The places of top, 64 at a time, up to the first group that has one.
    const __m128i target = _mm_set1_epi8((char)(top + '0'));
    orvek::uint64 places = 0;
    size_t group = 0;
    for (; group < n; group += 64) {
        places = placesOf(p, n, group, target) | (orvek::uint64)placesOf(p, n, group + 16, target) << 16 |
                 (orvek::uint64)placesOf(p, n, group + 32, target) << 32 |
                 (orvek::uint64)placesOf(p, n, group + 48, target) << 48;
        if (places) break;
    }
    if (!places) return foldDigitsBytes(scan, p, n);  // not reached: top is in the bytes
    size_t from = group + (size_t)__builtin_ctzll(places) + 1;
    // top only at the last place: the byte loop finds the lead before it.
    if (from == n) return foldDigitsBytes(scan, p, n);
    orvek::int32 second = top;
    if (!(places & (places - 1))) {
        // No second top in its group: the partner is the largest byte of [from, n).
        __m128i rest = load16(p + n - 16);
        if (n - from >= 16) {
            for (size_t at = from; at + 16 <= n; at += 16) rest = _mm_max_epu8(rest, load16(p + at));
        } else {
            size_t before = from - (n - 16);
            rest = _mm_andnot_si128(_mm_loadu_si128((const __m128i*)(CLEAR_LEADING + 16 - before)), rest);
        }
        second = (orvek::int32)largestByte(rest) - '0';
    }
    // top * 10 beats every pair with the old lead and the best so far.
    scan->lead = top;
    scan->best = top * 10 + second;
    return n;
}
#elif defined(__ARM_NEON)
#include <arm_neon.h>

// The SSE2 form's steps in NEON (Advanced SIMD is part of aarch64), which
// also has across-vector minimum, maximum and sum. Chosen over plain loops
// left to the compiler's vectoriser, which vectorises them at -O3 only and
// then ran at 55% of this speed on 100-digit lines and no faster on long ones
// (bench/micro/day3_kernels under emulation).
static inline uint8x16_t load16(const char* p) {
    return vld1q_u8((const uint8_t*)p);
}

// Four bits per byte of a comparison result: bits 4j to 4j + 3 are set when
// byte j is 0xFF.
static inline orvek::uint64 nibbleMask(uint8x16_t equal) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(equal), 4)), 0);
}

// The 16 bytes from CLEAR_LEADING + 16 - k are 0xFF in their first k lanes and
// 0 in the rest: a mask that clears the first k bytes of a block.
alignas(16) static const unsigned char CLEAR_LEADING[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// foldDigits over n >= 16 bytes in 16-byte blocks, as the SSE2 form: two
// nines settle it at 99; otherwise top, the largest byte, at its leftmost
// place (not the last) becomes the lead when it is above the old one,
// partnered by the largest byte after that place. Blocks stay inside the
// bytes, the last one ending at their end.
static size_t foldDigitsBlocks(JoltageScan* scan, const char* p, size_t n) {
    // The smallest and largest byte, and whether two nines occur (99, which
    // nothing beats): a lane of `twice` is set when a nine shows in it again.
    const uint8x16_t nineChar = vdupq_n_u8('9');
    uint8x16_t last = load16(p + n - 16);
    uint8x16_t low = last;
    uint8x16_t high = last;
    uint8x16_t seen = vdupq_n_u8(0);
    uint8x16_t twice = seen;
    size_t b = 0;
    for (; b + 16 < n; b += 16) {
        uint8x16_t v = load16(p + b);
        low = vminq_u8(low, v);
        high = vmaxq_u8(high, v);
        uint8x16_t nine = vceqq_u8(v, nineChar);
        twice = vorrq_u8(twice, vandq_u8(seen, nine));
        seen = vorrq_u8(seen, nine);
    }
    // The last block overlaps the loop's last one by b - (n - 16) bytes.
    uint8x16_t nine = vbicq_u8(vceqq_u8(last, nineChar), vld1q_u8(CLEAR_LEADING + 16 - (b - (n - 16))));
    twice = vorrq_u8(twice, vandq_u8(seen, nine));
    seen = vorrq_u8(seen, nine);
    orvek::uint32 topByte = vmaxvq_u8(high);
    if (vminvq_u8(low) < '0' || topByte > '9') return foldDigitsBytes(scan, p, n);
    if (vmaxvq_u8(twice) || vaddvq_u8(vshrq_n_u8(seen, 7)) > 1) {
        scan->lead = 9;
        scan->best = 99;
        return n;
    }
    orvek::int32 top = (orvek::int32)topByte - '0';
    if (top <= scan->lead) {
        if (scan->lead * 10 + top > scan->best) scan->best = scan->lead * 10 + top;
        return n;
    }

    // The first block holding top, and top's places in it.
    const uint8x16_t target = vdupq_n_u8((uint8_t)topByte);
    size_t block = 0;
    orvek::uint64 places = 0;
    for (; block + 16 < n; block += 16) {
        places = nibbleMask(vceqq_u8(load16(p + block), target));
        if (places) break;
    }
    if (!places) {
        // Only the last block is left: the one ending at the end, less the
        // bytes the blocks before it covered.
        places = nibbleMask(vceqq_u8(load16(p + n - 16), target)) >> (4 * (block - (n - 16)));
    }
    size_t first = (size_t)__builtin_ctzll(places) / 4;
    size_t from = block + first + 1;
    // top only at the last place: the byte loop finds the lead before it.
    if (from >= n) return foldDigitsBytes(scan, p, n);
    orvek::int32 second = top;
    if (!(places & ~((orvek::uint64)0xF << (4 * first)))) {
        // No second top in its block: the partner is the largest byte of [from, n).
        uint8x16_t rest = load16(p + n - 16);
        if (n - from >= 16) {
            for (size_t at = from; at + 16 <= n; at += 16) rest = vmaxq_u8(rest, load16(p + at));
        } else {
            size_t before = from - (n - 16);
            rest = vbicq_u8(rest, vld1q_u8(CLEAR_LEADING + 16 - before));
        }
        second = (orvek::int32)vmaxvq_u8(rest) - '0';
    }
    // top * 10 beats every pair with the old lead and the best so far.
    scan->lead = top;
    scan->best = top * 10 + second;
    return n;
}
#endif

size_t foldDigits(JoltageScan* scan, const char* bytes, size_t length) {
#if defined(__SSE2__) || defined(__ARM_NEON)
    if (length > 16) return foldDigitsBlocks(scan, bytes, length);
#endif
    return foldDigitsBytes(scan, bytes, length);
}

orvek::int32 lineJoltage(orvek::string line, size_t* badIndex) {
    JoltageScan scan = {0, 0};
    size_t at = foldDigits(&scan, line.str, line.length);
    if (at < line.length) {
        *badIndex = at;
        return -1;
    }
    return scan.best;
}

JoltageCounter joltageCounterStart() {
    JoltageCounter counter = {};
    counter.total.valid = true;
    counter.line = 1;
    counter.kernel = JoltageKernel_widest;
    return counter;
}

// Stops the counter at the bad byte `bad` in column `column` of the current line.
static bool badByteAt(JoltageCounter* counter, size_t column, orvek::byte bad) {
    counter->total.valid = false;
    counter->total.line = counter->line;
    counter->total.column = column;
    counter->total.badByte = bad;
    counter->done = true;
    return false;
}

typedef size_t FoldFunction(JoltageScan* scan, const char* bytes, size_t length);

// joltageAddPiece with the line's digits folded by `fold`.
static bool addPieceWith(JoltageCounter* counter, orvek::string text, bool lineEnds, FoldFunction* fold) {
    if (counter->done) return false;
    if (counter->heldReturn) {
        // A "\r" ended the last piece: a line ending only if the line ends now.
        counter->heldReturn = false;
        if (!lineEnds || text.length) return badByteAt(counter, counter->column + 1, '\r');
    }
    size_t length = text.length;
    if (length && text.str[length - 1] == '\r') {
        length--;
        counter->heldReturn = !lineEnds;
    }
    size_t at = fold(&counter->scan, text.str, length);
    if (at < length) return badByteAt(counter, counter->column + at + 1, text.str[at]);
    counter->column += length;
    if (!lineEnds) return true;
    if (counter->column == 0) {
        counter->done = true;  // the first empty line: nothing after it counts
        return false;
    }
    counter->total.total += counter->scan.best;
    counter->line++;
    counter->scan = JoltageScan{0, 0};
    counter->column = 0;
    return true;
}

bool joltageAddPiece(JoltageCounter* counter, orvek::string text, bool lineEnds) {
    return addPieceWith(counter, text, lineEnds, foldDigits);
}

// ---------------------------------------------------------------------------
// Text: many lines at a time

// The byte loop over text: each line, or the text's unfinished last one, as
// a piece folded a byte at a time. What the window kernels are checked against.
static bool addTextBytes(JoltageCounter* counter, const char* text, size_t length) {
    if (counter->done) return false;
    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] != '\n') continue;
        if (!addPieceWith(counter, orvek::string{(char*)text + start, i - start}, true, foldDigitsBytes)) return false;
        start = i + 1;
    }
    return start == length ||
           addPieceWith(counter, orvek::string{(char*)text + start, length - start}, false, foldDigitsBytes);
}

// Bit j of each mask stands for byte j of a 64-byte window.
struct WindowMasks {
    orvek::uint64 newline;
    orvek::uint64 nine;
    orvek::uint64 bad;  // neither a digit nor a newline
};

// How many nines the current line had so far, as far as its joltage cares
// (0, 1, or 2 for two or more), from its exact scan: the lead is the largest
// digit, and 99 takes two nines.
static inline orvek::int32 ninesIn(JoltageScan scan) {
    return scan.best == 99 ? 2 : scan.lead == 9 ? 1 : 0;
}

// The current line from `lineStart` (its bytes before that already in the
// counter) by the piece step, which knows "\r\n" and reports a bad byte
// exactly: up to its newline when the text holds one. Returns where the next
// line starts, or `length` when the text ends inside this line.
static size_t addLineExactly(JoltageCounter* counter, const char* text, size_t length, size_t lineStart) {
    const char* newline = (const char*)memchr(text + lineStart, '\n', length - lineStart);
    size_t end = newline ? (size_t)(newline - text) : length;
    addPieceWith(counter, orvek::string{(char*)text + lineStart, end - lineStart}, newline != nullptr, foldDigits);
    return newline ? end + 1 : length;
}

// One pass over 64-byte windows, `Masks` giving each window's newline, nine
// and bad-byte masks. A line is taken from the newline mask and is worth 99
// when it holds two nines and no bad byte, the usual case on long lines of
// random digits; only a line with fewer nines is folded (from bytes in the
// cache: the window just passed over them), and a line with a bad byte, a
// "\r" included, goes to the piece step. A line that runs past the text's
// end is left in the counter's scan, exact, for the next text.
template <WindowMasks Masks(const char*)>
static inline bool addTextWindows(JoltageCounter* counter, const char* text, size_t length) {
    if (counter->done) return false;
    size_t lineStart = 0;  // the current line's bytes before this are in the counter
    if (counter->heldReturn) {
        lineStart = addLineExactly(counter, text, length, 0);
        if (counter->done) return false;
    }
    // The counter's fields in locals, which the compiler keeps in registers,
    // written back where the loop leaves or hands a line to the piece step.
    orvek::int64 total = counter->total.total;
    size_t lines = counter->line;
    JoltageScan scan = counter->scan;
    size_t column = counter->column;  // the line's bytes before lineStart
    orvek::int32 nines = ninesIn(scan);
    size_t at = lineStart;
    while (at < length) {
        WindowMasks m;
        if (length - at >= 64) {
            m = Masks(text + at);
        } else {
            // The text's last bytes, padded with zeros: digits, which change
            // no line's joltage and are never looked at.
            char tail[64];
            memset(tail, '0', sizeof tail);
            memcpy(tail, text + at, length - at);
            m = Masks(tail);
        }
        size_t next = at + 64;
        for (;;) {
            orvek::uint64 lowest = m.newline & (0 - m.newline);
            orvek::uint64 line = lowest ? lowest - 1 : ~(orvek::uint64)0;  // the current line's part of the window
            if (m.bad & line) {
                counter->total.total = total;
                counter->line = lines;
                counter->scan = scan;
                counter->column = column;
                next = addLineExactly(counter, text, length, lineStart);
                if (counter->done) return false;
                total = counter->total.total;
                lines = counter->line;
                scan = counter->scan;
                column = counter->column;
                lineStart = next;
                nines = ninesIn(scan);
                break;
            }
            orvek::uint64 nine = m.nine & line;
            nines += (nine != 0) + ((nine & (nine - 1)) != 0);
            if (!lowest) break;
            size_t end = at + (size_t)__builtin_ctzll(m.newline);
            if (column + end == lineStart) {
                // The first empty line: nothing after it counts.
                counter->total.total = total;
                counter->line = lines;
                counter->scan = scan;
                counter->column = 0;
                counter->done = true;
                return false;
            }
            if (nines < 2) {
                foldDigits(&scan, text + lineStart, end - lineStart);
                total += scan.best;
            } else {
                total += 99;
            }
            lines++;
            scan = JoltageScan{0, 0};
            column = 0;
            nines = 0;
            lineStart = end + 1;
            orvek::uint64 after = ~(lowest * 2 - 1);  // 0 when the newline is the window's last byte
            m.newline &= after;
            m.nine &= after;
            m.bad &= after;
        }
        at = next;
    }
    if (lineStart < length) {
        if (nines < 2) {
            foldDigits(&scan, text + lineStart, length - lineStart);
        } else {
            scan = JoltageScan{9, 99};
        }
    }
    counter->total.total = total;
    counter->line = lines;
    counter->scan = scan;
    counter->column = column + (length - lineStart);
    return true;
}

// The window kernels, each compiled for its instruction set whatever the
// build's own (the dispatch runs them only where the processor has it), with
// the windows' steps inlined into it.
#if defined(__x86_64__)
#include <immintrin.h>

#define ORVEK_KERNEL(isa) __attribute__((target(isa), flatten))

static inline WindowMasks masksSse2(const char* p) {
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i nine = _mm_set1_epi8('9');
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nineValue = _mm_set1_epi8(9);
    WindowMasks m = {0, 0, 0};
    for (int k = 0; k < 4; k++) {
        __m128i v = _mm_loadu_si128((const __m128i*)(p + 16 * k));
        // A digit's value is at most 9 as an unsigned byte.
        __m128i value = _mm_sub_epi8(v, zero);
        __m128i digit = _mm_cmpeq_epi8(_mm_max_epu8(value, nineValue), nineValue);
        m.newline |= (orvek::uint64)(orvek::uint32)_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)) << (16 * k);
        m.nine |= (orvek::uint64)(orvek::uint32)_mm_movemask_epi8(_mm_cmpeq_epi8(v, nine)) << (16 * k);
        m.bad |= (orvek::uint64)(~(orvek::uint32)_mm_movemask_epi8(digit) & 0xFFFF) << (16 * k);
    }
    m.bad &= ~m.newline;
    return m;
}

__attribute__((target("avx2"))) static inline WindowMasks masksAvx2(const char* p) {
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i nine = _mm256_set1_epi8('9');
    const __m256i zero = _mm256_set1_epi8('0');
    const __m256i nineValue = _mm256_set1_epi8(9);
    WindowMasks m = {0, 0, 0};
    for (int k = 0; k < 2; k++) {
        __m256i v = _mm256_loadu_si256((const __m256i*)(p + 32 * k));
        __m256i value = _mm256_sub_epi8(v, zero);
        __m256i digit = _mm256_cmpeq_epi8(_mm256_max_epu8(value, nineValue), nineValue);
        m.newline |= (orvek::uint64)(orvek::uint32)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, newline)) << (32 * k);
        m.nine |= (orvek::uint64)(orvek::uint32)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, nine)) << (32 * k);
        m.bad |= (orvek::uint64)(~(orvek::uint32)_mm256_movemask_epi8(digit)) << (32 * k);
    }
    m.bad &= ~m.newline;
    return m;
}

__attribute__((target("avx512bw"))) static inline WindowMasks masksAvx512(const char* p) {
    __m512i v = _mm512_loadu_si512((const void*)p);
    orvek::uint64 newline = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
    orvek::uint64 nine = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('9'));
    orvek::uint64 bad = _mm512_cmpgt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
    return WindowMasks{newline, nine, bad & ~newline};
}

ORVEK_KERNEL("sse2") static bool addTextSse2(JoltageCounter* counter, const char* text, size_t length) {
    return addTextWindows<masksSse2>(counter, text, length);
}
ORVEK_KERNEL("avx2") static bool addTextAvx2(JoltageCounter* counter, const char* text, size_t length) {
    return addTextWindows<masksAvx2>(counter, text, length);
}
ORVEK_KERNEL("avx512bw") static bool addTextAvx512(JoltageCounter* counter, const char* text, size_t length) {
    return addTextWindows<masksAvx512>(counter, text, length);
}
#elif defined(__ARM_NEON)
// Advanced SIMD is part of aarch64. A comparison's 0xFF lanes become mask
// bits by keeping one bit per lane, each lane its own, and adding lanes
// pairwise until 64 lanes fill 8 bytes.
static inline orvek::uint64 neonMask(uint8x16_t c0, uint8x16_t c1, uint8x16_t c2, uint8x16_t c3) {
    const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    uint8x16_t s01 = vpaddq_u8(vandq_u8(c0, bits), vandq_u8(c1, bits));
    uint8x16_t s23 = vpaddq_u8(vandq_u8(c2, bits), vandq_u8(c3, bits));
    uint8x16_t s = vpaddq_u8(s01, s23);
    s = vpaddq_u8(s, s);
    return vgetq_lane_u64(vreinterpretq_u64_u8(s), 0);
}

static inline WindowMasks masksNeon(const char* p) {
    uint8x16_t v[4], nl[4], nine[4], bad[4];
    for (int k = 0; k < 4; k++) {
        v[k] = vld1q_u8((const uint8_t*)p + 16 * k);
        nl[k] = vceqq_u8(v[k], vdupq_n_u8('\n'));
        nine[k] = vceqq_u8(v[k], vdupq_n_u8('9'));
        bad[k] = vcgtq_u8(vsubq_u8(v[k], vdupq_n_u8('0')), vdupq_n_u8(9));
    }
    orvek::uint64 newline = neonMask(nl[0], nl[1], nl[2], nl[3]);
    return WindowMasks{newline, neonMask(nine[0], nine[1], nine[2], nine[3]),
                       neonMask(bad[0], bad[1], bad[2], bad[3]) & ~newline};
}

__attribute__((flatten)) static bool addTextNeon(JoltageCounter* counter, const char* text, size_t length) {
    return addTextWindows<masksNeon>(counter, text, length);
}
#endif

typedef bool TextKernel(JoltageCounter* counter, const char* text, size_t length);

// Indexed by JoltageKernel; null where this build has no such kernel.
static TextKernel* const TEXT_KERNELS[JoltageKernel_count] = {
    addTextBytes,
#if defined(__x86_64__)
    addTextSse2,  addTextAvx2, addTextAvx512, nullptr,
#elif defined(__ARM_NEON)
    nullptr,      nullptr, nullptr, addTextNeon,
#else
    nullptr,      nullptr, nullptr, nullptr,
#endif
};

// The base kernel of the architecture, which needs no question asked.
#if defined(__x86_64__)
static const JoltageKernel BASE_KERNEL = JoltageKernel_sse2;
#elif defined(__ARM_NEON)
static const JoltageKernel BASE_KERNEL = JoltageKernel_neon;
#else
static const JoltageKernel BASE_KERNEL = JoltageKernel_bytes;
#endif

#if defined(__x86_64__)
#include <cpuid.h>

// The widest x86-64 kernel the processor and the system run: AVX2 and
// AVX-512BW also need the system to save their registers (XCR0). The answer
// is kept: cpuid traps to the hypervisor in a virtual machine (6 us a call
// on the one the benches ran on), so it is asked three times per process at
// most, and only once a long text comes (JoltageKernel_widest).
static JoltageKernel askProcessor() {
    static JoltageKernel known = JoltageKernel_count;  // not asked yet
    JoltageKernel kernel = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (kernel != JoltageKernel_count) return kernel;
    kernel = JoltageKernel_sse2;
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE) && (c & bit_AVX)) {
        orvek::uint32 low, high;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        orvek::uint64 saved = (orvek::uint64)high << 32 | low;
        __cpuid_count(7, 0, a, b, c, d);
        if ((saved & 0x6) == 0x6 && (b & bit_AVX2)) kernel = JoltageKernel_avx2;
        if ((saved & 0xE6) == 0xE6 && (b & bit_AVX512BW)) kernel = JoltageKernel_avx512bw;
    }
    __atomic_store_n(&known, kernel, __ATOMIC_RELAXED);
    return kernel;
}
#endif

bool joltageKernelRuns(JoltageKernel kernel) {
    if ((orvek::uint32)kernel >= (orvek::uint32)JoltageKernel_count || !TEXT_KERNELS[kernel]) return false;
#if defined(__x86_64__)
    if (kernel == JoltageKernel_avx2) return askProcessor() >= JoltageKernel_avx2;
    if (kernel == JoltageKernel_avx512bw) return askProcessor() == JoltageKernel_avx512bw;
#endif
    return true;
}

JoltageKernel joltageWidestKernel() {
#if defined(__x86_64__)
    return askProcessor();
#else
    return BASE_KERNEL;
#endif
}

const char* joltageKernelName(JoltageKernel kernel) {
    static const char* const names[JoltageKernel_count] = {"bytes", "sse2", "avx2", "avx512bw", "neon"};
    if (kernel == JoltageKernel_widest) return "widest";
    return (orvek::uint32)kernel < (orvek::uint32)JoltageKernel_count ? names[kernel] : "none";
}

// A text this long settles JoltageKernel_widest; shorter ones, all a small
// input has, take the base kernel without asking the processor.
static const size_t WIDEST_FROM_BYTES = 64 * 1024;

bool joltageAddText(JoltageCounter* counter, orvek::string text) {
    JoltageKernel chosen = counter->kernel;
    if (chosen == JoltageKernel_widest) {
        chosen = text.length >= WIDEST_FROM_BYTES ? joltageWidestKernel() : BASE_KERNEL;
        if (text.length >= WIDEST_FROM_BYTES) counter->kernel = chosen;
    }
    TextKernel* kernel = (orvek::uint32)chosen < (orvek::uint32)JoltageKernel_count ? TEXT_KERNELS[chosen] : nullptr;
    return (kernel ? kernel : addTextBytes)(counter, text.str, text.length);
}

void joltageEndText(JoltageCounter* counter) {
    // Only an unfinished line ends here: after a newline there is no empty
    // line, so a counter over part of an input can go on with the rest.
    if (counter->column || counter->heldReturn) addPieceWith(counter, orvek::STR(""), true, foldDigits);
}

JoltageTotal totalJoltage(orvek::StringList lines) {
    JoltageCounter counter = joltageCounterStart();
    for (size_t n = 0; n < lines.length && joltageAddPiece(&counter, lines.data[n], true); n++) {}
    return counter.total;
}

// ---------------------------------------------------------------------------
// A file, on one thread or in ranges on the machine's cores

static const orvek::string INPUT_PATH = orvek::STR("./day3-input");
// The longest line that comes whole; longer ones come in pieces. The buffer
// is reused for every read, so it stays in the cache the reads go through.
static const size_t LINE_LIMIT = 128 * 1024;

// The lines of one reader into `counter`, to the reader's end: 0, or the
// errno of a failed read. Stops early when the counter is done, or when
// `stop` (may be null) says that what is left no longer counts.
static orvek::int32 countReader(JoltageCounter* counter, orvek::LineReader* reader, bool (*stop)(void*),
                                void* stopContext) {
    orvek::LinePiece piece;
    do {
        piece = orvek::os_readLines(reader);
    } while (piece.valid && joltageAddText(counter, piece.text) && !(stop && stop(stopContext)));
    if (piece.valid) return 0;
    if (!piece.error) joltageEndText(counter);
    return piece.error;
}

// The lines that start in one range of the file.
struct RangeCount {
    JoltageCounter counter;
    orvek::int32 error;  // errno of a failed open or read; 0
};

struct RangeJob {
    orvek::string path;
    orvek::uint64 rangeBytes;
    orvek::uint64 ranges;
    RangeCount* counts;
    // The lowest range that stopped the count (an empty line, a bad byte, a
    // failure), atomic: it only goes down, so every range below it was
    // counted whole, and nothing above it is needed.
    orvek::uint64 firstStop;
};

static void noteStop(RangeJob* job, orvek::uint64 range) {
    orvek::uint64 seen = __atomic_load_n(&job->firstStop, __ATOMIC_RELAXED);
    while (range < seen &&
           !__atomic_compare_exchange_n(&job->firstStop, &seen, range, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {}
}

// A range being counted, and whether one before it has stopped the count.
struct RangeWatch {
    RangeJob* job;
    orvek::uint64 range;
};

static bool rangeNoLongerCounts(void* context) {
    RangeWatch* watch = (RangeWatch*)context;
    return __atomic_load_n(&watch->job->firstStop, __ATOMIC_RELAXED) < watch->range;
}

// The pool's job: ranges [first, end), each through a range reader in the
// worker's scratch arena.
static void countRanges(void* context, orvek::uint64 first, orvek::uint64 end, orvek::uint32 worker) {
    (void)worker;
    RangeJob* job = (RangeJob*)context;
    for (orvek::uint64 r = first; r < end; r++) {
        RangeWatch watch = {job, r};
        if (rangeNoLongerCounts(&watch)) continue;
        RangeCount* count = &job->counts[r];
        count->counter = joltageCounterStart();
        orvek::uint64 from = r * job->rangeBytes;
        orvek::uint64 to = r + 1 == job->ranges ? UINT64_MAX : from + job->rangeBytes;
        orvek::Scratch scratch = orvek::scratchStart(nullptr, 0);
        orvek::LineReader reader = {};
        if (scratch.arena) reader = orvek::os_openLineReaderRange(scratch.arena, job->path, LINE_LIMIT, from, to);
        if (!scratch.arena) {
            count->error = ENOMEM;
        } else if (!reader.valid) {
            count->error = reader.error;
        } else {
            count->error = countReader(&count->counter, &reader, rangeNoLongerCounts, &watch);
            orvek::os_closeLineReader(&reader);
        }
        orvek::scratchEnd(scratch);
        if (count->counter.done || count->error) noteStop(job, r);
    }
}

// The ranges on a pool of `workers` workers, this thread among them, one
// range at a time in order to whichever is free; on this thread alone when
// no pool can be started. Every count is in once this returns.
static void countOnWorkers(orvek::Arena* arena, RangeJob* job, orvek::uint32 workers) {
    orvek::OS_Pool* pool = orvek::os_startPool(arena, workers);
    if (!pool) {
        countRanges(job, 0, job->ranges, 0);
        return;
    }
    orvek::os_parallelFor(pool, job->ranges, 1, countRanges, job);
    orvek::os_stopPool(pool);
}

// The ranges' counts added in order, as one counter over the whole file
// would have found them: up to the first range that stopped.
static JoltageFileCount addRanges(const RangeCount* counts, orvek::uint64 ranges) {
    JoltageFileCount result = {joltageCounterStart().total, 0};
    size_t linesBefore = 0;
    for (orvek::uint64 r = 0; r < ranges; r++) {
        const JoltageCounter* counter = &counts[r].counter;
        result.total.total += counter->total.total;
        if (!counter->total.valid) {
            result.total.valid = false;
            result.total.line = linesBefore + counter->total.line;
            result.total.column = counter->total.column;
            result.total.badByte = counter->total.badByte;
            break;
        }
        if (counts[r].error) {
            result.error = counts[r].error;
            break;
        }
        if (counter->done) break;
        linesBefore += counter->line - 1;
    }
    return result;
}

JoltageFileCount joltageCountFile(orvek::Arena* arena, orvek::string path, orvek::uint32 workers,
                                  orvek::uint64 parallelFrom, orvek::uint64 rangeBytes) {
    JoltageFileCount result = {joltageCounterStart().total, 0};
    orvek::OS_FileStatus status = workers > 1 ? orvek::os_fileStatusByName(path) : orvek::OS_FileStatus{};
    if (workers > 1 && status.valid && status.kind == orvek::OS_FileKind_Regular && status.size >= parallelFrom &&
        status.size > 0) {
        if (rangeBytes == 0) rangeBytes = 1;
        orvek::uint64 ranges = (status.size + rangeBytes - 1) / rangeBytes;
        size_t before = arena->head;
        // Each count is set when its range is taken, and only the counts up
        // to the first stop are read: the records past it are never touched,
        // and cost address space alone.
        RangeCount* counts = ORVEK_PUSH_ARRAY(arena, RangeCount, ranges);
        if (counts) {
            RangeJob job = {path, rangeBytes, ranges, counts, UINT64_MAX};
            countOnWorkers(arena, &job, workers);
            result = addRanges(counts, ranges);
            orvek::arenaFreeFrom(arena, before);
            return result;
        }
    }

    orvek::LineReader reader = orvek::os_openLineReader(arena, path, LINE_LIMIT);
    if (!reader.valid) {
        result.error = reader.error;
        return result;
    }
    JoltageCounter counter = joltageCounterStart();
    result.error = countReader(&counter, &reader, nullptr, nullptr);
    orvek::os_closeLineReader(&reader);
    result.total = counter.total;
    return result;
}

// The solver's own settings. At most 8 workers: past them the copies out of
// the page cache stop getting faster (bench/read_limits.c). One thread below
// PARALLEL_FROM_BYTES: on a cached file 8 threads took 0.97-1.05x one
// thread's time at 8 MB and 0.63-0.70x at 16 MB (whole processes, 11
// rounds, on the shared machine the benches ran on).
#ifdef DAY3_ONE_THREAD
static const orvek::uint32 MAX_WORKERS = 1;  // the bench-only build of one thread
#else
static const orvek::uint32 MAX_WORKERS = 8;
#endif
static const orvek::uint64 PARALLEL_FROM_BYTES = 16ull << 20;
static const orvek::uint64 RANGE_BYTES = 16ull << 20;
static const orvek::uint64 MIN_RANGE_BYTES = 1ull << 20;
static const orvek::uint64 MAX_RANGES = 1 << 16;

// The processors this process may run on, as nproc counts them.
static orvek::uint32 solverWorkers() {
    cpu_set_t set;
    orvek::uint32 processors = sched_getaffinity(0, sizeof set, &set) == 0 ? (orvek::uint32)CPU_COUNT(&set) : 1;
    return processors < MAX_WORKERS ? processors : MAX_WORKERS;
}

// Four ranges a worker, of MIN_RANGE_BYTES to RANGE_BYTES, so that workers
// that finish early find more; larger ones when the file would need more
// than MAX_RANGES (each range's count is a record in the arena). Small ranges
// also bound what a worker reads in vain once an earlier range has stopped
// the count: a range reader looks for its first line to its range's end.
static orvek::uint64 solverRangeBytes(orvek::string path, orvek::uint32 workers) {
    orvek::OS_FileStatus status = orvek::os_fileStatusByName(path);
    orvek::uint64 size = status.valid ? status.size : 0;
    orvek::uint64 bytes = size / (4 * (orvek::uint64)workers);
    if (bytes < MIN_RANGE_BYTES) bytes = MIN_RANGE_BYTES;
    if (bytes > RANGE_BYTES) bytes = RANGE_BYTES;
    orvek::uint64 fewest = (size + MAX_RANGES - 1) / MAX_RANGES;
    return bytes > fewest ? bytes : fewest;
}

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    (void)args;
    orvek::string path = INPUT_PATH;
    orvek::uint32 workers = solverWorkers();
    JoltageFileCount count =
        joltageCountFile(arena, path, workers, PARALLEL_FROM_BYTES, workers > 1 ? solverRangeBytes(path, workers) : 0);
    JoltageTotal total = count.total;
    if (!total.valid) {
        orvek::printlnTo(orvek::StdStream_stderr, "day3: %S:%zu:%zu: byte 0x%02x is not a digit", path, total.line,
                         total.column, (unsigned)(unsigned char)total.badByte);
        return 1;
    }
    if (count.error) {
        orvek::printlnTo(orvek::StdStream_stderr, "day3: cannot read %S: %s", path, strerror(count.error));
        return 1;
    }

    // The total is the program's whole result: losing it (a full disk, a
    // closed descriptor) is a failure, not a success with nothing shown.
    orvek::Scratch scratch = orvek::scratchStart(&arena, 1);
    orvek::string line = orvek::strPrintf(scratch.arena, "%lld\n", (long long)total.total);
    bool written = line.length && orvek::os_writeConsole(orvek::StdStream_stdout, line);
    orvek::int32 error = line.length ? errno : ENOMEM;
    orvek::scratchEnd(scratch);
    if (!written) {
        orvek::printlnTo(orvek::StdStream_stderr, "day3: cannot write the total: %s", strerror(error));
        return 1;
    }
    return 0;
}
