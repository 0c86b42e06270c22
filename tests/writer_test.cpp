// The buffered writer: the same text as strPrintf whatever the buffer's size,
// texts longer than the buffer whole, the first failure kept (a full device,
// a descriptor that fails midway, a directory it may not write), appending
// writers of several processes whose lines never mix, standard streams.
#include <gtest/gtest.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orveklib/core.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

using WriterTest = TempDirTest;

// One formatted text, through the writer and through strPrintf.
struct Row {
    // Only names the row when an assertion fails. The text itself comes from the two lambdas
    // below, which ROW gives this same literal.
    const char* format;
    std::function<bool(Writer*)> write;
    std::function<string(Arena*)> expected;
};

const std::string LONG_TEXT = pattern(100000, 3);
const std::string MEDIUM_TEXT(3000, 'm');

// A macro, so that one list of arguments feeds both calls and the two cannot drift apart. The
// lambdas capture nothing: the arguments are evaluated again at each call and may name only
// globals and constants. __VA_ARGS__ needs at least one argument, which is why a row without
// directives still ends in "%s" with an empty string.
#define ROW(fmt, ...)                                                    \
    Row {                                                                \
        fmt, [](Writer* w) { return writerPrint(w, fmt, __VA_ARGS__); }, \
            [](Arena* a) { return strPrintf(a, fmt, __VA_ARGS__); }      \
    }

std::vector<Row> rows() {
    return {
        ROW("%d %S\n", 42, STR("forty-two")),
        ROW("%s", ""),
        ROW("[%-8S|%8S]\n", STR("left"), STR("right")),
        ROW("%08.3f %e %g\n", 3.14159, 1e-300, 2.5),
        ROW("%zu %lld %llu %i\n", (size_t)SIZE_MAX, (long long)INT64_MIN, (unsigned long long)UINT64_MAX, -7),
        ROW("%x %X %o %c %% %p\n", 0xbeefu, 0xcafeu, 8u, 'c', (void*)0x1234),
        ROW("%s|\n", MEDIUM_TEXT.c_str()),  // longer than a small buffer
        ROW("%S|\n", view(LONG_TEXT)),      // longer than any buffer below
        ROW("%.*s|%5S\n", 3, "abcdef", STR("")),
        ROW("%'d %S\n", 1234567, STR("\x80\xff")),
        // Every directive of the writer's plain path, at the ends of its ranges.
        ROW("%d %i %u|%ld %li %lu|%lld %llu|%zd %zu\n", INT32_MIN, INT32_MAX, UINT32_MAX, LONG_MIN, 0L, ULONG_MAX,
            (long long)INT64_MIN, 0ull, (ptrdiff_t)-1, (size_t)0),
        ROW("%c%c%c%%%s|%S|%s\n", 'a', 0, 255, (const char*)nullptr, string{nullptr, 0}, "\xe9"),
        ROW("no directive at all%s", ""),
        ROW("50%% of %d%s", 7, "%"),
    };
}

TEST_F(WriterTest, PrintsTheTextStrPrintfMakesWhateverTheBuffer) {
    // The expected text stays in the arena for the whole test: thirty rounds of a little over
    // 103,000 bytes, about 3.1 MB, with room left for the largest buffer of 1 MiB.
    TestArena t(8 << 20);
    std::string expected;
    // Thirty rounds, and not one, so that the same rows meet the end of the buffer at different
    // offsets.
    for (int i = 0; i < 30; i++) {
        for (const Row& row : rows()) expected += str(row.expected(t.arena));
    }
    // Capacity 0 stands for a request below the minimum, which the writer raises to
    // WRITER_MIN_CAPACITY. The largest buffer takes several rounds before it has to write.
    for (size_t capacity : {(size_t)0, (size_t)1024, (size_t)1500, (size_t)4096, (size_t)1 << 20}) {
        for (bool appending : {false, true}) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + (appending ? ", appending" : ""));
            std::string file = dir + "/out";
            // All the passes share one path, and an appending writer would add to what the pass
            // before it left.
            fs::remove(file);
            size_t before = t.arena->head;
            Writer w = appending ? writerForFileAppend(t.arena, view(file), capacity)
                                 : writerForFile(t.arena, view(file), capacity);
            ASSERT_TRUE(w.valid) << strerror(w.error);
            EXPECT_EQ(w.capacity, std::max(capacity, WRITER_MIN_CAPACITY));
            for (int i = 0; i < 30; i++) {
                for (const Row& row : rows()) ASSERT_TRUE(row.write(&w)) << row.format;
            }
            EXPECT_TRUE(writerClose(&w));
            EXPECT_EQ(w.error, 0);
            EXPECT_EQ(w.descriptor, -1);
            std::string got = readFile(file);
            // The sizes are compared first, and the texts through EXPECT_TRUE, so that a mismatch
            // does not print megabytes of text.
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
            // Closing does not hand the buffer back; rewinding to the head noted before the writer
            // was made does, and each pass starts with the same room.
            arenaFreeFrom(t.arena, before);
        }
    }
}

