// The version macros of core.h against the CMake project's version, which the
// package files and the Debian package carry: a release that bumps one and
// not the other fails here.
#include <gtest/gtest.h>

#include <string>

#include "orveklib/core.h"

TEST(Version, MacrosMatchTheProjectVersion) {
    EXPECT_STREQ(ORVEK_VERSION_STRING, ORVEK_PROJECT_VERSION);
    EXPECT_EQ(ORVEK_VERSION_MAJOR, ORVEK_PROJECT_VERSION_MAJOR);
    EXPECT_EQ(ORVEK_VERSION_MINOR, ORVEK_PROJECT_VERSION_MINOR);
    EXPECT_EQ(ORVEK_VERSION_PATCH, ORVEK_PROJECT_VERSION_PATCH);
    EXPECT_EQ(std::string(ORVEK_VERSION_STRING), std::to_string(ORVEK_VERSION_MAJOR) + "." +
                                                     std::to_string(ORVEK_VERSION_MINOR) + "." +
                                                     std::to_string(ORVEK_VERSION_PATCH));
}
