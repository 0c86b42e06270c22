// The joltage solver: lineJoltage and totalJoltage directly, then the built
// day3 program end to end in a temporary directory.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "day3/day3.h"
#include "orveklib/core.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// The largest 10 * d[i] + d[j] over i < j; a one-digit line is its digit.
int32 bruteForceJoltage(const std::string& line) {
    if (line.size() == 1) return line[0] - '0';
    int32 best = 0;
    for (size_t i = 0; i < line.size(); i++)
        for (size_t j = i + 1; j < line.size(); j++) best = std::max(best, (line[i] - '0') * 10 + (line[j] - '0'));
    return best;
}

// ---------------------------------------------------------------------------
// lineJoltage

TEST(LineJoltage, Table) {
    struct Case {
        const char* line;
        int32 expected;
    };
    const Case cases[] = {
        {"314", 34},
        {"818", 88},
        {"191", 91},
        {"111", 11},
        {"7", 7},
        {"11", 11},
        {"91", 91},
        {"19", 19},
        {"595", 95},
        {"883", 88},
        {"09", 9},
        {"00", 0},
        {"0", 0},
        {"99", 99},
        {"1234", 34},
        {"4321", 43},
        {"19999", 99},
        {"91111", 91},
        {"987654321111111", 98},
        // Longer than one 16-byte block: the maximum at the start, the end, and repeated.
        {"11111111111111111111111111111111111119", 19},
        {"91111111111111111111111111111111111111", 91},
        {"12121212121212121212121212121212128212121", 82},
        {"55555555555555555555555555555555555555555555555555", 55},
        {"000000000000000000000000000000000000000000000000009", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        size_t bad = 12345;
        EXPECT_EQ(lineJoltage(view(c.line), &bad), c.expected);
        EXPECT_EQ(bruteForceJoltage(c.line), c.expected);
    }
}

TEST(LineJoltage, FirstNonDigitByteIsReported) {
    struct Case {
        std::string line;
        size_t index;
    };
    const Case cases[] = {
        {"1a3", 1},
        {"12\r", 2},  // a bare line: the CRLF rule belongs to totalJoltage
        {" 12", 0},
        {"12/", 2},  // the byte just below '0'
        {"12:", 2},  // the byte just above '9'
        {"\xff"
         "9",
         0},
        {std::string("1\0"
                     "2",
                     3),
         1},
        {"1111111111111111111111111111111111x1111y", 34},
        {"x111111111111111111111111111111111111111", 0},
        {"11111111111111111111111111111111111111-", 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        size_t bad = 12345;
        EXPECT_EQ(lineJoltage(view(c.line), &bad), -1);
        EXPECT_EQ(bad, c.index);
    }
}

TEST(LineJoltage, AgreesWithBruteForceOnRandomLines) {
    std::mt19937 rng(2025);
    for (int round = 0; round < 20000; round++) {
        size_t length = 1 + rng() % 80;
        // Few distinct digits make ties and repeated maxima common.
        int spread = 1 + (int)(rng() % 10);
        std::string line(length, '0');
        for (char& ch : line) ch = (char)('0' + 9 - (int)(rng() % spread));
        SCOPED_TRACE(line);
        size_t bad = 0;
        ASSERT_EQ(lineJoltage(view(line), &bad), bruteForceJoltage(line));

        // One non-digit byte anywhere, of any value.
        size_t at = rng() % length;
        char wrong;
        do wrong = (char)(rng() % 256);
        while (wrong >= '0' && wrong <= '9');
        line[at] = wrong;
        ASSERT_EQ(lineJoltage(view(line), &bad), -1);
        ASSERT_EQ(bad, at);
    }
}

// foldDigits' vector form against the byte loop, on every length up to past
// two 64-byte groups and a few longer ones, with the largest digit at every
// place: once (its partner is then the largest digit after it), also at a
// second place (in the same block or a later one), and a non-digit byte at
// every place (bytes just outside the digits, a high byte, a CR). Each line is
// folded whole and as two pieces split at a random place, so that the second
// piece meets a lead and best pair from the first.
TEST(FoldDigits, VectorFormAgreesWithTheByteLoopAtEveryPlace) {
    std::mt19937 rng(15);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 140; n++) lengths.push_back(n);
    for (size_t n : {255, 256, 257, 1000}) lengths.push_back(n);
    const char wrongBytes[] = {'/', ':', '\x80', '\xff', '\r'};
    for (size_t n : lengths) {
        for (size_t at = 0; at < n; at++) {
            std::string base(n, '0');
            for (char& ch : base) ch = (char)('1' + rng() % 7);
            std::vector<std::string> lines;
            lines.push_back(base);
            lines.back()[at] = '9';
            lines.push_back(lines.back());
            lines.back()[(at + 1 + rng() % 20) % n] = '9';
            lines.push_back(base);
            lines.back()[at] = wrongBytes[rng() % sizeof wrongBytes];
            for (const std::string& line : lines) {
                for (size_t split : {n, (size_t)(rng() % (n + 1))}) {
                    JoltageScan got = {0, 0}, want = {0, 0};
                    size_t gotAt = foldDigits(&got, line.data(), split);
                    size_t wantAt = foldDigitsBytes(&want, line.data(), split);
                    if (gotAt == split && wantAt == split) {
                        gotAt = split + foldDigits(&got, line.data() + split, n - split);
                        wantAt = split + foldDigitsBytes(&want, line.data() + split, n - split);
                    }
                    if (gotAt != wantAt || got.lead != want.lead || got.best != want.best) {
                        ADD_FAILURE() << "line " << line << " split at " << split << ": stopped at " << gotAt
                                      << ", lead " << got.lead << ", best " << got.best << "; the byte loop stops at "
                                      << wantAt << ", lead " << want.lead << ", best " << want.best;
                        return;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// totalJoltage over the lines of an input, and the same lines in pieces

struct TotalCase {
    const char* name;
    std::string input;
    bool valid;
    int64 total;
    size_t line, column;
    unsigned char badByte;
};

const TotalCase TOTAL_CASES[] = {
    {"four lines", "314\n818\n191\n111\n", true, 224, 0, 0, 0},
    {"stops at the first empty line", "35\n\n99\n", true, 35, 0, 0, 0},
    {"first line empty", "\n99\n", true, 0, 0, 0, 0},
    {"no final newline", "314\n818", true, 122, 0, 0, 0},
    {"one line without newline", "12", true, 12, 0, 0, 0},
    {"empty input", "", true, 0, 0, 0, 0},
    {"CRLF endings", "12\r\n34\r\n", true, 46, 0, 0, 0},
    {"CR-only line is empty", "12\r\n\r\n99\r\n", true, 12, 0, 0, 0},
    {"CR ending the last line", "12\r", true, 12, 0, 0, 0},
    {"lines after the empty one are not checked", "11\n\nxx\n", true, 11, 0, 0, 0},
    {"bad byte", "11\n2x\n", false, 0, 2, 2, 'x'},
    {"CR inside a line", "1\r2\n", false, 0, 1, 2, '\r'},
    {"two CRs at the end", "12\r\r\n", false, 0, 1, 3, '\r'},
    {"space", "99\n99\n 1\n", false, 0, 3, 1, ' '},
    {"high byte", "5\xe9\n", false, 0, 1, 2, 0xe9},
    {"long lines: lead early, partner late, largest at the end",
     "8" + std::string(40, '1') + "9" + std::string(40, '1') + "7\n" + std::string(50, '3') + "4\n", true, 97 + 34, 0,
     0, 0},
    {"long line with a CR inside", std::string(40, '5') + "\r" + std::string(40, '5') + "\n", false, 0, 1, 41, '\r'},
    {"long CRLF line after a bad one is not reached", "9\n" + std::string(45, '2') + "\r\n" + "x\n", false, 0, 3, 1,
     'x'},
};

// Each line of `input` cut into pieces of `size` bytes (the whole line when
// 0), the line's end with its last piece, which is empty when the line's
// length is a multiple of `size`: how a line reader may hand them out.
JoltageTotal totalInPieces(const std::string& input, size_t size) {
    JoltageCounter counter = joltageCounterStart();
    for (size_t at = 0; at < input.size();) {
        size_t end = std::min(input.find('\n', at), input.size());
        size_t from = at;
        bool more = true;
        while (more && size && end - from >= size) {
            more = joltageAddPiece(&counter, string{(char*)input.data() + from, size}, false);
            from += size;
        }
        if (!more || !joltageAddPiece(&counter, string{(char*)input.data() + from, end - from}, true)) break;
        at = end + 1;
    }
    return counter.total;
}

// The input through joltageAddText with `kernel`, in texts of `size` bytes
// (the whole input in one when 0), then its end.
JoltageTotal totalInTexts(const std::string& input, JoltageKernel kernel, size_t size) {
    JoltageCounter counter = joltageCounterStart();
    counter.kernel = kernel;
    bool more = true;
    for (size_t at = 0; more && at < input.size(); at += size ? size : input.size()) {
        size_t length = std::min(size ? size : input.size(), input.size() - at);
        more = joltageAddText(&counter, string{(char*)input.data() + at, length});
    }
    joltageEndText(&counter);
    return counter.total;
}

// The kernels this processor runs, the byte loop first.
std::vector<JoltageKernel> runnableKernels() {
    std::vector<JoltageKernel> kernels;
    for (int k = 0; k < JoltageKernel_count; k++) {
        if (joltageKernelRuns((JoltageKernel)k)) kernels.push_back((JoltageKernel)k);
    }
    return kernels;
}

TEST(TotalJoltage, Table) {
    for (const TotalCase& c : TOTAL_CASES) {
        SCOPED_TRACE(c.name);
        TestArena t(1 << 16);
        std::string input = c.input;
        std::vector<std::pair<std::string, JoltageTotal>> results = {
            {"lines", totalJoltage(strSplit(t.arena, STR("\n"), view(input)))}};
        for (size_t size : {0, 1, 2, 3, 5, 16, 17, 33}) {
            results.push_back({"pieces of " + std::to_string(size), totalInPieces(input, size)});
        }
        for (JoltageKernel kernel : runnableKernels()) {
            for (size_t size : {0, 1, 2, 3, 5, 63, 64, 65}) {
                results.push_back({std::string(joltageKernelName(kernel)) + " in texts of " + std::to_string(size),
                                   totalInTexts(input, kernel, size)});
            }
        }
        for (const auto& [how, r] : results) {
            SCOPED_TRACE(how);
            EXPECT_EQ(r.valid, c.valid);
            if (c.valid) {
                EXPECT_EQ(r.total, c.total);
            } else {
                EXPECT_EQ(r.line, c.line);
                EXPECT_EQ(r.column, c.column);
                EXPECT_EQ((unsigned char)r.badByte, c.badByte);
            }
        }
    }
}

// 21.8 million lines of '99' add up to more than INT32_MAX. The list is one
// 2 MiB block of elements mapped again and again, so it costs 2 MiB of memory.
TEST(TotalJoltage, TotalDoesNotOverflow32Bits) {
    static char ninetyNine[] = "99";
    const size_t blockBytes = 2 << 20;
    const size_t perBlock = blockBytes / sizeof(string);
    const size_t blocks = 166;
    const size_t count = perBlock * blocks;
    ASSERT_GT(99 * (int64)count, (int64)INT32_MAX);

    int fd = memfd_create("day3-lines", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, blockBytes), 0);
    string* block = (string*)mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(block, MAP_FAILED);
    for (size_t i = 0; i < perBlock; i++) block[i] = string{ninetyNine, 2};
    byte* all =
        (byte*)mmap(nullptr, blocks * blockBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(all, MAP_FAILED);
    for (size_t k = 0; k < blocks; k++) {
        ASSERT_NE(mmap(all + k * blockBytes, blockBytes, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0), MAP_FAILED);
    }

    JoltageTotal r = totalJoltage(StringList{(string*)all, count, count});
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.total, 99 * (int64)count);

    munmap(all, blocks * blockBytes);
    munmap(block, blockBytes);
    close(fd);
}

// Every window kernel against the byte loop, on inputs of many lines where
// the line under test, of every length up to past two windows and some
// longer ones, starts at a different place in its window each time and has a
// nine, two nines or a bad byte at every place; it ends in "\n" or "\r\n" and
// is followed by more lines, an empty line and a bad byte after it (which
// must not count). Each input goes in whole, cut in two at a random place,
// at the test line's start and around its end, and before the empty line,
// and in texts of a random size, so that lines and "\r\n" run across texts
// and texts start with a bad byte or an empty line.
TEST(TotalJoltage, WindowKernelsAgreeWithTheByteLoopAtEveryPlace) {
    std::mt19937 rng(25);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 140; n++) lengths.push_back(n);
    for (size_t n : {255, 256, 257, 1000}) lengths.push_back(n);
    const char wrongBytes[] = {'/', ':', '\x80', '\xff', '\r', '\0'};
    std::vector<JoltageKernel> kernels = runnableKernels();
    auto randomLine = [&](size_t length) {
        std::string line(length, '0');
        for (char& ch : line) ch = (char)('1' + rng() % 7);
        return line;
    };
    for (size_t n : lengths) {
        for (size_t at = 0; at < n; at++) {
            std::string base = randomLine(n);
            std::vector<std::string> tested;
            tested.push_back(base);
            tested.back()[at] = '9';
            tested.push_back(tested.back());
            tested.back()[(at + 1 + rng() % 70) % n] = '9';
            tested.push_back(base);
            tested.back()[at] = wrongBytes[rng() % sizeof wrongBytes];
            for (const std::string& line : tested) {
                std::string input;
                // Lines before it that place it anywhere in a window.
                while (input.size() < 64 + rng() % 64) input += randomLine(1 + rng() % 90) + "99\n";
                size_t lineStart = input.size();
                input += line + (rng() % 2 ? "\r\n" : "\n");
                size_t lineEnd = input.size();
                input += randomLine(1 + rng() % 20) + "\n";
                size_t nextEnd = input.size();
                if (rng() % 2) input.append("\n").append(1 + rng() % 3, 'x').append("\n");
                JoltageTotal want = totalInTexts(input, JoltageKernel_bytes, 0);
                // Where texts end: the whole input; cut in two at each place
                // named; in texts of a random size.
                std::vector<std::vector<size_t>> plans;
                for (size_t cut : {(size_t)rng() % input.size(), lineStart, lineEnd, lineEnd - 1, lineEnd - 2, nextEnd})
                    plans.push_back({cut, input.size()});
                plans.push_back({});
                for (size_t size = 1 + rng() % 64, c = size; c < input.size() + size; c += size)
                    plans.back().push_back(std::min(c, input.size()));
                plans.push_back({input.size()});
                for (JoltageKernel kernel : kernels) {
                    for (const std::vector<size_t>& cuts : plans) {
                        JoltageCounter counter = joltageCounterStart();
                        counter.kernel = kernel;
                        size_t from = 0;
                        for (size_t cut : cuts) {
                            if (!joltageAddText(&counter, string{input.data() + from, cut - from})) break;
                            from = cut;
                        }
                        joltageEndText(&counter);
                        JoltageTotal got = counter.total;
                        if (got.valid != want.valid || got.total != want.total || got.line != want.line ||
                            got.column != want.column || got.badByte != want.badByte) {
                            ADD_FAILURE()
                                << joltageKernelName(kernel) << " on a line of " << n << " with " << at
                                << " changed, cut at " << cuts[0] << " (of " << cuts.size() << " texts): valid "
                                << got.valid << " total " << got.total << " at " << got.line << ":" << got.column
                                << "; the byte loop: valid " << want.valid << " total " << want.total << " at "
                                << want.line << ":" << want.column << "\ninput: " << input;
                            return;
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// A file counted in ranges against one thread

using CountFile = TempDirTest;

// A file cut into 1 to 6 ranges, counted on 2 to 4 threads, with the first
// empty line, the first bad byte, a "\r\n" and a bad byte after an empty line
// placed on, just before and just after every boundary and inside every
// range: the ranges' count must be exactly the one thread's, total, stop,
// line, column and byte.
TEST_F(CountFile, RangesAgreeWithOneThreadWhereverTheStopsFall) {
    std::mt19937 rng(2025);
    std::string base;
    while (base.size() < 600) {
        std::string line(1 + rng() % 30, '0');
        for (char& c : line) c = (char)('0' + rng() % 10);
        base += line + "\n";
    }
    std::string file = dir + "/input";
    TestArena t(1 << 20);
    // Each change sets bytes at a place p: an empty line starting at p, a
    // bad byte at p, a "\r\n" ending at p, and an empty line at p followed
    // by a bad byte further on.
    enum Change { None, EmptyLine, BadByte, CrLf, BadAfterEmpty };
    auto apply = [&](std::string text, Change change, size_t p) {
        if (p < 1 || p >= text.size() - 1) return text;
        switch (change) {
            case EmptyLine: text[p - 1] = text[p] = '\n'; break;
            case BadByte: text[p] = 'x'; break;
            case CrLf: text[p - 1] = '\r', text[p] = '\n'; break;
            case BadAfterEmpty:
                text[p - 1] = text[p] = '\n';
                text[std::min(text.size() - 2, p + 1 + rng() % 200)] = 'x';
                break;
            default: break;
        }
        return text;
    };
    for (uint64 ranges = 1; ranges <= 6; ranges++) {
        uint64 rangeBytes = (base.size() + ranges - 1) / ranges;
        std::vector<size_t> places;
        for (uint64 r = 0; r < ranges; r++) {
            size_t boundary = (size_t)(r * rangeBytes);
            for (size_t p : {boundary - 1, boundary, boundary + 1, boundary + (size_t)rangeBytes / 2})
                places.push_back(p);
        }
        for (Change change : {None, EmptyLine, BadByte, CrLf, BadAfterEmpty}) {
            for (size_t p : places) {
                std::string text = apply(base, change, p);
                writeFile(file, text);
                arenaFreeFrom(t.arena, 0);
                JoltageFileCount one = joltageCountFile(t.arena, view(file), 1, 0, 0);
                size_t head = t.arena->head;
                JoltageFileCount split = joltageCountFile(t.arena, view(file), 2 + ranges % 3, 0, rangeBytes);
                ASSERT_EQ(one.error, 0);
                SCOPED_TRACE("ranges " + std::to_string(ranges) + ", change " + std::to_string(change) + " at " +
                             std::to_string(p));
                ASSERT_EQ(split.error, 0);
                ASSERT_EQ(split.total.valid, one.total.valid);
                ASSERT_EQ(split.total.total, one.total.total);
                if (!one.total.valid) {
                    ASSERT_EQ(split.total.line, one.total.line);
                    ASSERT_EQ(split.total.column, one.total.column);
                    ASSERT_EQ(split.total.badByte, one.total.badByte);
                }
                if (change == BadAfterEmpty) {
                    ASSERT_TRUE(one.total.valid) << "nothing after an empty line counts";
                }
                ASSERT_EQ(t.arena->head, head) << "the ranges' counts are given back";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The program end to end

std::string lines(const std::string& line, size_t count) {
    std::string s;
    s.reserve((line.size() + 1) * count);
    for (size_t i = 0; i < count; i++) s += line + "\n";
    return s;
}

// A line of `length` ones whose best pair, 9 then 8, lies far apart.
std::string longLine(size_t length) {
    std::string line(length, '1');
    line[length / 3] = '9';
    line[length - 1] = '8';
    return line + "\n";
}

struct RunCase {
    const char* name;
    std::function<void(const std::string& input)> prepare;  // makes ./day3-input
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;                  // exact, when the checks below are empty
    std::vector<std::string> errHas;  // one line holding each of these
};

void writeInput(const std::string& text, const std::string& input) {
    writeFile(input, text);
}

void sparse(uint64 size, const std::string& input) {
    writeFile(input, "");
    fs::resize_file(input, size);
}

const RunCase RUN_CASES[] = {
    {"the bundled sample",
     [](const std::string& input) { fs::copy_file(ORVEK_SOURCE_DIR "/day3/day3-input", input); },
     {},
     0,
     "17471\n",
     "",
     {}},
    {"four lines", [](auto& in) { writeInput("314\n818\n191\n111\n", in); }, {}, 0, "224\n", "", {}},
    {"arguments are ignored",
     [](auto& in) { writeInput("314\n818\n191\n111\n", in); },
     {"x", "", "--help"},
     0,
     "224\n",
     "",
     {}},
    {"CRLF endings", [](auto& in) { writeInput("12\r\n34\r\n", in); }, {}, 0, "46\n", "", {}},
    {"no final newline", [](auto& in) { writeInput("314\n818", in); }, {}, 0, "122\n", "", {}},
    {"stops at the first empty line", [](auto& in) { writeInput("35\n\n9x\n", in); }, {}, 0, "35\n", "", {}},
    {"empty file", [](auto& in) { writeInput("", in); }, {}, 0, "0\n", "", {}},
    {"bad byte",
     [](auto& in) { writeInput("12\n3x4\n", in); },
     {},
     1,
     "",
     "day3: ./day3-input:2:2: byte 0x78 is not a digit\n",
     {}},
    {"high bad byte",
     [](auto& in) { writeInput("\xff\n", in); },
     {},
     1,
     "",
     "day3: ./day3-input:1:1: byte 0xff is not a digit\n",
     {}},
    {"CR inside a line",
     [](auto& in) { writeInput("99\n1\r2\n", in); },
     {},
     1,
     "",
     "day3: ./day3-input:2:2: byte 0x0d is not a digit\n",
     {}},
    {"missing file", [](auto&) {}, {}, 1, "", "", {"./day3-input", strerror(ENOENT)}},
    {"a directory", [](auto& in) { fs::create_directory(in); }, {}, 1, "", "", {"./day3-input", strerror(EISDIR)}},
    // Sizes are no limit: a file is read line by line, not held.
    {"a sparse gigabyte",
     [](auto& in) { sparse((uint64)1 << 30, in); },
     {},
     1,
     "",
     "day3: ./day3-input:1:1: byte 0x00 is not a digit\n",
     {}},
    {"a sparse terabyte",
     [](auto& in) { sparse((uint64)1 << 40, in); },
     {},
     1,
     "",
     "day3: ./day3-input:1:1: byte 0x00 is not a digit\n",
     {}},
    {"four million lines",
     [](auto& in) { writeInput(lines("9", 4 << 20), in); },
     {},
     0,
     std::to_string(9 * (4 << 20)) + "\n",
     "",
     {}},
    {"lines longer than the read buffer",
     [](auto& in) { writeInput(longLine(300001) + longLine(1 << 17), in); },
     {},
     0,
     "196\n",
     "",
     {}},
    {"a CR deep inside a long line",
     [](auto& in) { writeInput(std::string(131071, '5') + "\r5\r\n", in); },
     {},
     1,
     "",
     "day3: ./day3-input:1:131072: byte 0x0d is not a digit\n",
     {}},
    {"a bad byte after a long line",
     [](auto& in) { writeInput(longLine(200000) + "12x\n", in); },
     {},
     1,
     "",
     "day3: ./day3-input:2:3: byte 0x78 is not a digit\n",
     {}},
};

using Day3Run = TempDirTest;

TEST_F(Day3Run, Table) {
    for (const RunCase& c : RUN_CASES) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir + "/day3-input");
        c.prepare(dir + "/day3-input");
        RunResult r = runProgram(ORVEK_DAY3_PATH, c.args, dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.errHas.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.back(), '\n');
            for (const std::string& part : c.errHas) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        }
    }
}

// With too little address space for the scratch arenas, main says so and
// exits with 1 instead of writing through a failed mapping.
TEST_F(Day3Run, ArenasThatCannotBeMappedAreReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime needs far more address space than the limit allows";
#endif
#if defined(ORVEK_EMULATED)
    GTEST_SKIP() << "under user-mode emulation the emulator's own mappings (its 128 MiB code cache) exceed the "
                    "limit before day3 starts";
#endif
    writeFile(dir + "/day3-input", "12\n");
    RunResult r = runProgram("/bin/sh", {"-c", std::string("ulimit -v 65536 && exec ") + ORVEK_DAY3_PATH}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("arena"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