TEST_F(WriterTest, StringsOfEveryLengthAroundTheBufferGoOutWholeAndInOrder) {
    const size_t capacity = 1024;
    // The marker printed after each text shifts the next one. After lengths 0 and 1 with "<0>" and
    // "<1>", 7 bytes are used, so the text of 1023 no longer fits in the 1017 that are left.
    const size_t lengths[] = {0, 1, capacity - 1, capacity, capacity + 1, 1, 3 * capacity, 512, 511, 513, 100000};
    for (bool appending : {false, true}) {
        SCOPED_TRACE(appending ? "appending" : "plain");
        std::string file = dir + (appending ? "/appended" : "/plain");
        TestArena t(1 << 20);
        Writer w = appending ? writerForFileAppend(t.arena, view(file), capacity)
                             : writerForFile(t.arena, view(file), capacity);
        std::string expected;
        unsigned seed = 0;
        for (size_t length : lengths) {
            // Some texts hold newlines, for the appending writer's line ends.
            std::string text = pattern(length, seed++);
            ASSERT_TRUE(writerWriteStr(&w, view(text)));
            ASSERT_TRUE(writerPrint(&w, "<%zu>", length));
            expected += text + "<" + std::to_string(length) + ">";
        }
        // The file is read between the flush and the close, so the flush alone must have brought
        // out everything.
        EXPECT_TRUE(writerFlush(&w));
        EXPECT_EQ(readFile(file), expected);
        EXPECT_TRUE(writerClose(&w));
    }
}

TEST_F(WriterTest, AFileIsCreatedOrTruncatedAndNothingIsWrittenUntilAFlush) {
    std::string file = dir + "/out";
    writeFile(file, "a much longer old text\n");
    TestArena t(1 << 20);
    Writer w = writerForFile(t.arena, view(file), 4096);
    ASSERT_TRUE(w.valid);
    EXPECT_EQ(readFile(file), "");
    writerPrint(&w, "%s\n", "new");
    EXPECT_EQ(readFile(file), "");  // buffered
    EXPECT_TRUE(writerFlush(&w));
    EXPECT_EQ(readFile(file), "new\n");
    EXPECT_TRUE(writerClose(&w));

    // Nothing flushes a writer when the program ends.
    ChildResult child = runInChild(
        [&] {
            // The child returns with neither writerFlush nor writerClose, so its 14 bytes never
            // leave the buffer.
            TestArena mine(1 << 20);
            Writer lost = writerForFile(mine.arena, view(dir + "/lost"), 4096);
            writerPrint(&lost, "never written\n");
            return 0;
        },
        false);
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(readFile(dir + "/lost"), "");
}

