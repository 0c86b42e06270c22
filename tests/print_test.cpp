// Print front-ends: the print/println pointers and where they write, the
// list and string printers, and intCompare.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "orveklib/core.h"
#include "support.h"

namespace {

// The pointers as the program loaded them, before any test ran.
PrintFunction* const LOAD_PRINT = print;
// Both copies hold the pointer's value from start-up, so a later setStderr cannot change what the
// tests compare against.
PrintFunction* const LOAD_PRINTLN = println;

// Both streams are kept so that a test can also demand silence on the one that should not be
// written to.
struct Output {
    std::string out, err;
};

// What `body` writes to descriptors 1 and 2.
template <typename Body>
Output capture(Body body) {
    Output o;
    // The captures are nested: the inner one runs the body with descriptor 2 redirected and its
    // text goes to err, while the outer one holds descriptor 1 for that whole time and its text
    // goes to out.
    o.out = captureFd(1, [&] { o.err = captureFd(2, body); });
    return o;
}

class PrintTest : public ::testing::Test {
protected:
    // The print pointers are global. This runs even after a fatal assertion, so a test that
    // stopped while on standard error does not pass that state to the next.
    void TearDown() override { setStdout(); }
};

TEST_F(PrintTest, PrintlnWritesToStandardOutputWithoutASetCall) {
    // Being the first test of this fixture, it runs in the default order before any TearDown of
    // the fixture has called setStdout.
    Output o = capture([] { println("%d", 224); });
    EXPECT_EQ(o.out, "224\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(PrintTest, SetStderrSendsEveryPrinterToDescriptor2AndSetStdoutBringsThemBack) {
    int values[] = {1};
    // Reused for both streams, so the same calls must give the same bytes on each. print adds no
    // newline, which is why "p1 " and "lx" share a line in the expected text.
    auto everything = [&] {
        print("p%d ", 1);
        println("l%S", STR("x"));
        printStr(STR("s"));
        printIntList(IntList{values, 1, 1});
    };
    const std::string text = "p1 lx\ns\n{ 1 } length: 1, capacity: 1\n";

    // Called outside the capture on purpose: the pointers choose a descriptor number, and capture
    // redirects what that number leads to.
    setStderr();
    Output toErr = capture(everything);
    EXPECT_EQ(toErr.out, "");
    EXPECT_EQ(toErr.err, text);

    setStdout();
    Output toOut = capture(everything);
    EXPECT_EQ(toOut.out, text);
    EXPECT_EQ(toOut.err, "");
}

TEST_F(PrintTest, SetStdoutRestoresTheLoadTimePointers) {
    EXPECT_EQ(print, LOAD_PRINT);
    EXPECT_EQ(println, LOAD_PRINTLN);
    setStderr();
    EXPECT_NE(print, LOAD_PRINT);
    EXPECT_NE(println, LOAD_PRINTLN);
    EXPECT_NE(print, println);
    // A second setStderr in a row must not need a second setStdout: the calls set a state, they do
    // not nest.
    setStderr();
    setStdout();
    EXPECT_EQ(print, LOAD_PRINT);
    EXPECT_EQ(println, LOAD_PRINTLN);
}

TEST_F(PrintTest, PrintIntListTable) {
    struct Case {
        std::vector<int> values;
        // Passed through as a number to print, with no memory behind it: the first row claims 8
        // over three ints, so the printer may read no further than the length.
        size_t capacity;
        std::string expected;
    };
    // The empty list has two spaces between its braces, because the opening "{ " and the closing "
    // }" are printed with nothing in between.
    const Case cases[] = {
        {{1, 2, 3}, 8, "{ 1, 2, 3 } length: 3, capacity: 8\n"},
        {{}, 4, "{  } length: 0, capacity: 4\n"},
        {{-5}, 1, "{ -5 } length: 1, capacity: 1\n"},
        {{INT_MIN, INT_MAX}, 2, "{ -2147483648, 2147483647 } length: 2, capacity: 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<int> values = c.values;
        // For the empty row data() may be null, so a length of 0 must keep the printer from
        // reading through it.
        Output o = capture([&] { printIntList(IntList{values.data(), values.size(), c.capacity}); });
        EXPECT_EQ(o.out, c.expected);
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(PrintTest, PrintStrListTable) {
    struct Case {
        std::vector<string> values;
        size_t capacity;
        std::string expected;
    };
    // Elements are wrapped in quotes but not escaped, so a quote inside one appears bare in the
    // output. A null string with length 0 prints just like an empty one.
    const Case cases[] = {
        {{STR("a"), STR("bc")}, 2, "{ \"a\", \"bc\" } length: 2, capacity: 2\n"},
        {{STR("say \"hi\"")}, 3, "{ \"say \"hi\"\" } length: 1, capacity: 3\n"},
        {{STR(""), string{nullptr, 0}}, 2, "{ \"\", \"\" } length: 2, capacity: 2\n"},
        {{}, 0, "{  } length: 0, capacity: 0\n"},
        {{STR("50%d")}, 1, "{ \"50%d\" } length: 1, capacity: 1\n"},  // bytes are data, not a format
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<string> values = c.values;
        Output o = capture([&] { printStrList(StringList{values.data(), values.size(), c.capacity}); });
        EXPECT_EQ(o.out, c.expected);
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(PrintTest, PrintStrTable) {
    struct Case {
        string s;
        std::string expected;
    };
    // The row with a NUL gives its expected length, 4, explicitly; built from the literal alone,
    // the std::string would end at the NUL and hold just "a".
    const Case cases[] = {
        {STR(""), "\n"},         {string{nullptr, 0}, "\n"},
        {STR("abc"), "abc\n"},   {STR("a\0b"), std::string("a\0b\n", 4)},
        {STR("100%"), "100%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(capture([&] { printStr(c.s); }).out, c.expected);
    }
}

// Every write() made to `fd` while `body` runs, one string per write: the
// descriptor is a record-preserving socket for the time being.
std::vector<std::string> writesTo(int fd, const std::function<void()>& body) {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, where a pipe would run the writes together. On
    // failure the returned message matches neither an expected write nor an empty list, so the
    // caller's check fails and shows it.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return {"socketpair failed"};
    int saved = dup(fd);
    dup2(pair[0], fd);
    // Nothing is read until the body returns, so its output must fit in the socket's buffer;
    // beyond that a write would block for good.
    body();
    dup2(saved, fd);
    close(saved);
    // pair[0] stays open while reading: every record, even an empty one, is
    // then a write, and the end comes as "nothing more yet".
    std::vector<std::string> writes;
    // A record longer than this would be cut off by recv and its rest lost, so the texts under
    // test must stay below 4096 bytes.
    char buffer[4096];
    ssize_t got;
    while ((got = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) writes.emplace_back(buffer, (size_t)got);
    close(pair[0]);
    close(pair[1]);
    return writes;
}

// printTo/printlnTo reach the stream they are given in one write each,
// whichever stream the print pointers hold, and leave the pointers alone.
TEST_F(PrintTest, PrintToWritesOnceToTheGivenStream) {
    struct Case {
        const char* name;
        // Puts the print pointers on the opposite stream in the rows for standard output: a
        // printTo that went through them would land on descriptor 2 and be caught there.
        bool pointersOnStderr;
        int fd;
        std::string expected;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"printlnTo stderr", false, 2, "e 7 ab\n", [] { printlnTo(StdStream_stderr, "e %d %S", 7, STR("ab")); }},
        {"printTo stderr", false, 2, "e 7", [] { printTo(StdStream_stderr, "e %d", 7); }},
        {"printlnTo stdout while print is on stderr", true, 1, "o 1\n", [] { printlnTo(StdStream_stdout, "o %d", 1); }},
        {"printTo stdout while print is on stderr", true, 1, "o", [] { printTo(StdStream_stdout, "o"); }},
        {"printlnTo of a null format", false, 2, "\n", [] { printlnTo(StdStream_stderr, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pointersOnStderr) setStderr();
        // Taken after the switch above, so the later comparison is with this row's own starting
        // state.
        PrintFunction* before = print;
        std::vector<std::string> other;
        // 3 - c.fd is the other stream: 1 for 2, and 2 for 1. The expected list has one entry, so
        // text and newline sent as two writes, "e 7 ab" and then "\n", would fail although the
        // bytes are the same.
        std::vector<std::string> writes = writesTo(c.fd, [&] { other = writesTo(3 - c.fd, c.call); });
        EXPECT_EQ(writes, std::vector<std::string>{c.expected});
        EXPECT_TRUE(other.empty());
        EXPECT_EQ(print, before);
        // Needed inside the loop, as TearDown comes after the last row: the null-format row
        // follows two rows on standard error and expects the pointers back on standard output.
        setStdout();
    }
}

TEST(IntCompare, ThreeWayWithoutOverflow) {
    struct Case {
        int a, b, expected;
    };
    // Comparing by subtraction would fail here: INT_MIN - 1 does not fit in an int. The results
    // must be exactly -1, 0 or 1, not just have the right sign.
    const Case cases[] = {
        {3, 5, -1},
        {5, 3, 1},
        {4, 4, 0},
        {INT_MIN, 1, -1},
        {1, INT_MIN, 1},
        {INT_MAX, INT_MIN, 1},
        {INT_MIN, INT_MAX, -1},
        {INT_MIN, INT_MIN, 0},
        {-1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
        EXPECT_EQ(intCompare(&c.a, &c.b), c.expected);
    }
}

TEST(IntCompare, SortsAscendingWithQsort) {
    // Holds both extremes and a repeated 5, so the sort meets the overflow-prone pairs as well as
    // an equal one.
    int values[] = {5, INT_MIN, 0, INT_MAX, -7, 5, 1};
    qsort(values, 7, sizeof(int), intCompare);
    const int expected[] = {INT_MIN, -7, 0, 1, 5, 5, INT_MAX};
    for (int i = 0; i < 7; i++) EXPECT_EQ(values[i], expected[i]);
}

}  // namespace
