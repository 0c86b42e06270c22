// Clocks (monotonic and wall, in nanoseconds), a sleep that signals do not
// shorten, and environment variables by length-counted name.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "orveklib/core.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

TEST(Clocks, TheMonotonicClockAdvancesAndTheWallClockIsTheSystemTime) {
    uint64 before = os_monotonicNanoseconds();
    uint64 previous = before;
    for (int i = 0; i < 1000; i++) {
        uint64 now = os_monotonicNanoseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
    struct timespec system;
    clock_gettime(CLOCK_REALTIME, &system);
    uint64 wall = os_wallNanoseconds();
    uint64 systemNanoseconds = (uint64)system.tv_sec * 1000000000u + (uint64)system.tv_nsec;
    EXPECT_GE(wall, systemNanoseconds);
    EXPECT_LT(wall - systemNanoseconds, 1000000000u);  // the same clock, read a moment later
    EXPECT_EQ(wall / 1000000000u / 86400, (uint64)time(nullptr) / 86400);
}

// Signals every millisecond, handled without SA_RESTART, end each nanosleep
// early: the sleep goes on for the time that is left.
TEST(Clocks, ASleepLastsTheWholeTimeAcrossSignals) {
    for (uint32 milliseconds : {0u, 1u, 30u}) {
        SCOPED_TRACE(milliseconds);
        InterruptingTimer timer;
        uint64 start = os_monotonicNanoseconds();
        os_sleepMilliseconds(milliseconds);
        uint64 slept = os_monotonicNanoseconds() - start;
        EXPECT_GE(slept, (uint64)milliseconds * 1000000u);
    }
}

TEST(Environment, VariablesByName) {
    setenv("ORVEK_TEST_VALUE", "some value", 1);
    setenv("ORVEK_TEST_EMPTY", "", 1);
    setenv("ORVEK_TEST_EQUALS", "a=b", 1);
    unsetenv("ORVEK_TEST_MISSING");
    struct Case {
        const char* name;
        std::string variable;
        bool valid;
        std::string value;
    };
    const Case cases[] = {
        {"a variable", "ORVEK_TEST_VALUE", true, "some value"},
        {"an empty value is valid", "ORVEK_TEST_EMPTY", true, ""},
        {"a value holding =", "ORVEK_TEST_EQUALS", true, "a=b"},
        {"a missing variable", "ORVEK_TEST_MISSING", false, ""},
        {"a prefix of a name", "ORVEK_TEST_VAL", false, ""},
        {"a name longer than one set", "ORVEK_TEST_VALUES", false, ""},
        {"the empty name", "", false, ""},
        {"a name holding =", "ORVEK_TEST_EQUALS=a", false, ""},
        {"a name holding a NUL", std::string("ORVEK_TEST_VALUE\0x", 18), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringResult got = os_getEnvironment(view(c.variable));
        EXPECT_EQ(got.valid, c.valid);
        EXPECT_EQ(str(got.result), c.value);
    }
    // A name that is not NUL-terminated in memory.
    std::string padded = "ORVEK_TEST_VALUEXYZ";
    EXPECT_EQ(str(os_getEnvironment(string{padded.data(), 16}).result), "some value");
    unsetenv("ORVEK_TEST_VALUE");
    unsetenv("ORVEK_TEST_EMPTY");
    unsetenv("ORVEK_TEST_EQUALS");
}

}  // namespace