TEST_F(WriterTest, TheFirstFailedWriteIsKeptAndEveryLaterCallReportsIt) {
    TestArena t(1 << 20);
    // A device that takes no byte.
    Writer full = writerForFile(t.arena, STR("/dev/full"), 1024);
    ASSERT_TRUE(full.valid) << strerror(full.error);
    EXPECT_TRUE(writerPrint(&full, "%d\n", 1));  // still in the buffer
    EXPECT_FALSE(writerFlush(&full));
    EXPECT_EQ(full.error, ENOSPC);
    // These two bytes would fit in the buffer: the call fails because of the kept error, not
    // because of a new write.
    EXPECT_FALSE(writerPrint(&full, "%d\n", 2));
    EXPECT_FALSE(writerWriteStr(&full, STR("x")));
    EXPECT_FALSE(writerFlush(&full));
    EXPECT_FALSE(writerClose(&full));
    EXPECT_EQ(full.error, ENOSPC);

    // A descriptor that fails midway: the process may write 10,000 bytes.
    std::string file = dir + "/limited";
    ChildResult child = runInChild(
        [&] {
            // At the file size limit the kernel sends SIGXFSZ, which would kill the child. With
            // the signal ignored, write fails with EFBIG instead, and the writer can keep that
            // error.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {10000, 10000};
            setrlimit(RLIMIT_FSIZE, &limit);
            TestArena mine(1 << 20);
            Writer w = writerForFile(mine.arena, view(file), 4096);
            // Each line has 41 bytes, so all 1000 would make 41,000, and the limit falls inside
            // the 244th. Prints go on succeeding after that until the buffer has to be written,
            // hence the loose lower bound of 200.
            int printed = 0;
            while (printed < 1000 && writerPrint(&w, "line %04d of a file that grows too large\n", printed)) printed++;
            if (printed == 1000 || printed < 200) return 1;  // the failure came at the first write past the limit
            if (writerFlush(&w) || writerClose(&w)) return 2;
            // The exit status carries the errno to the parent; 1 and 2 are taken by the child's
            // own checks.
            return w.error;
        },
        false);
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.status, EFBIG);
    std::string written = readFile(file);
    // The part of the last write that still fitted under the limit stays in the file, so it ends
    // in the middle of a line and at exactly 10,000 bytes.
    EXPECT_EQ(written.size(), 10000u);
    TestArena model(1 << 20);
    std::string expected;
    for (int i = 0; expected.size() < 10000; i++) {
        expected += str(strPrintf(model.arena, "line %04d of a file that grows too large\n", i));
    }
    EXPECT_EQ(written, expected.substr(0, 10000));
}

// A disk that fills up: a tmpfs of 64 KiB, and 200 KiB through the writer.
TEST_F(WriterTest, AFullDiskIsKeptAsTheFirstFailure) {
    std::string small = dir + "/small";
    fs::create_directory(small);
    ChildResult child = runInChild(
        [&] {
            if (!mountSmallTmpfs(small, 64 * 1024)) return CHILD_CANNOT_MOUNT;
            TestArena mine(1 << 20);
            Writer w = writerForFile(mine.arena, view(small + "/out"), 4096);
            std::string line = pattern(99, 4) + "\n";
            int ok = 0;
            // The loop does not stop at the first failure. Since an error is kept, a sum of 2000
            // means that no write failed, though 200,000 bytes cannot fit in 65,536.
            for (int i = 0; i < 2000; i++) ok += writerWriteStr(&w, view(line));
            if (ok == 2000 || writerClose(&w)) return 1;
            return w.error;
        },
        false);
    ASSERT_TRUE(child.ran) << child.why;
    if (child.status == CHILD_CANNOT_MOUNT) GTEST_SKIP() << "no small tmpfs could be mounted here (needs privilege)";
    EXPECT_EQ(child.status, ENOSPC);
}

