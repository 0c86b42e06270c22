// Program arguments: getArgs copies argv[1..] into the arena, element array
// first, then the bytes of each argument. The library's main is exercised end
// to end by the solver tests.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orveklib/core.h"
#include "orveklib/os.h"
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

// The first step of the library's main: whichever of 0, 1 and 2 is closed gets
// the null device, so that the next descriptor opened is 3 or above, while its
// own use fails as before. Checked in a child process, which may close its own
// standard descriptors.
TEST(StandardDescriptors, ClosedOnesGetTheNullDeviceAndNothingElseLandsThere) {
    const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 1, 2}};
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    for (const std::vector<int>& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int fd : closed) close(fd);
            if (!os_openStandardDescriptors()) _exit(10);
            for (int fd : closed) {
                struct stat status;
                if (fstat(fd, &status) != 0) _exit(11);
                if (status.st_rdev != null.st_rdev || !S_ISCHR(status.st_mode)) _exit(12);
                // Still unusable for its own direction, as the closed descriptor was.
                char c = 'x';
                bool failed = fd == 0 ? read(fd, &c, 1) == -1 : write(fd, &c, 1) == -1;
                if (!failed || errno != EBADF) _exit(13);
            }
            int socketFd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            _exit(socketFd > 2 ? 0 : 14);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
