// Line readers over byte ranges: a line belongs to the range where it starts,
// so readers over side-by-side ranges see every line exactly once, with its
// file offset, whatever the boundaries cut; and a reader reads no further
// than its range, the line that crosses its end and one buffer.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "orveklib/core.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

struct Piece {
    std::string text;
    bool lineEnds;
    uint64 offset;
    bool operator==(const Piece& o) const { return text == o.text && lineEnds == o.lineEnds && offset == o.offset; }
};

std::ostream& operator<<(std::ostream& out, const Piece& p) {
    return out << p.offset << ":\"" << p.text << '"' << (p.lineEnds ? "" : "...");
}

// The pieces of the lines of `text` that start in [first, end), each line
// cut into pieces of `limit` bytes while more than `limit` remain.
std::vector<Piece> model(const std::string& text, size_t limit, uint64 first, uint64 end) {
    std::vector<Piece> pieces;
    for (size_t at = 0; at < text.size();) {
        size_t stop = std::min(text.find('\n', at), text.size());
        if (at >= first && at < end) {
            size_t from = at;
            for (; stop - from > limit; from += limit) pieces.push_back({text.substr(from, limit), false, from});
            pieces.push_back({text.substr(from, stop - from), true, from});
        }
        at = stop + 1;
    }
    return pieces;
}

// What a reader over [first, end) hands out, from os_readLine, or from
// os_readLines when `texts`.
std::vector<Piece> readRange(Arena* arena, const std::string& file, size_t limit, uint64 first, uint64 end,
                             bool texts = false) {
    std::vector<Piece> pieces;
    LineReader reader = os_openLineReaderRange(arena, view(file), limit, first, end);
    EXPECT_TRUE(reader.valid) << strerror(reader.error);
    for (int guard = 0; guard < 10000000; guard++) {
        LinePiece p = texts ? os_readLines(&reader) : os_readLine(&reader);
        if (!p.valid) {
            EXPECT_EQ(p.error, 0);
            break;
        }
        pieces.push_back({str(p.text), p.lineEnds, p.offset});
    }
    os_closeLineReader(&reader);
    return pieces;
}

// The whole lines in pieces of either kind, each with the offset where it
// starts: line pieces joined up to the one that ends the line, texts cut at
// their newlines (the last line of a file without a final newline ends the
// last text). Pieces must follow on from each other.
std::vector<Piece> linesOf(const std::vector<Piece>& pieces, bool texts) {
    std::vector<Piece> lines;
    std::string line;
    uint64 start = 0, next = pieces.empty() ? 0 : pieces[0].offset;
    bool open = false;
    for (const Piece& p : pieces) {
        EXPECT_TRUE(!open || p.offset == next) << "a piece at " << p.offset << " after one that ended at " << next;
        uint64 at = p.offset;
        for (char c : p.text) {
            if (!open) {
                start = at;
                open = true;
            }
            if (texts && c == '\n') {
                lines.push_back({line, true, start});
                line.clear();
                open = false;
            } else {
                line += c;
            }
            at++;
        }
        if (!open && !texts && p.lineEnds) start = p.offset;  // an empty line
        if (p.lineEnds && (!texts || open)) {
            lines.push_back({line, true, start});
            line.clear();
            open = false;
        }
        next = p.offset + p.text.size() + (texts ? 0 : p.lineEnds);
    }
    return lines;
}

// Lines of every length from 0 to `longest` bytes, longest and shortest
// side by side, so that every boundary falls at every place in some line.
std::string linesOfEveryLength(size_t longest, bool finalNewline) {
    std::string text;
    for (size_t i = 0; i <= longest; i++) {
        size_t length = i % 2 ? longest - i / 2 : i / 2;
        for (size_t k = 0; k < length; k++) text += (char)('a' + (i + k) % 26);
        text += '\n';
    }
    if (!finalNewline) text += "tail";
    return text;
}

using LineRangeTest = TempDirTest;

