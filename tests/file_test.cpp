// Whole files: reading into an arena (regular files, empty files, missing
// names, directories, streams without a size, files too large for the
// arena), overwriting and appending, and the scratch arenas they borrow.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orveklib/core.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

class FileTest : public TempDirTest {
protected:
    std::string path(const char* name) const { return dir + "/" + name; }
};

struct Heads {
    Arena* arena;
    size_t head = arena->head, s0 = scratchArenas[0]->head, s1 = scratchArenas[1]->head;
    void expectUnchanged() const {
        EXPECT_EQ(arena->head, head);
        EXPECT_EQ(scratchArenas[0]->head, s0);
        EXPECT_EQ(scratchArenas[1]->head, s1);
    }
};

// A writing end of the FIFO once a reader has opened it (at most 5 s), or -1.
int openFifoForWriting(const std::string& fifo) {
    for (int tries = 0; tries < 5000; tries++) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO) return -1;
        usleep(1000);
    }
    return -1;
}

// A thread that writes `data` into the FIFO in chunks once the test opens it
// for reading.
struct FifoWriter {
    std::thread thread;
    FifoWriter(const std::string& fifo, const std::string& data) {
        thread = std::thread([fifo, &data] {
            blockAlarm();
            int fd = openFifoForWriting(fifo);
            if (fd < 0) return;
            for (size_t at = 0; at < data.size();) {
                ssize_t put = write(fd, data.data() + at, std::min<size_t>(65536, data.size() - at));
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) break;
                at += (size_t)put;
                if (data.size() > 65536) usleep(200);  // a slow producer
            }
            close(fd);
        });
    }
    ~FifoWriter() { thread.join(); }
};

// ---------------------------------------------------------------------------
// Reading

// Where a regular file of `size` bytes lands in `arena`: the next 64-byte
// boundary when the padding fits, else the top.
byte* expectedPlace(Arena* arena, size_t size) {
    byte* top = arena->memory + arena->head;
    byte* aligned = (byte*)(((uintptr_t)top + 63) & ~(uintptr_t)63);
    size_t free = arena->capacity - arena->head;
    return (size_t)(aligned - top) + size <= free ? aligned : top;
}

TEST_F(FileTest, ReadsARegularFileAtAnAlignedPlace) {
    writeFile(path("a.txt"), "hello\n");
    TestArena t(4096);
    pushSize(t.arena, 5);
    memset(t.arena->memory + 5, '#', 4091);  // stale bytes must not show up
    byte* place = expectedPlace(t.arena, 6);
    ASSERT_EQ((uintptr_t)place % 64, 0u);
    FileReadResult r = os_readFile(t.arena, view(path("a.txt")));
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.size, 6u);
    EXPECT_EQ(r.result.str, place);
    EXPECT_EQ(str(r.result), "hello\n");
    EXPECT_EQ(t.arena->memory + t.arena->head, place + 6);
    EXPECT_EQ(str(os_readEntireFile(t.arena, view(path("a.txt")))), "hello\n");
}

// The ranges of this process's memory that are advised for huge pages.
std::vector<std::pair<uintptr_t, uintptr_t>> hugePageRanges() {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    std::string maps = readFile("/proc/self/smaps");
    uintptr_t from = 0, to = 0;
    for (size_t at = 0; at < maps.size();) {
        size_t end = maps.find('\n', at);
        std::string line = maps.substr(at, end - at);
        at = end + 1;
        unsigned long a, b;
        if (sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2) {
            from = a;
            to = b;
        } else if (line.rfind("VmFlags:", 0) == 0 && line.find(" hg") != std::string::npos) {
            ranges.push_back({from, to});
        }
    }
    return ranges;
}

