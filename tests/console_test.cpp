// Console output: os_print/os_println choose the descriptor, format in the
// first scratch arena, give it back, and get every byte out.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "orveklib/core.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

// Runs the console functions with descriptors 0, 1 and 2 captured and compares what arrived on
// them with the expected text. callPrint and callPrintln turn their arguments into the va_list
// that os_print and os_println take, and captureAll collects the three streams around a body.
// Several tests also fill or hold the first scratch arena and compare its head before and after.
// Descriptors and scratch arenas are shared state, so a test that changes them puts them back
// before it goes on.
void callPrint(StdStream target, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    os_print(target, fmt, list);
    va_end(list);
}

void callPrintln(StdStream target, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    os_println(target, fmt, list);
    va_end(list);
}

struct Streams {
    std::string in, out, err;  // what reached descriptors 0, 1 and 2
};

// The captures are nested, so the body runs with all three descriptors redirected and text on the
// wrong one is seen. A failed check inside the body prints into the capture as well.
Streams captureAll(const std::function<void()>& body) {
    Streams s;
    s.in = captureFd(0, [&] { s.out = captureFd(1, [&] { s.err = captureFd(2, body); }); });
    return s;
}

// Both scratch arenas stand where they stood before the call.
struct ScratchHeads {
    // The heads are read when the object is made, so it has to be declared before the call under
    // test.
    size_t h0 = scratchArenas[0]->head, h1 = scratchArenas[1]->head;
    bool unchanged() const { return scratchArenas[0]->head == h0 && scratchArenas[1]->head == h1; }
};

TEST(Console, TargetsChooseTheDescriptor) {
    struct Case {
        const char* name;
        StdStream target;
        int fd;
    };
    // Values outside the three named targets, here 7 and 3, are expected to go to standard output.
    const Case cases[] = {
        {"stdout", StdStream_stdout, 1}, {"stdin", StdStream_stdin, 0}, {"stderr", StdStream_stderr, 2},
        {"value 7", (StdStream)7, 1},    {"value 3", (StdStream)3, 1},
    };
    for (const Case& c : cases) {
        for (int ln = 0; ln < 2; ln++) {
            SCOPED_TRACE(std::string(c.name) + (ln ? " os_println" : " os_print"));
            Streams s = captureAll([&] {
                if (ln) callPrintln(c.target, "t %d", 5);
                else callPrint(c.target, "t %d", 5);
            });
            std::string expected = ln ? "t 5\n" : "t 5";
            EXPECT_EQ(s.in, c.fd == 0 ? expected : "");
            EXPECT_EQ(s.out, c.fd == 1 ? expected : "");
            EXPECT_EQ(s.err, c.fd == 2 ? expected : "");
        }
    }
}

// The table test compares expected with standard output and wants the other two streams empty, so
// a row's call has to print to stdout.
struct ConsoleRow {
    const char* name;
    std::string expected;
    std::function<void()> call;
};

const ConsoleRow CONSOLE_ROWS[] = {
    {"println of an int", "224\n", [] { callPrintln(StdStream_stdout, "%d", 224); }},
    {"println of a null format", "\n", [] { callPrintln(StdStream_stdout, nullptr); }},
    {"println of an empty format", "\n", [] { callPrintln(StdStream_stdout, ""); }},
    // The trailing % and the appended newline form one unknown conversion,
    // printed as the newline itself.
    {"println of '50%'", "50\n", [] { callPrintln(StdStream_stdout, "50%"); }},
    {"println of %S and %d", "ab|3\n", [] { callPrintln(StdStream_stdout, "%S|%d", STR("ab"), 3); }},
    {"print of an empty format", "", [] { callPrint(StdStream_stdout, ""); }},
    {"print of an int", "224", [] { callPrint(StdStream_stdout, "%d", 224); }},
    {"print of a string with NUL", std::string("a\0b", 3), [] { callPrint(StdStream_stdout, "%S", STR("a\0b")); }},
};