// Two readers split at every byte of the file: each sees exactly the lines
// that start in its range, and together they see every line once.
TEST_F(LineRangeTest, TwoRangesSplitAtEveryByteSeeEveryLineOnce) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
    };
    const Case cases[] = {
        {"lines of 0 to 12 bytes", linesOfEveryLength(12, true), 64},
        {"no final newline", linesOfEveryLength(12, false), 64},
        {"pieces of 3 bytes", linesOfEveryLength(12, true), 3},
        {"empty lines only", "\n\n\n\n", 8},
        {"one line without a newline", "abcdef", 2},
        {"an empty file", "", 8},
    };
    std::string file = dir + "/input";
    TestArena t(1 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, c.text);
        std::vector<Piece> whole = model(c.text, c.limit, 0, UINT64_MAX);
        for (uint64 split = 0; split <= c.text.size() + 1; split++) {
            SCOPED_TRACE("split at " + std::to_string(split));
            std::vector<Piece> left = readRange(t.arena, file, c.limit, 0, split);
            std::vector<Piece> right = readRange(t.arena, file, c.limit, split, c.text.size() + 100);
            ASSERT_EQ(left, model(c.text, c.limit, 0, split));
            ASSERT_EQ(right, model(c.text, c.limit, split, UINT64_MAX));
            left.insert(left.end(), right.begin(), right.end());
            ASSERT_EQ(left, whole);
            // Many lines at a time: the same lines, at the same offsets.
            ASSERT_EQ(linesOf(readRange(t.arena, file, c.limit, 0, split, true), true),
                      linesOf(model(c.text, c.limit, 0, split), false));
            ASSERT_EQ(linesOf(readRange(t.arena, file, c.limit, split, c.text.size() + 100, true), true),
                      linesOf(model(c.text, c.limit, split, UINT64_MAX), false));
            arenaFreeFrom(t.arena, 0);
        }
    }
}

// N readers over a file whose lines are near the 4 KiB reads in length, with
// boundaries just before, at and after line starts: every line exactly once.
TEST_F(LineRangeTest, ManyRangesOverLongLinesSeeEveryLineOnce) {
    std::string text;
    std::vector<uint64> starts;
    for (size_t i = 0; i < 120; i++) {
        starts.push_back(text.size());
        size_t length = i % 3 == 0 ? 4094 + i % 7 : i % 3 == 1 ? i : 8190 + i % 5;
        text += pattern(length, (unsigned)i);
        for (size_t k = text.size() - length; k < text.size(); k++) {
            if (text[k] == '\n') text[k] = 'n';
        }
        text += '\n';
    }
    std::string file = dir + "/input";
    writeFile(file, text);
    for (size_t limit : {(size_t)100000, (size_t)1000}) {
        for (int shift : {-1, 0, 1}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", boundaries shifted by " + std::to_string(shift));
            std::vector<uint64> bounds = {0};
            for (size_t n = 1; n < 7; n++) bounds.push_back(starts[n * 17] + shift);
            bounds.push_back(text.size() + 1000000);  // past the end: the end
            TestArena t(1 << 22);
            std::vector<Piece> all;
            for (size_t r = 0; r + 1 < bounds.size(); r++) {
                std::vector<Piece> got = readRange(t.arena, file, limit, bounds[r], bounds[r + 1]);
                EXPECT_EQ(got, model(text, limit, bounds[r], bounds[r + 1])) << "range " << r;
                EXPECT_EQ(linesOf(readRange(t.arena, file, limit, bounds[r], bounds[r + 1], true), true),
                          linesOf(got, false))
                    << "range " << r << ", many lines at a time";
                all.insert(all.end(), got.begin(), got.end());
            }
            EXPECT_EQ(all, model(text, limit, 0, UINT64_MAX));
        }
    }
}