// A file of 4 MiB and more, read through every path: at an aligned place,
// at the top when the padding does not fit, and with the scratch arena
// holding no more than the name's copy. Its bytes are compared one by one,
// and huge pages are advised over nothing but the file's own bytes: the
// rest of the arena keeps its small pages.
TEST_F(FileTest, LargeFileIsReadWholeWhereverItLands) {
    const size_t size = (4u << 20) + 4093;
    std::string text(size, ' ');
    for (size_t i = 0; i < size; i++) text[i] = (char)((i * 7 + i / 4096) % 251);
    writeFile(path("large"), text);
    std::string name = path("large");
    Scratch scratch = scratchStart(nullptr, 0);
    struct Case {
        const char* name;
        size_t capacity;
        size_t used;  // already in the arena
        bool scratchFull;
        bool aligned;
    };
    const Case cases[] = {
        {"room to spare", 64u << 20, 5, false, true},
        {"exactly the file's size free", size + 1001, 1001, false, false},
        {"a scratch arena with room for the name alone", 64u << 20, 5, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestArena t(c.capacity);
        pushSize(t.arena, c.used);
        Arena* s = scratch.arena;
        size_t saved = s->head;
        if (c.scratchFull) pushSize(s, s->capacity - s->head - (name.size() + 1));
        byte* place = expectedPlace(t.arena, size);
        EXPECT_EQ((uintptr_t)place % 64 == 0, c.aligned);

        FileReadResult r = os_readFile(t.arena, view(name));
        arenaFreeFrom(s, saved);
        ASSERT_TRUE(r.valid) << strerror(r.error);
        EXPECT_EQ(r.result.str, place);
        ASSERT_EQ(r.result.length, size);
        EXPECT_TRUE(memcmp(r.result.str, text.data(), size) == 0);
        EXPECT_EQ(t.arena->memory + t.arena->head, place + size);

        uintptr_t first = (uintptr_t)r.result.str, last = first + size;
        size_t advised = 0;
        for (auto [from, to] : hugePageRanges()) {
            uintptr_t mapping = (uintptr_t)t.arena, mappingEnd = (uintptr_t)(t.arena->memory + t.arena->capacity);
            if (to <= mapping || from >= mappingEnd) continue;
            EXPECT_GE(from, first);
            EXPECT_LE(to, last);
            advised += to - from;
        }
#if defined(ORVEK_EMULATED)
        // The advice reaches no kernel: user-mode emulation accepts madvise and drops it.
        (void)advised;
#else
        if (fs::exists("/sys/kernel/mm/transparent_hugepage")) {
            EXPECT_GT(advised, 0u) << "no advice at all";
        }
#endif
    }
    scratchEnd(scratch);
}

TEST_F(FileTest, FailuresLeaveEveryArenaAndGiveANonNullEmptyString) {
    writeFile(path("big"), pattern(3997));
    fs::create_directory(path("sub"));
    struct Case {
        const char* name;
        std::string file;
        int error;
        uint64 size;
    };
    const Case cases[] = {
        {"missing file", path("missing"), ENOENT, 0},
        {"missing directory on the way", path("nowhere/file"), ENOENT, 0},
        // A directory opens, but reading it fails. (Its status size counts
        // against the arena first, so a small arena may say EFBIG instead.)
        {"directory", path("sub"), 0, 0},
        {"larger than the free room", path("big"), EFBIG, 3997},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestArena t(4096);
        pushSize(t.arena, 100);  // 3996 bytes free
        Heads heads{t.arena};
        FileReadResult r = os_readFile(t.arena, view(c.file));
        EXPECT_FALSE(r.valid);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.size, c.size);
        } else {
            EXPECT_NE(r.error, 0);
        }
        EXPECT_NE(r.result.str, nullptr);
        EXPECT_EQ(r.result.length, 0u);
        heads.expectUnchanged();

        string whole = os_readEntireFile(t.arena, view(c.file));
        EXPECT_NE(whole.str, nullptr);
        EXPECT_EQ(whole.length, 0u);
        heads.expectUnchanged();
    }
}

TEST_F(FileTest, DirectoryFailsWithEISDIR) {
    fs::create_directory(path("sub"));
    TestArena t(1 << 20);
    Heads heads{t.arena};
    FileReadResult r = os_readFile(t.arena, view(path("sub")));
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.error, EISDIR);
    heads.expectUnchanged();
}

TEST_F(FileTest, FileOfExactlyTheFreeRoomFits) {
    std::string text = pattern(3996);
    writeFile(path("fit"), text);
    TestArena t(4096);
    pushSize(t.arena, 100);
    FileReadResult r = os_readFile(t.arena, view(path("fit")));
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(str(r.result), text);
    EXPECT_EQ(t.arena->head, t.arena->capacity);
}

TEST_F(FileTest, EmptyFileIsAnEmptyStringAtTheTop) {
    writeFile(path("empty"), "");
    for (size_t capacity : {4096, 0}) {
        SCOPED_TRACE(capacity);
        TestArena t(capacity);
        byte* top = t.arena->memory + t.arena->head;
        FileReadResult r = os_readFile(t.arena, view(path("empty")));
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.result.str, top);
        EXPECT_EQ(r.result.length, 0u);
        EXPECT_EQ(t.arena->head, 0u);
    }
}

TEST_F(FileTest, NameNotFollowedByNulIsOpenedByItsLengthAlone) {
    writeFile(path("a.txt"), "right");
    writeFile(path("a.txtXYZ"), "wrong");
    std::string buffer = path("a.txtXYZ");
    string name = {buffer.data(), path("a.txt").size()};
    TestArena t(4096);
    EXPECT_EQ(str(os_readEntireFile(t.arena, name)), "right");
}