TEST(Console, FormatsTableAndGivesTheScratchBack) {
    for (const ConsoleRow& row : CONSOLE_ROWS) {
        SCOPED_TRACE(row.name);
        ScratchHeads heads;
        Streams s = captureAll(row.call);
        EXPECT_EQ(s.out, row.expected);
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(s.in, "");
        EXPECT_TRUE(heads.unchanged());
    }
}

TEST(Console, StringLivingInTheFirstScratchArenaIsKept) {
    Scratch held = scratchStart(nullptr, 0);
    // The test means something only if the text lies in the very arena that the console functions
    // format in.
    ASSERT_EQ(held.arena, scratchArenas[0]);
    std::string big(3000, 'q');
    // The text is 3007 bytes, 7 for "kept 9 " and 3000 for the q's. Formatting that started below
    // the held head would overwrite it.
    string kept = strPrintf(held.arena, "kept %d %S", 9, view(big));
    std::string before = str(kept);
    size_t head = held.arena->head;

    Streams s = captureAll([&] {
        callPrintln(StdStream_stdout, "%S", kept);
        callPrint(StdStream_stderr, "[%S]", kept);
    });
    EXPECT_EQ(s.out, before + "\n");
    EXPECT_EQ(s.err, "[" + before + "]");
    EXPECT_EQ(str(kept), before);
    EXPECT_EQ(held.arena->head, head);
    scratchEnd(held);
}

TEST(Console, WriteConsoleWritesEveryByteOrNothing) {
    Streams s = captureAll([] {
        EXPECT_TRUE(os_writeConsole(StdStream_stderr, STR("abc")));
        // Empty text on an open descriptor counts as success, even with a null pointer.
        EXPECT_TRUE(os_writeConsole(StdStream_stdout, string{nullptr, 0}));
    });
    EXPECT_EQ(s.err, "abc");
    EXPECT_EQ(s.out, "");
}