// Where the reader's descriptor stands after its last line: no further than
// its range, the line that crosses its end and one buffer. The file goes on
// with a line of 64 MiB that no range below reaches.
TEST_F(LineRangeTest, AReaderReadsItsRangeItsLastLineAndOneBufferAtMost) {
    std::string file = dir + "/input";
    std::string lines;
    for (int i = 0; i < 100; i++) lines += "line:" + std::string(4, (char)('a' + i % 26)) + "\n";  // 10 bytes each
    writeFile(file, lines);
    ASSERT_EQ(truncate(file.c_str(), 64 << 20), 0);  // a hole: NULs, no newline
    struct Case {
        const char* name;
        uint64 first, end;
        size_t lines;
        uint64 lastLineEnd;  // where the line that crosses the end (or the last line) ends
    };
    const Case cases[] = {
        {"from the start", 0, 500, 50, 500},
        {"a line crossing the end", 0, 505, 51, 510},
        {"from the middle of a line", 505, 600, 9, 600},
        {"from right after a newline", 510, 600, 9, 600},
        {"a range inside the long line", 5000, 9000, 0, 9000},
        {"a range inside the long line, far in", 30 << 20, (30 << 20) + 10, 0, (30 << 20) + 10},
    };
    const size_t limit = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestArena t(1 << 20);
        LineReader reader = os_openLineReaderRange(t.arena, view(file), limit, c.first, c.end);
        ASSERT_TRUE(reader.valid);
        size_t count = 0;
        for (LinePiece p = os_readLine(&reader); p.valid; p = os_readLine(&reader)) {
            EXPECT_EQ(p.offset % 10, 0u);
            count++;
        }
        EXPECT_EQ(count, c.lines);
        off_t position = lseek(reader.descriptor, 0, SEEK_CUR);
        EXPECT_LE((uint64)position, c.lastLineEnd + reader.capacity);
        os_closeLineReader(&reader);
    }
}

TEST_F(LineRangeTest, EmptyRangesFailuresAndThePlainReadersOffsets) {
    std::string file = dir + "/input";
    writeFile(file, "ab\ncd\n");
    TestArena t(1 << 20);
    EXPECT_TRUE(readRange(t.arena, file, 8, 3, 3).empty());
    EXPECT_TRUE(readRange(t.arena, file, 8, 5, 2).empty());
    EXPECT_TRUE(readRange(t.arena, file, 8, 100, 200).empty());  // past the end
    EXPECT_EQ(readRange(t.arena, file, 8, 3, 4), (std::vector<Piece>{{"cd", true, 3}}));

    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A writer that has written, so the reader's open does not wait.
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_EQ(write(writer, "x\n", 2), 2);
    struct Case {
        const char* name;
        std::string path;
        size_t limit;
        int32 error;
    };
    const Case failures[] = {
        {"a missing file", dir + "/none", 8, ENOENT},
        {"a FIFO cannot seek", fifo, 8, ESPIPE},
        {"a limit of 0", file, 0, EINVAL},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        size_t before = t.arena->head;
        LineReader reader = os_openLineReaderRange(t.arena, view(c.path), c.limit, 1, 10);
        EXPECT_FALSE(reader.valid);
        EXPECT_EQ(reader.error, c.error);
        EXPECT_EQ(reader.descriptor, -1);
        EXPECT_EQ(t.arena->head, before);
    }
    close(writer);

    // A plain reader's pieces carry their offsets too.
    writeFile(file, "one\n\n" + std::string(10, 'x') + "\nlast");
    LineReader reader = os_openLineReader(t.arena, view(file), 4);
    std::vector<Piece> got;
    for (LinePiece p = os_readLine(&reader); p.valid; p = os_readLine(&reader)) {
        got.push_back({str(p.text), p.lineEnds, p.offset});
    }
    os_closeLineReader(&reader);
    EXPECT_EQ(got, (std::vector<Piece>{{"one", true, 0},
                                       {"", true, 4},
                                       {"xxxx", false, 5},
                                       {"xxxx", false, 9},
                                       {"xx", true, 13},
                                       {"last", true, 16}}));
}

}  // namespace