TEST_F(FileTest, ProcFileWithoutASizeIsReadToItsEnd) {
    struct stat status;
    ASSERT_EQ(stat("/proc/self/status", &status), 0);
    ASSERT_EQ(status.st_size, 0);
    TestArena t(1 << 20);
    pushSize(t.arena, 1);
    FileReadResult r = os_readFile(t.arena, STR("/proc/self/status"));
    ASSERT_TRUE(r.valid);
    std::string text = str(r.result);
    EXPECT_EQ(text.rfind("Name:", 0), 0u);
    EXPECT_NE(text.find("\nVmPeak:"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(r.size, r.result.length);
    EXPECT_EQ(t.arena->head, 1 + r.result.length);  // no slack kept
}

TEST_F(FileTest, ProcFileLargerThanTheArenaIsTooLarge) {
    TestArena t(64);
    Heads heads{t.arena};
    FileReadResult r = os_readFile(t.arena, STR("/proc/self/status"));
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.error, EFBIG);
    EXPECT_EQ(r.size, 64u);  // what it delivered before the arena filled
    heads.expectUnchanged();
}

TEST_F(FileTest, PipeIsReadToItsEndThroughInterruptions) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        size_t bytes;
        size_t capacity;
        bool fits;
    };
    const Case cases[] = {
        {"1 MiB from a slow writer", 1 << 20, 2 << 20, true},
        {"exactly the arena", 1000, 1000, true},
        {"one byte more than the arena", 1001, 1000, false},
        {"nothing", 0, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = pattern(c.bytes);
        TestArena t(c.capacity);
        FileReadResult r;
        {
            FifoWriter writer(fifo, data);
            InterruptingTimer timer;
            r = os_readFile(t.arena, view(fifo));
        }
        if (c.fits) {
            ASSERT_TRUE(r.valid);
            EXPECT_TRUE(str(r.result) == data);
            EXPECT_EQ(t.arena->head, c.bytes);
        } else {
            EXPECT_FALSE(r.valid);
            EXPECT_EQ(r.error, EFBIG);
            EXPECT_EQ(t.arena->head, 0u);
        }
    }
}

// The `length` bytes just above the arena's top, which it gave back: claimed
// again so that they may be read (the sanitizer build poisons given-back
// memory), then given back once more.
std::string aboveTop(Arena* arena, size_t length) {
    size_t head = arena->head;
    const char* bytes = (const char*)pushSize(arena, length);
    std::string text = bytes ? std::string(bytes, length) : std::string();
    arenaFreeFrom(arena, head);
    return text;
}

TEST_F(FileTest, IntoAScratchArenaTheNameGoesToTheOtherOne) {
    writeFile(path("a.txt"), "contents");
    std::string name = path("a.txt");
    for (int caller = 0; caller < 2; caller++) {
        SCOPED_TRACE(caller);
        Arena* mine = scratchArenas[caller];
        Arena* other = scratchArenas[1 - caller];
        size_t head = mine->head, otherHead = other->head;
        byte* place = expectedPlace(mine, 8);
        FileReadResult r = os_readFile(mine, view(name));
        ASSERT_TRUE(r.valid);
        EXPECT_EQ(r.result.str, place);
        EXPECT_EQ(str(r.result), "contents");
        EXPECT_EQ(mine->memory + mine->head, place + 8);
        EXPECT_EQ(other->head, otherHead);
        EXPECT_EQ(aboveTop(other, name.size() + 1), name + '\0');  // the copy was made there, then given back
        arenaFreeFrom(mine, head);
    }
}

// A name copy that does not fit in the scratch arena is a failure for want
// of memory (ENOMEM), not a truncated or unterminated name.
TEST_F(FileTest, NameThatCannotBeCopiedIsAFailure) {
    writeFile(path("a.txt"), "0123456789");
    std::string name = path("a.txt");
    TestArena t(4096);
    Arena* s0 = scratchArenas[0];
    size_t saved = s0->head;
    pushSize(s0, s0->capacity - s0->head);  // nothing left for the copy

    FileReadResult r = os_readFile(t.arena, view(name));
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.error, ENOMEM) << strerror(r.error);
    EXPECT_EQ(t.arena->head, 0u);
    EXPECT_FALSE(os_writeEntireFile(t.arena, view(name), "abc", 3));
    EXPECT_FALSE(os_fileAppend(t.arena, view(name), "abc", 3));
    EXPECT_EQ(s0->head, s0->capacity);

    arenaFreeFrom(s0, saved);
    EXPECT_EQ(readFile(name), "0123456789");
}

// ---------------------------------------------------------------------------
// Overwriting and appending

using Writer = bool (*)(Arena*, string, const byte*, uint64);

