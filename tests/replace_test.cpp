// Replacing a file whole (atomically, durably, keeping mode and owner, never
// following a link, leaving nothing behind on failure), its system calls in
// order, its behaviour under SIGKILL, and the append that creates a file.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "orveklib/core.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Run with ORVEK_REPLACE_ONLY=NAME, this program replaces NAME with
// "durable\n" before any test runs and exits: the traced process of the
// system-call test.
struct ReplaceOnly {
    ReplaceOnly() {
        const char* name = getenv("ORVEK_REPLACE_ONLY");
        if (name) _exit(os_writeFileReplace(string{(char*)name, strlen(name)}, STR("durable\n")) ? 0 : 1);
    }
} replaceOnly;

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct stat statOf(const std::string& path) {
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status;
}

// Sets the umask for the fixture's lifetime.
struct Umask {
    mode_t previous;
    explicit Umask(mode_t mask) : previous(umask(mask)) {}
    ~Umask() { umask(previous); }
};

using ReplaceTest = TempDirTest;

TEST_F(ReplaceTest, MakesTheNameHoldTheContentsAloneAndLeavesNothingBehind) {
    Umask mask(027);
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> before;
        std::string contents;
        mode_t mode;
    };
    const Case cases[] = {
        {"a new file gets 0666 less the umask", nullptr, "fresh\n", 0640},
        {"a shorter text replaces a longer one whole", [](const std::string& f) { writeFile(f, "hello world\n"); },
         "bye\n", 0640},
        {"a replaced file keeps its mode",
         [](const std::string& f) {
             writeFile(f, "old");
             chmod(f.c_str(), 0751);
         },
         "new", 0751},
        {"empty contents make an empty file", [](const std::string& f) { writeFile(f, "old"); }, "", 0640},
        {"a large file", nullptr, pattern(3 << 20, 5), 0640},
        {"a symbolic link is replaced by the file, not followed",
         [](const std::string& f) {
             writeFile(f + ".target", "target");
             symlink((f + ".target").c_str(), f.c_str());
         },
         "file", 0640},
        {"a dangling symbolic link", [](const std::string& f) { symlink("nowhere", f.c_str()); }, "file", 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir + "/f";
        if (c.before) c.before(file);
        std::vector<std::string> before = namesIn(dir);
        if (std::find(before.begin(), before.end(), "f") == before.end()) before.push_back("f");
        std::sort(before.begin(), before.end());
        ASSERT_TRUE(os_writeFileReplace(view(file), view(c.contents))) << strerror(errno);
        struct stat status = statOf(file);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_EQ(readFile(file), c.contents);
        EXPECT_EQ(namesIn(dir), before);  // no temporary left
        if (fs::exists(file + ".target")) {
            EXPECT_EQ(readFile(file + ".target"), "target");
        }
        fs::remove_all(dir);
        fs::create_directory(dir);
    }
}

TEST_F(ReplaceTest, NamesAtTheEdgesOfTheLimits) {
    // A base name of 255 bytes: its temporary's name is cut to fit.
    std::string longest = dir + "/" + std::string(255, 'n');
    ASSERT_TRUE(os_writeFileReplace(view(longest), STR("long"))) << strerror(errno);
    EXPECT_EQ(readFile(longest), "long");
    EXPECT_EQ(namesIn(dir).size(), 1u);
    // Bytes 0x80-0xFF in the name.
    std::string high = dir + "/\xc3\xa9\xff";
    ASSERT_TRUE(os_writeFileReplace(view(high), STR("high")));
    EXPECT_EQ(readFile(high), "high");
    // A name without a directory is in the current one.
    ChildResult relative = runInChild(
        [&] { return chdir(dir.c_str()) == 0 && os_writeFileReplace(STR("here"), STR("rel")) ? 0 : 1; }, false);
    ASSERT_TRUE(relative.ran) << relative.why;
    EXPECT_EQ(relative.status, 0);
    EXPECT_EQ(readFile(dir + "/here"), "rel");
}

TEST_F(ReplaceTest, AsRootTheOwnerAndGroupAreKept) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
    std::string file = dir + "/owned";
    writeFile(file, "old");
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file.c_str(), 02750), 0);  // set-group-id survives the change of owner
    ASSERT_TRUE(os_writeFileReplace(view(file), STR("new")));
    struct stat status = statOf(file);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
    EXPECT_EQ(status.st_mode & 07777, 02750u);
}

