// day3: reads ./day3-input line by line, prints the sum of the lines' joltages.
#include "day3.h"

#include <errno.h>
#include <string.h>

#include "orveklib/os.h"

// The byte at a time: short runs, a block kernel's odd cases, and the first
// byte that is not a digit.
size_t foldDigitsBytes(JoltageScan* scan, const char* bytes, size_t length) {
    int32 lead = scan->lead;
    int32 best = scan->best;
    size_t i = 0;
    for (; i < length; i++) {
        int32 digit = (int32)(unsigned char)bytes[i] - '0';
        if ((uint32)digit > 9) break;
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

// Bit j is set when byte b + j of the n bytes (n >= 16) equals `target`;
// places past the end are 0.
static inline uint32 placesOf(const char* p, size_t n, size_t b, __m128i target) {
    if (b + 16 <= n) return (uint32)_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + b), target));
    if (b >= n) return 0;
    return (uint32)_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + n - 16), target)) >> (b - (n - 16));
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
    uint32 seenMask = (uint32)_mm_movemask_epi8(_mm_or_si128(seen, nine));
    __m128i digits = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(low, zeroChar), low),
                                   _mm_cmpeq_epi8(_mm_min_epu8(high, nineChar), high));
    if (_mm_movemask_epi8(digits) != 0xFFFF) return foldDigitsBytes(scan, p, n);
    if (_mm_movemask_epi8(twice) || (seenMask & (seenMask - 1))) {
        scan->lead = 9;
        scan->best = 99;
        return n;
    }
    int32 top = (int32)largestByte(high) - '0';
    if (top <= scan->lead) {
        if (scan->lead * 10 + top > scan->best) scan->best = scan->lead * 10 + top;
        return n;
    }

    // The places of top, 64 at a time, up to the first group that has one.
    const __m128i target = _mm_set1_epi8((char)(top + '0'));
    uint64 places = 0;
    size_t group = 0;
    for (; group < n; group += 64) {
        places = placesOf(p, n, group, target) | (uint64)placesOf(p, n, group + 16, target) << 16 |
                 (uint64)placesOf(p, n, group + 32, target) << 32 | (uint64)placesOf(p, n, group + 48, target) << 48;
        if (places) break;
    }
    if (!places) return foldDigitsBytes(scan, p, n);  // not reached: top is in the bytes
    size_t from = group + (size_t)__builtin_ctzll(places) + 1;
    // top only at the last place: the byte loop finds the lead before it.
    if (from == n) return foldDigitsBytes(scan, p, n);
    int32 second = top;
    if (!(places & (places - 1))) {
        // No second top in its group: the partner is the largest byte of [from, n).
        __m128i rest = load16(p + n - 16);
        if (n - from >= 16) {
            for (size_t b = from; b + 16 <= n; b += 16) rest = _mm_max_epu8(rest, load16(p + b));
        } else {
            size_t before = from - (n - 16);
            rest = _mm_andnot_si128(_mm_loadu_si128((const __m128i*)(CLEAR_LEADING + 16 - before)), rest);
        }
        second = (int32)largestByte(rest) - '0';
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
// (bench/day3_kernels under emulation).
static inline uint8x16_t load16(const char* p) {
    return vld1q_u8((const uint8_t*)p);
}

// Four bits per byte of a comparison result: bits 4j to 4j + 3 are set when
// byte j is 0xFF.
static inline uint64 nibbleMask(uint8x16_t equal) {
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
    uint32 topByte = vmaxvq_u8(high);
    if (vminvq_u8(low) < '0' || topByte > '9') return foldDigitsBytes(scan, p, n);
    if (vmaxvq_u8(twice) || vaddvq_u8(vshrq_n_u8(seen, 7)) > 1) {
        scan->lead = 9;
        scan->best = 99;
        return n;
    }
    int32 top = (int32)topByte - '0';
    if (top <= scan->lead) {
        if (scan->lead * 10 + top > scan->best) scan->best = scan->lead * 10 + top;
        return n;
    }

    // The first block holding top, and top's places in it.
    const uint8x16_t target = vdupq_n_u8((uint8_t)topByte);
    size_t block = 0;
    uint64 places = 0;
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
    int32 second = top;
    if (!(places & ~((uint64)0xF << (4 * first)))) {
        // No second top in its block: the partner is the largest byte of [from, n).
        uint8x16_t rest = load16(p + n - 16);
        if (n - from >= 16) {
            for (size_t b = from; b + 16 <= n; b += 16) rest = vmaxq_u8(rest, load16(p + b));
        } else {
            size_t before = from - (n - 16);
            rest = vbicq_u8(rest, vld1q_u8(CLEAR_LEADING + 16 - before));
        }
        second = (int32)vmaxvq_u8(rest) - '0';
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

int32 lineJoltage(string line, size_t* badIndex) {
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
    return counter;
}

// Stops the counter at the bad byte `bad` in column `column` of the current line.
static bool badByteAt(JoltageCounter* counter, size_t column, byte bad) {
    counter->total.valid = false;
    counter->total.line = counter->line;
    counter->total.column = column;
    counter->total.badByte = bad;
    counter->done = true;
    return false;
}

bool joltageAddPiece(JoltageCounter* counter, string text, bool lineEnds) {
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
    size_t at = foldDigits(&counter->scan, text.str, length);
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

JoltageTotal totalJoltage(StringList lines) {
    JoltageCounter counter = joltageCounterStart();
    for (size_t n = 0; n < lines.length && joltageAddPiece(&counter, lines.data[n], true); n++) {
    }
    return counter.total;
}

static const string INPUT_PATH = STR("./day3-input");
// The longest line that comes whole; longer ones come in pieces. The buffer
// is reused for every read, so it stays in the cache the reads go through.
static const size_t LINE_LIMIT = 128 * 1024;

int orvek_entry(Arena* arena, StringList args) {
    (void)args;
    string path = INPUT_PATH;

    LineReader reader = os_openLineReader(arena, path, LINE_LIMIT);
    if (!reader.valid) {
        printlnTo(StdStream_stderr, "day3: cannot read %S: %s", path, strerror(reader.error));
        return 1;
    }
    JoltageCounter counter = joltageCounterStart();
    LinePiece piece;
    do {
        piece = os_readLine(&reader);
    } while (piece.valid && joltageAddPiece(&counter, piece.text, piece.lineEnds));
    os_closeLineReader(&reader);

    JoltageTotal total = counter.total;
    if (!total.valid) {
        printlnTo(StdStream_stderr, "day3: %S:%zu:%zu: byte 0x%02x is not a digit", path, total.line, total.column,
                  (unsigned)(unsigned char)total.badByte);
        return 1;
    }
    if (!piece.valid && piece.error) {
        printlnTo(StdStream_stderr, "day3: cannot read %S: %s", path, strerror(piece.error));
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
        printlnTo(StdStream_stderr, "day3: cannot write the total: %s", strerror(error));
        return 1;
    }
    return 0;
}
