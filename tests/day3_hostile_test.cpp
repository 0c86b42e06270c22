// The built day3 on hostile inputs: one enormous line, FIFOs with and without
// a writer, a file it may not read, binary noise, a symlink loop, an endless
// device and a total that cannot be written. Each must end with the right answer or
// one clear line on standard error, never crash, never hang (every run is
// bounded by timeout(1): a hang shows as status 124), and never print a number
// for an input it did not read whole.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

const char* const TIMEOUT = "/usr/bin/timeout";
const char* const SETPRIV = "/usr/bin/setpriv";

// day3 in `dir`, stopped after 20 s (status 124) should it hang.
RunResult runDay3(const std::string& dir, std::vector<std::string> wrapper = {}) {
    std::string program = wrapper.empty() ? TIMEOUT : wrapper[0];
    std::vector<std::string> args(wrapper.empty() ? wrapper.begin() : wrapper.begin() + 1, wrapper.end());
    if (!wrapper.empty()) args.push_back(TIMEOUT);
    args.insert(args.end(), {"-k", "5", "20", ORVEK_DAY3_PATH});
    return runProgram(program, args, dir);
}

// The first byte that is not a digit in the lines day3 processes (those before
// the first empty one, a CR ending a line not counted), as day3 reports it;
// "" when there is none.
std::string expectedDigitError(const std::string& text) {
    size_t line = 1;
    for (size_t at = 0; at < text.size(); line++) {
        size_t end = std::min(text.find('\n', at), text.size());
        size_t length = end - at;
        if (length && text[end - 1] == '\r') length--;
        if (length == 0) break;
        for (size_t i = 0; i < length; i++) {
            unsigned char c = (unsigned char)text[at + i];
            if (c < '0' || c > '9') {
                char message[128];
                snprintf(message, sizeof message, "day3: ./day3-input:%zu:%zu: byte 0x%02x is not a digit\n", line,
                         i + 1, c);
                return message;
            }
        }
        at = end + 1;
    }
    return "";
}

class Day3Hostile : public TempDirTest {
protected:
    std::string input;
    void SetUp() override {
        TempDirTest::SetUp();
        input = dir + "/day3-input";
    }
};

// ---------------------------------------------------------------------------
// Size

// One line of 60,000,000 bytes, far more than the reader's buffer, whose
// best pair lies far apart.
TEST_F(Day3Hostile, SixtyMegabyteLineIsSolved) {
    std::string line(60000000, '1');
    line[1000] = '8';
    line[30000000] = '9';  // the first digit...
    line[59999999] = '8';  // ...and the best after it
    line[45000000] = '7';
    writeFile(input, line + "\n");
    RunResult r = runDay3(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "98\n");
    EXPECT_EQ(r.err, "");
}

// A device without a size and without an end: its first byte is not a digit.
TEST_F(Day3Hostile, EndlessDeviceEndsAtItsFirstByte) {
    fs::create_symlink("/dev/zero", input);
    RunResult r = runDay3(dir);
    EXPECT_EQ(r.err, "day3: ./day3-input:1:1: byte 0x00 is not a digit\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------
// FIFOs

// A writer child for the FIFO at `path`: opens it for writing (waiting for a
// reader), runs `write`, exits. It ends within 30 s whatever happens.
pid_t startWriter(const std::string& path, const std::function<void(int fd)>& write) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        signal(SIGPIPE, SIG_DFL);
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) _exit(2);
        write(fd);
        close(fd);
        _exit(0);
    }
    return pid;
}