TEST_F(ReplaceTest, OnFailureTheOldFileIsUntouchedAndNoTemporaryRemains) {
    std::string file = dir + "/f";
    fs::create_directory(dir + "/sub");
    struct Case {
        const char* name;
        std::string target;
        int error;
    };
    const Case cases[] = {
        {"the name is a directory", dir + "/sub", EISDIR},
        {"a missing directory", dir + "/none/f", ENOENT},
        {"a file where a directory should be", file + "/f", ENOTDIR},
        {"a trailing slash", dir + "/sub/", EISDIR},
        {"the empty name", "", ENOENT},
        {"a NUL inside the name", dir + std::string("/f\0x", 4), EINVAL},
        {"a name of PATH_MAX bytes", dir + "/" + std::string(PATH_MAX, 'n'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, "old");
        errno = 0;
        EXPECT_FALSE(os_writeFileReplace(view(c.target), STR("new")));
        EXPECT_EQ(errno, c.error) << strerror(errno);
        EXPECT_EQ(readFile(file), "old");
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"f", "sub"}));
        EXPECT_TRUE(namesIn(dir + "/sub").empty());
    }
}

TEST_F(ReplaceTest, AFailedWriteOrAReadOnlyDirectoryKeepsTheOldFile) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string file = dir + "/f";
    writeFile(file, "old");
    // The file-size limit makes the write fail midway (EFBIG), as a full disk would.
    ChildResult tooLarge = runInChild(
        [&] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            bool ok = os_writeFileReplace(view(file), view(pattern(100000)));
            return ok ? 100 : errno;
        },
        false);
    ASSERT_TRUE(tooLarge.ran) << tooLarge.why;
    EXPECT_EQ(tooLarge.status, EFBIG);
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"f"});

    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    ChildResult readOnly = runInChild([&] { return os_writeFileReplace(view(file), STR("new")) ? 100 : errno; }, true);
    chmod(dir.c_str(), 0700);
    SKIP_UNLESS_RAN(readOnly);
    EXPECT_EQ(readOnly.status, EACCES);
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"f"});
}

// A disk that fills up: a tmpfs of 64 KiB holding a file of 16 KiB, replaced
// by one of 100 KiB.
TEST_F(ReplaceTest, AFullDiskKeepsTheOldFile) {
    std::string small = dir + "/small";
    fs::create_directory(small);
    ChildResult child = runInChild(
        [&] {
            if (!mountSmallTmpfs(small, 64 * 1024)) return CHILD_CANNOT_MOUNT;
            std::string file = small + "/f";
            std::string old = pattern(16 * 1024, 1);
            writeFile(file, old);
            if (os_writeFileReplace(view(file), view(pattern(100 * 1024, 2)))) return 1;
            if (errno != ENOSPC) return 2;
            if (readFile(file) != old) return 3;
            if (namesIn(small) != std::vector<std::string>{"f"}) return 4;
            return 0;
        },
        false);
    ASSERT_TRUE(child.ran) << child.why;
    if (child.status == CHILD_CANNOT_MOUNT) GTEST_SKIP() << "no small tmpfs could be mounted here (needs privilege)";
    EXPECT_EQ(child.status, 0) << "1: replaced, 2: not ENOSPC, 3: old file changed, 4: temporary left";
}

// The durability order, seen in the system calls of one replace: the temporary written, flushed and closed, renamed over the name,
// then the directory flushed.
TEST_F(ReplaceTest, SystemCallsWriteFlushRenameThenFlushTheDirectory) {
#ifdef ORVEK_EMULATED
    GTEST_SKIP() << "strace cannot trace a program under user-mode emulation";
#endif
    if (system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace here (scripts/install-deps.sh test)";
    }
    std::string file = dir + "/f";
    writeFile(file, "old\n");
    std::string log = dir + "/trace";
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string command = "ORVEK_REPLACE_ONLY=" + file + " strace -qq -o " + log +
                          " -e trace=openat,open,write,writev,fsync,fdatasync,close,rename,renameat,renameat2 " + self +
                          " >/dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    ASSERT_EQ(readFile(file), "durable\n");

    std::vector<std::string> calls;
    std::string text = readFile(log);
    for (size_t at = 0, next; at < text.size(); at = next + 1) {
        next = text.find('\n', at);
        if (next == std::string::npos) next = text.size();
        // strace pads the calls to line up their results: "fsync(4)   = 0".
        std::string call = text.substr(at, next - at);
        size_t result = call.rfind(" = ");
        if (result != std::string::npos) {
            size_t spaces = call.find_last_not_of(' ', result);
            call = call.substr(0, spaces + 1) + call.substr(result);
        }
        calls.push_back(call);
    }
    // The directory and the temporary, as opened.
    int directory = -1, temporary = -1;
    size_t renamed = 0, wrote = 0, flushed = 0, closed = 0, dirFlushed = 0;
    std::string temporaryName;
    for (size_t i = 0; i < calls.size(); i++) {
        const std::string& call = calls[i];
        size_t result = call.rfind(" = ");
        int returned = result == std::string::npos ? -1 : atoi(call.c_str() + result + 3);
        if (call.rfind("openat(AT_FDCWD, \"" + dir, 0) == 0 && call.find("O_DIRECTORY") != std::string::npos) {
            directory = returned;
        } else if (call.rfind("openat(" + std::to_string(directory) + ", \".f.", 0) == 0 &&
                   call.find("O_CREAT|O_EXCL") != std::string::npos) {
            size_t quote = call.find('"');
            temporaryName = call.substr(quote + 1, call.find('"', quote + 1) - quote - 1);
            temporary = returned;
        } else if (temporary >= 0 && !wrote &&
                   call.rfind("write(" + std::to_string(temporary) + ", \"durable", 0) == 0) {
            wrote = i;
        } else if (temporary >= 0 && !flushed && call.rfind("fsync(" + std::to_string(temporary) + ") = 0", 0) == 0) {
            flushed = i;
        } else if (temporary >= 0 && flushed && !closed &&
                   call.rfind("close(" + std::to_string(temporary) + ")", 0) == 0) {
            closed = i;
        } else if (call.find("rename") == 0 && call.find(temporaryName) != std::string::npos &&
                   call.find("\"f\"") != std::string::npos && call.find("= 0") != std::string::npos) {
            renamed = i;
        } else if (renamed && call.rfind("fsync(" + std::to_string(directory) + ") = 0", 0) == 0) {
            dirFlushed = i;
        }
    }
    ASSERT_GE(directory, 0) << text;
    ASSERT_GE(temporary, 0) << text;
    EXPECT_GT(wrote, 0u) << text;
    EXPECT_GT(flushed, wrote) << text;
    EXPECT_GT(closed, flushed) << text;
    EXPECT_GT(renamed, closed) << text;
    EXPECT_GT(dirFlushed, renamed) << text;
}