TEST_F(WriterTest, WritersThatCannotBeMadeLeaveNothingBehind) {
    std::string existing = dir + "/existing";
    writeFile(existing, "kept");
    struct Case {
        const char* name;
        std::string file;
        size_t arenaBytes;
        int32 error;
    };
    // The explicit length 4 keeps the NUL in the name, where a plain literal would end at "o". In
    // the last row an arena of 2048 bytes cannot hold a buffer of 4096, and the old content
    // survives only if the buffer is reserved before the file is opened.
    const Case cases[] = {
        {"a missing directory", dir + "/none/out", 1 << 20, ENOENT},
        {"a directory", dir, 1 << 20, EISDIR},
        {"a NUL inside the name", std::string("o\0ut", 4), 1 << 20, EINVAL},
        {"no room for the buffer: the file is not truncated", existing, 2048, ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestArena t(c.arenaBytes);
        for (bool appending : {false, true}) {
            size_t before = t.arena->head;
            Writer w = appending ? writerForFileAppend(t.arena, view(c.file), 4096)
                                 : writerForFile(t.arena, view(c.file), 4096);
            EXPECT_FALSE(w.valid);
            EXPECT_EQ(w.error, c.error);
            EXPECT_EQ(w.descriptor, -1);
            // A failed constructor must give back whatever it took from the arena, or repeated
            // attempts would use it up.
            EXPECT_EQ(t.arena->head, before);
            EXPECT_FALSE(writerPrint(&w, "%d", 1));
            EXPECT_FALSE(writerClose(&w));
        }
    }
    EXPECT_EQ(readFile(existing), "kept");
    TestArena tiny(100);
    EXPECT_EQ(writerForStream(tiny.arena, StdStream_stdout, 4096).error, ENOMEM);

    // A directory its writer may not write to.
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    ChildResult child = runInChild(
        [&] {
            TestArena mine(1 << 20);
            Writer w = writerForFile(mine.arena, view(dir + "/denied"), 4096);
            // 100 reports a writer that was made after all, a value apart from EACCES.
            return w.valid ? 100 : w.error;
        },
        true);
    // Restored before the skip below can leave the test, so that the directory is writable again
    // on either path. Root ignores these bits, so the check means something only for a child
    // without that privilege.
    chmod(dir.c_str(), 0700);
    SKIP_UNLESS_RAN(child);
    EXPECT_EQ(child.status, EACCES);
    EXPECT_FALSE(fs::exists(dir + "/denied"));
}

TEST_F(WriterTest, AStreamWriterLeavesItsDescriptorOpen) {
    TestArena t(1 << 20);
    std::string out = captureFd(1, [&] {
        Writer w = writerForStream(t.arena, StdStream_stdout, 1024);
        // The numbers and commas come to 1090 bytes, just over the buffer of 1024, so output
        // leaves both during the loop and at the close.
        for (int i = 0; i < 300; i++) writerPrint(&w, "%d,", i);
        EXPECT_TRUE(writerClose(&w));
        EXPECT_TRUE(os_writeConsole(StdStream_stdout, STR("after")));  // descriptor 1 is still open
    });
    std::string expected;
    for (int i = 0; i < 300; i++) expected += std::to_string(i) + ",";
    EXPECT_EQ(out, expected + "after");
    std::string err = captureFd(2, [&] {
        Writer w = writerForStream(t.arena, StdStream_stderr, 1024);
        writerWriteStr(&w, STR("to standard error"));
        writerClose(&w);
    });
    EXPECT_EQ(err, "to standard error");
}

// Three processes append lines of up to 700 bytes to one log through
// writers of 1 KiB: every write is whole lines, so no line is cut by another.
TEST_F(WriterTest, AppendingWritersOfSeveralProcessesNeverMixTheirLines) {
    std::string log = dir + "/log";
    writeFile(log, "first line\n");
    const int writers = 3, lines = 3000;
    std::vector<pid_t> children;
    for (int id = 0; id < writers; id++) {
        // Forked directly so that all three writers run at the same time. Each child leaves
        // through _exit, which skips the parent's cleanup and the rest of the test.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A child that hangs is killed after 30 seconds, and the parent then sees a status
            // that is no normal exit.
            alarm(30);
            TestArena mine(1 << 20);
            Writer w = writerForFileAppend(mine.arena, view(log), 1024);
            std::string pad(700, (char)('a' + id));
            for (int n = 0; n < lines; n++) {
                int padding = (n * 131 + id * 17) % 690;
                if (!writerPrint(&w, "%d %d %.*s\n", id, n, padding, pad.c_str())) _exit(1);
            }
            _exit(writerClose(&w) ? 0 : 2);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::istringstream in(readFile(log));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "first line");
    // The processes may interleave in any order, but the lines of one writer must come in
    // sequence. A writer not seen before starts at 0.
    std::map<int, int> next;
    int count = 0;
    while (std::getline(in, line)) {
        int id = -1, n = -1, used = 0;
        // The blank before %n skips the space after the number, so used is where the padding
        // starts; %n does not count in the result of 2. For "0 0 " used is 4, the line's length,
        // and substr gives an empty string.
        ASSERT_EQ(sscanf(line.c_str(), "%d %d %n", &id, &n, &used), 2) << line.substr(0, 60);
        ASSERT_TRUE(id >= 0 && id < writers) << line.substr(0, 60);
        ASSERT_EQ(n, next[id]) << "writer " << id;
        next[id]++;
        int padding = (n * 131 + id * 17) % 690;
        ASSERT_EQ(line.substr((size_t)used), std::string((size_t)padding, (char)('a' + id)))
            << "writer " << id << " line " << n;
        count++;
    }
    // The sequence check cannot notice lines missing from a writer's end; the total of 9000 does.
    EXPECT_EQ(count, writers * lines);
}

}  // namespace