// Whether `pid` is blocked in open/openat, polled for up to 5 s: only then
// may the reader start, or it could find no writer. /proc shows the call's
// number on the machine that runs it: under user-mode emulation that is the
// emulator's host, the x86-64 build machine (open 2, openat 257).
bool waitUntilBlockedInOpen(pid_t pid) {
#if defined(ORVEK_EMULATED)
    const std::vector<std::string> opens = {"2", "257"};
#elif defined(SYS_open)
    const std::vector<std::string> opens = {std::to_string(SYS_open), std::to_string(SYS_openat)};
#else
    const std::vector<std::string> opens = {std::to_string(SYS_openat)};
#endif
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int i = 0; i < 5000; i++) {
        std::string call = readFile(path);
        std::string number = call.substr(0, call.find(' '));
        if (std::find(opens.begin(), opens.end(), number) != opens.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int waitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(Day3Hostile, FifoWithWriterIsReadToItsEnd) {
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    pid_t writer = startWriter(input, [](int fd) {
        // Two writes with a pause between: the reader must wait for the end.
        (void)!write(fd, "314\n818\n", 8);
        usleep(100 * 1000);
        (void)!write(fd, "191\n111\n", 8);
    });
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(waitUntilBlockedInOpen(writer));
    RunResult r = runDay3(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "224\n");
    EXPECT_EQ(r.err, "");
    int status = waitStatus(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A writer that connects seconds after day3 started is waited for, as any
// reader of a FIFO waits, and its lines are the answer.
TEST_F(Day3Hostile, FifoWriterThatComesLaterIsWaitedFor) {
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        alarm(30);
        sleep(3);
        int fd = open(input.c_str(), O_WRONLY | O_NONBLOCK);  // fails unless day3 is reading
        if (fd < 0) _exit(2);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        (void)!write(fd, "314\n818\n", 8);
        usleep(100 * 1000);
        (void)!write(fd, "191\n111\n", 8);
        _exit(0);
    }
    RunResult r = runDay3(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "224\n");
    EXPECT_EQ(r.err, "");
    int status = waitStatus(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer found no reader";
}

// With no writer, day3 waits in its open, as cat does, and prints nothing;
// a SIGTERM ends it the usual way.
TEST_F(Day3Hostile, FifoWithoutWriterWaitsUntilTerminated) {
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t day3 = fork();
    ASSERT_GE(day3, 0);
    if (day3 == 0) {
        alarm(30);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl(ORVEK_DAY3_PATH, ORVEK_DAY3_PATH, (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(waitpid(day3, nullptr, WNOHANG), 0) << "day3 ended without a writer";
    std::string state = readFile("/proc/" + std::to_string(day3) + "/stat");
    EXPECT_NE(state.find(") S "), std::string::npos) << "not asleep, waiting: " << state;
    kill(day3, SIGTERM);
    int status = waitStatus(day3);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    char byte;
    EXPECT_EQ(read(out[0], &byte, 1), 0) << "day3 wrote something";
    close(out[0]);
}

// A stream far larger than any arena, one line of 256 MiB of nines, is read
// to its end and solved; the writer sees every byte taken.
TEST_F(Day3Hostile, FifoOfAQuarterGigabyteIsSolved) {
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    pid_t writer = startWriter(input, [](int fd) {
        std::string block(1 << 16, '9');
        for (int i = 0; i < 4096; i++) {
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) _exit(3);
        }
    });
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(waitUntilBlockedInOpen(writer));
    RunResult r = runDay3(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "99\n");
    EXPECT_EQ(r.err, "");
    int status = waitStatus(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---------------------------------------------------------------------------
// Permissions, noise, links

// Root reads whatever the mode says, so as root day3 runs as nobody instead.
TEST_F(Day3Hostile, UnreadableFileIsReported) {
    writeFile(input, "12\n");
    ASSERT_EQ(chmod(input.c_str(), 0), 0);
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        if (access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "running as root without setpriv to drop privileges";
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        wrapper = {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        std::vector<std::string> probe(wrapper.begin() + 1, wrapper.end());
        probe.insert(probe.end(), {"/usr/bin/test", "-x", ORVEK_DAY3_PATH});
        if (runProgram(SETPRIV, probe, dir).status != 0) {
            GTEST_SKIP() << "nobody cannot reach " << ORVEK_DAY3_PATH << " from where this checkout lives";
        }
    }
    RunResult r = runDay3(dir, wrapper);
    EXPECT_EQ(r.err, std::string("day3: cannot read ./day3-input: ") + strerror(EACCES) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// A total that cannot be written is a failure with one line on standard
// error, never status 0 with the answer gone.
TEST_F(Day3Hostile, TotalThatCannotBeWrittenIsAFailure) {
    writeFile(input, "314\n818\n191\n111\n");
    struct Case {
        const char* name;
        const char* redirect;
        int error;
    } cases[] = {
        {"a full device", ">/dev/full", ENOSPC},
        {"a closed standard output", ">&-", EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = runProgram("/bin/sh", {"-c", std::string("exec ") + ORVEK_DAY3_PATH + " " + c.redirect}, dir);
        EXPECT_EQ(r.err, std::string("day3: cannot write the total: ") + strerror(c.error) + "\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(Day3Hostile, BinaryNoiseIsReportedWhereItStarts) {
    std::mt19937 random(20231203);
    std::string noise(1 << 20, '\0');
    for (char& c : noise) c = (char)(random() & 0xff);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"noise alone", noise},
        {"noise after valid lines", "12\n34\r\n" + noise},
        {"a NUL first", std::string("\0", 1) + noise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = expectedDigitError(c.text);
        ASSERT_NE(expected, "");
        writeFile(input, c.text);
        RunResult r = runDay3(dir);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Day3Hostile, SymlinkLoopIsReported) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link -> target
    } cases[] = {
        {"to itself", {{"day3-input", "day3-input"}}},
        {"through another link", {{"day3-input", "other"}, {"other", "day3-input"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& link : c.links) {
            fs::remove(dir + "/" + link.first);
            fs::create_symlink(link.second, dir + "/" + link.first);
        }
        RunResult r = runDay3(dir);
        EXPECT_EQ(r.err, std::string("day3: cannot read ./day3-input: ") + strerror(ELOOP) + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