// Version k of the crash test's file: a header naming k and the body's
// length, then a body only that version has.
std::string version(uint32 k) {
    size_t length = 1 + (k * 7919u) % 20000;
    char header[48];
    snprintf(header, sizeof header, "v%u %zu\n", (unsigned)k, length);
    return header + pattern(length, k);
}

// Whether `text` is exactly one whole version.
bool isWholeVersion(const std::string& text) {
    unsigned k = 0;
    size_t length = 0;
    if (sscanf(text.c_str(), "v%u %zu\n", &k, &length) != 2) return false;
    return text == version(k);
}

// A child replaces one file in a loop and is killed at a random moment, 200
// times: the file always holds one whole version, never a torn or empty one.
TEST_F(ReplaceTest, KilledAtRandomMomentsTheFileHoldsOneWholeVersion) {
    std::string file = dir + "/f";
    writeFile(file, version(0));
    std::mt19937 random(20261225);
    uint32 next = 1;
    int newer = 0;
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The child says when its first replace is done, so that the kill
        // lands among replaces however slowly the child starts (an emulator
        // takes milliseconds to fork).
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);  // bounded, whatever happens to the parent
            close(ready[0]);
            for (uint32 k = next; k < next + 100000; k++) {
                if (!os_writeFileReplace(view(file), view(version(k)))) _exit(1);
                if (k == next && write(ready[1], "r", 1) != 1) _exit(1);
            }
            _exit(0);
        }
        close(ready[1]);
        pollfd wait = {ready[0], POLLIN, 0};
        poll(&wait, 1, 10000);
        close(ready[0]);
        usleep(random() % 3000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
        std::string text = readFile(file);
        ASSERT_TRUE(isWholeVersion(text)) << text.size() << " bytes: " << text.substr(0, 40);
        unsigned k = 0;
        sscanf(text.c_str(), "v%u", &k);
        if (k >= next) newer++;
        next = k + 1 > next ? k + 1 : next + 1;
        // A kill midway may leave its temporary; nothing else may appear.
        for (const std::string& name : namesIn(dir)) {
            if (name == "f") continue;
            ASSERT_EQ(name.rfind(".f.", 0), 0u) << name;
            fs::remove(dir + "/" + name);
        }
    }
    EXPECT_GT(newer, 0) << "no replace completed before any kill: the test saw no replacing";
}

TEST_F(ReplaceTest, AppendOrCreateCreatesThenAppends) {
    Umask mask(022);
    std::string file = dir + "/log";
    ASSERT_TRUE(os_fileAppendOrCreate(view(file), STR("one\n")));
    EXPECT_EQ(statOf(file).st_mode & 07777, 0644u);
    ASSERT_TRUE(os_fileAppendOrCreate(view(file), STR("two\n")));
    ASSERT_TRUE(os_fileAppendOrCreate(view(file), STR("")));
    EXPECT_EQ(readFile(file), "one\ntwo\n");
    struct Case {
        const char* name;
        std::string target;
        int error;
    };
    const Case failures[] = {
        {"a missing directory", dir + "/none/log", ENOENT},
        {"a directory", dir, EISDIR},
        {"a NUL inside the name", std::string("lo\0g", 4), EINVAL},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_FALSE(os_fileAppendOrCreate(view(c.target), STR("x")));
        EXPECT_EQ(errno, c.error);
    }
    // /dev/full takes no byte.
    errno = 0;
    EXPECT_FALSE(os_fileAppendOrCreate(STR("/dev/full"), STR("x")));
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
