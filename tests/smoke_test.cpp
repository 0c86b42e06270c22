/*
 * Runs the day 3 program once; EXPECT checks continue after failure, so status, output and error
 * mismatches all show together.
 */
#include <gtest/gtest.h>

#include "support.h"

TEST(Smoke, SolverRunsOnTheSample) {
    RunResult r = runProgram(ORVEK_DAY3_PATH, {}, ORVEK_SOURCE_DIR "/examples");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "17471\n");
    EXPECT_EQ(r.err, "");
}