TEST_F(FileTest, WritersTable) {
    struct Case {
        const char* name;
        Writer writer;
        const char* initial;  // null: no such file; "/": a directory
        std::string contents;
        bool expected;
        const char* after;  // null: still no such file
    };
    const Case cases[] = {
        {"overwrite the start", os_writeEntireFile, "0123456789", "abc", true, "abc3456789"},
        {"overwrite past the end", os_writeEntireFile, "0123", "abcdefgh", true, "abcdefgh"},
        {"overwrite with nothing", os_writeEntireFile, "0123", "", true, "0123"},
        {"overwrite a missing file", os_writeEntireFile, nullptr, "abc", false, nullptr},
        {"overwrite a directory", os_writeEntireFile, "/", "abc", false, "/"},
        {"append", os_fileAppend, "abc", "de", true, "abcde"},
        {"append to an empty file", os_fileAppend, "", "xyz", true, "xyz"},
        {"append nothing", os_fileAppend, "abc", "", true, "abc"},
        {"append to a missing file", os_fileAppend, nullptr, "abc", false, nullptr},
        {"append to a directory", os_fileAppend, "/", "abc", false, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path("target");
        fs::remove_all(file);
        if (c.initial && std::string(c.initial) == "/") fs::create_directory(file);
        else if (c.initial) writeFile(file, c.initial);

        TestArena t(64);
        Heads heads{t.arena};
        EXPECT_EQ(c.writer(t.arena, view(file), c.contents.data(), c.contents.size()), c.expected);
        heads.expectUnchanged();
        if (!c.after) {
            EXPECT_FALSE(fs::exists(file));  // never created
        } else if (std::string(c.after) == "/") {
            EXPECT_TRUE(fs::is_directory(file));
        } else {
            EXPECT_EQ(readFile(file), c.after);
        }
    }
}

TEST_F(FileTest, AppendsAccumulate) {
    std::string file = path("log");
    writeFile(file, "");
    TestArena t(64);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(os_fileAppend(t.arena, view(file), "ab", 2));
    EXPECT_EQ(readFile(file), "ababab");
}

TEST_F(FileTest, WritersCalledWithAScratchArenaLeaveItUntouched) {
    std::string file = path("target");
    std::string name = file;
    for (Writer writer : {(Writer)os_writeEntireFile, (Writer)os_fileAppend}) {
        for (int caller = 0; caller < 2; caller++) {
            SCOPED_TRACE(caller);
            writeFile(file, "0123456789");
            Arena* mine = scratchArenas[caller];
            Arena* other = scratchArenas[1 - caller];
            size_t head = mine->head, otherHead = other->head;
            memcpy(pushSize(mine, 5), "MARK", 5);  // just above the top once given back
            arenaFreeFrom(mine, head);
            EXPECT_TRUE(writer(mine, view(name), "abc", 3));
            EXPECT_EQ(mine->head, head);
            EXPECT_EQ(aboveTop(mine, 5), std::string("MARK", 5));
            EXPECT_EQ(other->head, otherHead);
            EXPECT_EQ(aboveTop(other, name.size() + 1), name + '\0');  // the name copy went there
        }
    }
    EXPECT_EQ(readFile(file), "0123456789abc");
}

// Writes into a FIFO whose reader is slow, with signals breaking the blocked
// writes: every byte must arrive and the writer must say so.
TEST_F(FileTest, WritersGetEveryByteOutThroughShortAndInterruptedWrites) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string data = pattern(4 << 20);
    struct sigaction ignore = {}, previousPipe;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previousPipe);  // a failing reader gives EPIPE, not death

    for (Writer writer : {(Writer)os_writeEntireFile, (Writer)os_fileAppend}) {
        int readFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(readFd, 0);
        fcntl(readFd, F_SETFL, fcntl(readFd, F_GETFL) & ~O_NONBLOCK);
        std::string received;
        std::thread reader([&] {
            blockAlarm();
            usleep(20000);  // let the pipe fill up first
            char buffer[65536];
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                ssize_t got = read(readFd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) break;
                if (got == 0) {
                    if (!received.empty()) break;  // the writer has closed
                    usleep(1000);                  // the writer has not opened yet
                    continue;
                }
                received.append(buffer, (size_t)got);
            }
        });
        bool ok;
        {
            InterruptingTimer timer;
            TestArena t(64);
            ok = writer(t.arena, view(fifo), data.data(), data.size());
        }
        reader.join();
        close(readFd);
        EXPECT_TRUE(ok);
        EXPECT_EQ(received.size(), data.size());
        EXPECT_TRUE(received == data);
    }
    sigaction(SIGPIPE, &previousPipe, nullptr);
}

}  // namespace
