// Differential fuzzing of the solver's line processing: totalJoltage over the
// input split at "\n", the same lines fed in pieces, and the input as texts
// cut anywhere through each window kernel, on arbitrary bytes. A valid input
// must give the model's total; an invalid one the first non-digit byte's
// line, column and value.
//
// The model follows the puzzle's statement rather than the solver's one-pass
// scan: a line's joltage is the largest two-digit number d[i] * 10 + d[j] with
// i < j (all pairs for short lines, the best digit before each position for
// long ones), and a one-digit line is worth that digit. A carriage return
// ending a line is its CRLF line ending; processing stops at the first empty
// line, and nothing after it is looked at.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "day3/day3.h"
#include "fuzz_support.h"
#include "orveklib/core.h"

namespace {

struct Expected {
    bool valid;
    int64_t total;
    size_t line;
    size_t column;
    uint8_t badByte;
};

int64_t modelJoltage(const std::string& line) {
    if (line.size() == 1) return line[0] - '0';
    int64_t best = 0;
    if (line.size() <= 64) {
        for (size_t i = 0; i < line.size(); i++) {
            for (size_t j = i + 1; j < line.size(); j++) {
                int64_t value = (line[i] - '0') * 10 + (line[j] - '0');
                if (value > best) best = value;
            }
        }
        return best;
    }
    int64_t bestBefore = line[0] - '0';
    for (size_t j = 1; j < line.size(); j++) {
        int64_t value = bestBefore * 10 + (line[j] - '0');
        if (value > best) best = value;
        if (line[j] - '0' > bestBefore) bestBefore = line[j] - '0';
    }
    return best;
}

Expected model(const std::string& input) {
    Expected e = {true, 0, 0, 0, 0};
    size_t lineNumber = 0;
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(at, end - at);
        lineNumber++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] < '0' || line[i] > '9') {
                return Expected{false, 0, lineNumber, i + 1, (uint8_t)line[i]};
            }
        }
        e.total += modelJoltage(line);
        at = end + 1;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses raw bytes, or every byte mapped onto one of these
    // alphabets: short lines; long lines of digits; long lines where the
    // largest digit is rare (once, twice, at the end, far apart); long lines
    // with an occasional bad byte.
    static const char* const alphabets[] = {
        "0123456789\n\n\n\r9x",
        "0123456789012345678901234567890123456789012345678901234567890123\n",
        "00000000000000000000000000000000000000000000000000000000000000123456789\n",
        "01234567890123456789012345678901234567890123456789012345678\r\nx\xff",
    };
    ByteReader in = {data, size, 0};
    uint8_t mode = in.u8();
    std::string bytes = in.rest();
    if (mode & 1) {
        const char* alphabet = alphabets[(mode >> 2) & 3];
        size_t letters = strlen(alphabet);
        for (char& c : bytes) c = alphabet[(uint8_t)c % letters];
    }
    HeapString input(bytes, (mode & 2) != 0);

    Arena* arena = fuzzArena(0, FUZZ_ARENA_BYTES);
    StringList lines = strSplit(arena, STR("\n"), input.view());
    FUZZ_CHECK(lines.length > 0 || bytes.empty());
    JoltageTotal got = totalJoltage(lines);
    Expected want = model(bytes);

    // The same lines in pieces, as the line reader hands out a line longer
    // than its buffer: every piece but the last of a line `pieceSize` bytes,
    // the last one empty when the length is a multiple of it.
    size_t pieceSize = bytes.size() % 37;
    JoltageCounter counter = joltageCounterStart();
    for (size_t at = 0; at < bytes.size();) {
        size_t end = std::min(bytes.find('\n', at), bytes.size());
        size_t from = at;
        bool more = true;
        while (more && pieceSize && end - from >= pieceSize) {
            more = joltageAddPiece(&counter, string{input.view().str + from, pieceSize}, false);
            from += pieceSize;
        }
        if (!more || !joltageAddPiece(&counter, string{input.view().str + from, end - from}, true)) break;
        at = end + 1;
    }

    // The input as texts of many lines for every kernel this processor runs,
    // cut every `textSize` bytes (whole when 0), anywhere in a line.
    std::vector<JoltageTotal> results = {got, counter.total};
    size_t textSize = (bytes.size() / 3) % 131;
    for (int k = 0; k < JoltageKernel_count; k++) {
        if (!joltageKernelRuns((JoltageKernel)k)) continue;
        JoltageCounter texts = joltageCounterStart();
        texts.kernel = (JoltageKernel)k;
        for (size_t at = 0; at < bytes.size();) {
            size_t length = textSize ? std::min(textSize, bytes.size() - at) : bytes.size();
            if (!joltageAddText(&texts, string{input.view().str + at, length})) break;
            at += length;
        }
        joltageEndText(&texts);
        results.push_back(texts.total);
    }

    for (const JoltageTotal& result : results) {
        FUZZ_CHECK(result.valid == want.valid);
        if (want.valid) {
            FUZZ_CHECK(result.total == want.total);
        } else {
            FUZZ_CHECK(result.line == want.line);
            FUZZ_CHECK(result.column == want.column);
            FUZZ_CHECK((uint8_t)result.badByte == want.badByte);
        }
    }
    return 0;
}