// With the first scratch arena full, or left with room for the amended format
// but not for the text, the text still arrives whole, in pieces, and the arena
// is left as it was.
TEST(Console, FullScratchArenaStillWritesEverything) {
    std::string long1(1500, 'x');  // three pieces of the formatting library's buffer
    // The repeating alphabet makes lost or swapped pieces visible: offsets 0, 512 and 1024 fall on
    // the letters a, s and k.
    for (size_t i = 0; i < long1.size(); i++) long1[i] = (char)('a' + i % 26);
    const std::string longFormat = std::string(300, '-') + "%d";  // too long to amend on the stack
    struct Case {
        const char* name;
        size_t room;  // bytes left free in the first scratch arena
        StdStream target;
        std::string expected;
        std::function<void()> call;
    };
    // A room of 5 bytes holds the amended format, which takes 4 with its newline and terminator,
    // but not the 1501 bytes of output. A room of 100 holds just a part of the 1500-byte text.
    const Case cases[] = {
        {"print, no room", 0, StdStream_stdout, "t 5", [] { callPrint(StdStream_stdout, "t %d", 5); }},
        {"println, no room", 0, StdStream_stdout, "t 5\n", [] { callPrintln(StdStream_stdout, "t %d", 5); }},
        {"println of a null format, no room", 0, StdStream_stdout, "\n",
         [] { callPrintln(StdStream_stdout, nullptr); }},
        {"println of '50%', no room", 0, StdStream_stdout, "50\n", [] { callPrintln(StdStream_stdout, "50%"); }},
        {"print of a long text, no room", 0, StdStream_stdout, long1,
         [&] { callPrint(StdStream_stdout, "%S", view(long1)); }},
        {"println of a long text, no room", 0, StdStream_stdout, long1 + "\n",
         [&] { callPrintln(StdStream_stdout, "%S", view(long1)); }},
        {"println, room for the format only", 5, StdStream_stdout, long1 + "\n",
         [&] { callPrintln(StdStream_stdout, "%S", view(long1)); }},
        {"print, room for part of the text", 100, StdStream_stdout, long1,
         [&] { callPrint(StdStream_stdout, "%S", view(long1)); }},
        {"println of a long format, no room", 0, StdStream_stdout, std::string(300, '-') + "7\n",
         [&] { callPrintln(StdStream_stdout, longFormat.c_str(), 7); }},
        {"println to stderr, no room", 0, StdStream_stderr, "e 1\n", [] { callPrintln(StdStream_stderr, "e %d", 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena* first = scratchArenas[0];
        size_t start = first->head;
        // Takes all that is free except c.room bytes, so the call under test meets a nearly full
        // arena.
        ASSERT_NE(pushSize(first, first->capacity - first->head - c.room), nullptr);
        size_t full = first->head;
        Streams s = captureAll(c.call);
        // Compared before arenaFreeFrom, which moves the head back to start for the next case and
        // would hide a difference.
        EXPECT_EQ(first->head, full);
        arenaFreeFrom(first, start);
        const std::string& got = c.target == StdStream_stderr ? s.err : s.out;
        const std::string& other = c.target == StdStream_stderr ? s.out : s.err;
        EXPECT_EQ(got.size(), c.expected.size());
        // Compared through EXPECT_TRUE so that a failure shows the first 60 characters instead of
        // both long texts.
        EXPECT_TRUE(got == c.expected) << got.substr(0, 60);
        EXPECT_EQ(other, "");
    }
}

TEST(Console, WriteConsoleReportsAFailedWrite) {
    struct Case {
        const char* name;
        const char* replacement;  // opened over descriptor 1; null: descriptor 1 closed
        string text;
    };
    // A closed descriptor is a failure even for an empty text, though the same text succeeds on an
    // open one. Writes to /dev/full fail with ENOSPC.
    const Case cases[] = {
        {"closed descriptor", nullptr, STR("abc")},
        {"closed descriptor, empty text", nullptr, string{nullptr, 0}},
        {"full device", "/dev/full", STR("abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int saved = dup(1);
        ASSERT_GE(saved, 0);
        close(1);
        if (c.replacement) {
            // open returns the lowest free descriptor, which is 1 right after the close, as long
            // as 0 is open.
            ASSERT_EQ(open(c.replacement, O_WRONLY), 1);
        }
        // The result is kept and checked after descriptor 1 is restored, since a failure message
        // printed earlier would be lost.
        bool written = os_writeConsole(StdStream_stdout, c.text);
        dup2(saved, 1);
        close(saved);
        EXPECT_FALSE(written);
    }
}

TEST(Console, LongTextSurvivesInterruptedAndShortWrites) {
    // 4 MiB is far more than a pipe normally holds, so the writer has to block and resume many
    // times.
    std::string text(4 << 20, ' ');
    for (size_t i = 0; i < text.size(); i++) text[i] = (char)('a' + i % 23);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    std::string received;
    // The reader needs its own thread, as a single one would block for good on the full pipe.
    // Nothing between here and the join may return early: destroying a joinable thread ends the
    // process.
    std::thread reader([&] {
        blockAlarm();   // the writer takes the signals
        usleep(20000);  // let the pipe fill up first
        char buffer[65536];
        for (;;) {
            ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            received.append(buffer, (size_t)got);
        }
    });

    int saved = dup(1);
    dup2(fds[1], 1);
    // Leaves descriptor 1 as the one write end, so that restoring it below is enough to end the
    // reader's loop.
    close(fds[1]);
    {
        // The inner scope limits the timer to the print call, so it is gone before the descriptors
        // are put back.
        InterruptingTimer timer;
        callPrintln(StdStream_stdout, "%S", view(text));
    }
    dup2(saved, 1);  // drops the last write end: the reader sees the end
    close(saved);
    // The join comes before received is compared and before the read end is closed, as the reader
    // uses both until it finishes.
    reader.join();
    close(fds[0]);

    EXPECT_EQ(received.size(), text.size() + 1);
    EXPECT_TRUE(received == text + "\n");
}

}  // namespace
