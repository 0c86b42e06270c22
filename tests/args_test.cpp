// Program arguments: getArgs copies argv[1..] into the arena, element array
// first, then the bytes of each argument. The library's main is exercised end
// to end by the solver tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orveklib/core.h"
#include "support.h"

namespace {

struct ArgsCase {
    const char* name;
    int argc;
    std::vector<std::string> argv;  // argv[0] included when present
    std::vector<std::string> expected;
};

const ArgsCase ARGS_CASES[] = {
    {"program name only", 1, {"prog"}, {}},
    {"three arguments, one empty", 4, {"prog", "a", "", "bcd"}, {"a", "", "bcd"}},
    {"one argument", 2, {"prog", "only"}, {"only"}},
    {"no program name", 0, {}, {}},
    {"negative count", -1, {}, {}},
};

TEST(GetArgs, CopiesTheArgumentsAfterTheProgramName) {
    for (const ArgsCase& c : ARGS_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> storage = c.argv;
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);

        TestArena t(4096);
        Arena* a = t.arena;
        ASSERT_EQ((uintptr_t)a->memory % alignof(string), 0u);  // so the array starts at the top
        StringList list = getArgs(a, c.argc, argv.data());

        ASSERT_EQ(list.length, c.expected.size());
        EXPECT_EQ(list.capacity, c.expected.size());
        if (c.expected.empty()) {
            EXPECT_EQ(a->head, 0u);
            continue;
        }
        // The element array comes first, then each argument's bytes in order.
        EXPECT_EQ((byte*)list.data, a->memory);
        byte* bytes = a->memory + c.expected.size() * sizeof(string);
        std::string joined;
        for (size_t i = 0; i < c.expected.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(str(list.data[i]), c.expected[i]);
            if (list.data[i].length) {
                EXPECT_NE(list.data[i].str, storage[i + 1].data());  // a copy, not argv's bytes
            }
            joined += c.expected[i];
        }
        EXPECT_EQ(std::string(bytes, joined.size()), joined);
        EXPECT_EQ(a->head, c.expected.size() * sizeof(string) + joined.size());
    }
}

}  // namespace
