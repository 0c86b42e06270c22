// Reading line by line: lines whole up to the limit however the reads fall,
// longer lines in pieces, the same from a regular file, a FIFO fed a few
// bytes at a time and standard input; failures as values, arenas as they were.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "orveklib/core.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

struct Piece {
    std::string text;
    bool lineEnds;
    bool operator==(const Piece& o) const { return text == o.text && lineEnds == o.lineEnds; }
};

std::ostream& operator<<(std::ostream& out, const Piece& p) {
    return out << '"' << p.text << '"' << (p.lineEnds ? "" : "...");
}

// What the reader must hand out: each line cut into pieces of `limit` bytes
// while more than `limit` remain, its rest ending the line; no empty line
// after a final newline.
std::vector<Piece> model(const std::string& text, size_t limit) {
    std::vector<Piece> pieces;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        size_t from = 0;
        for (; line.size() - from > limit; from += limit) pieces.push_back({line.substr(from, limit), false});
        pieces.push_back({line.substr(from), true});
        at = end + 1;
    }
    return pieces;
}

struct Outcome {
    std::vector<Piece> pieces;
    int error;
};

// Every piece to the end, from os_readLine, or from os_readLines when `texts`.
Outcome readAll(LineReader* reader, bool texts = false) {
    Outcome o = {{}, 0};
    LinePiece (*read)(LineReader*) = texts ? os_readLines : os_readLine;
    for (int guard = 0; guard < 1000000; guard++) {
        LinePiece p = read(reader);
        if (!p.valid) {
            o.error = p.error;
            LinePiece again = read(reader);  // the end stays the end
            EXPECT_FALSE(again.valid);
            EXPECT_EQ(again.error, p.error);
            return o;
        }
        o.pieces.push_back({std::string(p.text.str, p.text.length), p.lineEnds});
    }
    ADD_FAILURE() << "no end";
    return o;
}

// Numbered lines of `width` bytes (newline included), `count` of them.
std::string numberedLines(size_t width, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; i++) {
        std::string line = std::to_string(i);
        line.resize(width - 1, '.');
        s += line + "\n";
    }
    return s;
}

// What os_readLines must hand out: the text in order, each piece whole lines
// with their newlines, but for a piece of a line longer than the buffer
// (exactly the limit, no newline, not its end) and the input's last line
// when it has no newline.
void expectTexts(const std::vector<Piece>& pieces, const std::string& text, size_t limit) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); i++) {
        const Piece& p = pieces[i];
        joined += p.text;
        ASSERT_FALSE(p.text.empty()) << "piece " << i;
        if (!p.lineEnds) {
            EXPECT_EQ(p.text.size(), limit) << "piece " << i;
            EXPECT_EQ(p.text.find('\n'), std::string::npos) << "piece " << i;
        } else if (p.text.back() != '\n') {
            EXPECT_EQ(i + 1, pieces.size()) << "only the last piece may end without a newline";
            EXPECT_LE(p.text.size(), limit) << "the last line without a newline is held to the limit too";
        }
    }
    EXPECT_EQ(joined, text);
}

using LineReaderTest = TempDirTest;

// Every input through every kind of descriptor. A regular file is read 4 KiB
// at a time, so 8-byte lines end exactly at a read's end and 9-byte lines
// straddle reads; a FIFO's reads end wherever its writer's pieces do.
TEST_F(LineReaderTest, LinesComeWholeOrInPiecesFromEverySource) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
    };
    const Case cases[] = {
        {"empty input", "", 8},
        {"one empty line", "\n", 8},
        {"empty lines", "\n\n\nx\n", 8},
        {"no final newline", "ab\ncd", 8},
        {"CRLF endings keep their CR", "ab\r\ncd\r\n\r\n", 8},
        {"a line of exactly the limit", "01234567\nx\n", 8},
        {"one byte over the limit", "012345678\nx\n", 8},
        {"twice the limit", "0123456789abcdef\n", 8},
        {"a long line between short ones", "a\n" + std::string(1000, 'L') + "\nb\n", 8},
        {"a long last line without a newline", std::string(77, 'L'), 8},
        {"a last line one over the limit, without a newline", "ab\n012345678", 8},
        {"lines ending exactly where reads end", numberedLines(8, 1600), 8},
        {"lines straddling reads", numberedLines(9, 1600), 8},
        {"a limit of one", "ab\n\nc\n", 1},
        {"many lines, a large limit", numberedLines(100, 5000), 4096},
        // The reader starts small and grows its window as lines and reads ask.
        {"lines longer than the starting window", numberedLines(20000, 30), 65536},
        {"a line of the limit after short ones", numberedLines(10, 3) + std::string(65536, 'x') + "\ny\n", 65536},
        {"a line one over the limit after growth", std::string(65537, 'x') + "\n", 65536},
    };
    std::string file = dir + "/input";
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Piece> expected = model(c.text, c.limit);
        writeFile(file, c.text);
        for (const char* source : {"regular file", "FIFO in small pieces", "standard input"})
            for (bool texts : {false, true}) {
                SCOPED_TRACE(source);
                SCOPED_TRACE(texts ? "os_readLines" : "os_readLine");
                TestArena t(1 << 20);
                Outcome got;
                if (strcmp(source, "regular file") == 0) {
                    LineReader reader = os_openLineReader(t.arena, view(file), c.limit);
                    ASSERT_TRUE(reader.valid) << strerror(reader.error);
                    got = readAll(&reader, texts);
                    os_closeLineReader(&reader);
                } else if (strcmp(source, "FIFO in small pieces") == 0) {
                    std::thread writer([&] {
                        blockAlarm();
                        int fd = open(fifo.c_str(), O_WRONLY);
                        for (size_t at = 0, step = 1; at < c.text.size(); at += step, step = step % 5 + 1) {
                            size_t n = std::min(step, c.text.size() - at);
                            if (write(fd, c.text.data() + at, n) != (ssize_t)n) break;
                            if (c.text.size() < 4096 || at % 512 < 5) usleep(50);
                        }
                        close(fd);
                    });
                    LineReader reader;
                    {
                        InterruptingTimer timer;  // reads and the open come back with EINTR
                        reader = os_openLineReader(t.arena, view(fifo), c.limit);
                        if (reader.valid) got = readAll(&reader, texts);
                    }
                    writer.join();
                    ASSERT_TRUE(reader.valid) << strerror(reader.error);
                    os_closeLineReader(&reader);
                } else {
                    int saved = dup(0);
                    int fd = open(file.c_str(), O_RDONLY);
                    dup2(fd, 0);
                    close(fd);
                    LineReader reader = os_stdinLineReader(t.arena, c.limit);
                    ASSERT_TRUE(reader.valid);
                    got = readAll(&reader, texts);
                    os_closeLineReader(&reader);
                    EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input was closed";
                    dup2(saved, 0);
                    close(saved);
                }
                EXPECT_EQ(got.error, 0) << strerror(got.error);
                if (texts) {
                    expectTexts(got.pieces, c.text, c.limit);
                } else {
                    EXPECT_EQ(got.pieces, expected);
                }
                EXPECT_LE(t.arena->head, c.limit + 4096 + 128) << "the buffer and its alignment, nothing more";
            }
    }
}

