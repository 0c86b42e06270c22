// Shared test fixtures: the scratch arenas exist before any test runs, and
// helpers capture a descriptor's output, make temporary directories, run a
// built program to collect its output and exit status, and make the byte
// patterns the tests compare.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orveklib/core.h"

// The tests call the library by its plain names, in both modes: the debug tree
// builds them with ORVEK_NO_GLOBAL_NAMES, where the headers make none global.
using namespace orvek;

// Everything written to `fd` (1 or 2) while `body` runs.
std::string captureFd(int fd, const std::function<void()>& body);

// A fresh directory under the system's temporary directory.
std::string makeTempDir();

// A fresh temporary directory for each test, removed after it.
class TempDirTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);

struct RunResult {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs `program` with `args` in `cwd`, standard input from /dev/null.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);

// An arena released when the fixture goes out of scope.
struct TestArena {
    Arena* arena;
    explicit TestArena(size_t capacity) : arena(arenaAlloc(capacity)) {}
    ~TestArena() { arenaFree(arena); }
    TestArena(const TestArena&) = delete;
    TestArena& operator=(const TestArena&) = delete;
};

// SIGALRM every millisecond while it lives, handled without SA_RESTART, so
// that the calling thread's blocked reads and writes come back early (short or
// with EINTR). Other threads of the test call blockAlarm() to leave the
// signals to it.
struct InterruptingTimer {
    InterruptingTimer();
    ~InterruptingTimer();
    InterruptingTimer(const InterruptingTimer&) = delete;
    InterruptingTimer& operator=(const InterruptingTimer&) = delete;
    struct sigaction previous;
};

// Blocks SIGALRM in the calling thread.
void blockAlarm();

// Bytes that differ from seed to seed and from place to place: data whose
// every byte is checked where it arrives.
inline std::string pattern(size_t length, unsigned seed = 0) {
    std::string data(length, 0);
    uint32 x = seed * 2654435761u + 7;
    for (size_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (char)(x >> 24);
    }
    return data;
}

// A `string` over a std::string's bytes.
inline string view(const std::string& s) {
    return string{(char*)s.data(), s.size()};
}
inline std::string str(string s) {
    return std::string(s.str ? s.str : "", s.length);
}

// Whether the system opens files with openat2 (Linux 5.6 on; user-mode
// emulation has it only from QEMU 9), which files beneath a root need.
bool systemHasOpenat2();

// Skips a case that serves files where openat2 is missing, saying so.
#define SKIP_WITHOUT_OPENAT2()                                                                           \
    do {                                                                                                 \
        if (!systemHasOpenat2())                                                                         \
            GTEST_SKIP() << "openat2 is missing here (ENOSYS), so no file beneath a root can be opened"; \
    } while (0)

// What a body run in a child process returned: `ran` false when the child
// could not be made or could not give up root (`why` says which).
struct ChildResult {
    bool ran;
    int status;  // the body's result, or 128 + signal number
    std::string why;
};

// Runs `body` in a forked child. With `asNobody`, a child of root first
// becomes the unprivileged user and group 65534, so permission checks apply
// to it (a child of any other user runs as that user).
ChildResult runInChild(const std::function<int()>& body, bool asNobody);

// Skips the case when a child for a permission row could not run, saying why.
#define SKIP_UNLESS_RAN(result)                          \
    do {                                                 \
        if (!(result).ran) GTEST_SKIP() << (result).why; \
    } while (0)

// In a child process only: a tmpfs of `bytes` at the directory `at`, in a
// mount namespace of the child's own, for a disk that fills up. False when
// the system refuses (no privilege for namespaces or mounts).
bool mountSmallTmpfs(const std::string& at, size_t bytes);

// The exit status of a child body that could not mount its small tmpfs.
static const int CHILD_CANNOT_MOUNT = 77;