// A reader that cannot be made leaves nothing open and the arena as it was; a
// failed read is the reader's error, after which it stays at its end.
TEST_F(LineReaderTest, FailuresAreValues) {
    fs::create_directory(dir + "/sub");
    writeFile(dir + "/file", "12\n");
    struct Case {
        const char* name;
        std::string file;
        size_t arenaSize;
        size_t limit;
        int openError;  // 0: opens, then the first read fails with readError
        int readError;
    };
    const Case cases[] = {
        {"missing file", dir + "/missing", 1 << 16, 8, ENOENT, 0},
        {"no room for the buffer", dir + "/file", 1 << 16, 1 << 16, ENOMEM, 0},
        {"a limit of zero", dir + "/file", 1 << 16, 0, EINVAL, 0},
        {"a directory opens but cannot be read", dir + "/sub", 1 << 16, 8, 0, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestArena t(c.arenaSize);
        pushSize(t.arena, 3);
        LineReader reader = os_openLineReader(t.arena, view(c.file), c.limit);
        if (c.openError) {
            EXPECT_FALSE(reader.valid);
            EXPECT_EQ(reader.error, c.openError);
            EXPECT_EQ(reader.descriptor, -1);
            EXPECT_EQ(t.arena->head, 3u);
        } else {
            EXPECT_TRUE(reader.valid);
        }
        Outcome o = readAll(&reader);
        EXPECT_TRUE(o.pieces.empty());
        EXPECT_EQ(o.error, c.openError ? c.openError : c.readError);
        os_closeLineReader(&reader);
    }
}

// The name's copy goes to a scratch arena; when that has no room the open
// fails for want of memory, with the caller's arena as it was.
TEST_F(LineReaderTest, NameThatCannotBeCopiedIsENOMEM) {
    writeFile(dir + "/file", "12\n");
    std::string name = dir + "/file";
    TestArena t(1 << 16);
    Scratch full = scratchStart(&t.arena, 1);
    pushSize(full.arena, full.arena->capacity - full.arena->head);
    LineReader reader = os_openLineReader(t.arena, view(name), 8);
    scratchEnd(full);
    EXPECT_FALSE(reader.valid);
    EXPECT_EQ(reader.error, ENOMEM);
    EXPECT_EQ(t.arena->head, 0u);
}

// Read system calls the process has made so far, less the ones this call
// itself makes: /proc/self/io counts them.
uint64_t readCalls() {
    int fd = open("/proc/self/io", O_RDONLY);
    char text[512] = {};
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    const char* at = got > 0 ? strstr(text, "syscr: ") : nullptr;
    return at ? strtoull(at + 7, nullptr, 10) : 0;
}

// A small regular file comes in one read, whatever the reader's usual
// starting window, and its end in one more; so does a larger one that fits
// the buffer.
TEST_F(LineReaderTest, SmallFileComesInOneRead) {
    if (readCalls() == 0) GTEST_SKIP() << "/proc/self/io does not count read calls here";
    for (size_t size : {20000, 100000}) {
        SCOPED_TRACE(size);
        std::string file = dir + "/input";
        writeFile(file, numberedLines(100, size / 100));
        for (bool texts : {false, true}) {
            TestArena t(1 << 20);
            LineReader reader = os_openLineReader(t.arena, view(file), 128 * 1024);
            ASSERT_TRUE(reader.valid);
            uint64_t idle = readCalls();
            uint64_t before = readCalls();
            uint64_t own = before - idle;  // what readCalls itself adds
            Outcome got = readAll(&reader, texts);
            uint64_t after = readCalls();
            os_closeLineReader(&reader);
            EXPECT_EQ(got.error, 0);
            EXPECT_EQ(after - before - own, 2u) << (texts ? "os_readLines" : "os_readLine");
        }
    }
}

}  // namespace
