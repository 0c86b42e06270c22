// The calls for serving files: opening beneath a root that no path or link may
// leave, status, positioned reads, sendfile to a socket, and ending a
// connection's sending side.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "net_support.h"
#include "orveklib/os.h"
#include "orveklib/os_linux_internal.h"
#include "support.h"

namespace {

// root/ holds file "a.txt", "sub/b.txt", links inside and out, a FIFO; a
// "secret" lies beside root, outside it.
struct Tree {
    // Must stay declared before `root`: members are initialised in declaration order, and `root`
    // is built from `base`.
    std::string base = makeTempDir();
    std::string root = base + "/root";
    Tree() {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        writeFile(root + "/a.txt", "hello");
        writeFile(root + "/sub/b.txt", "bee");
        writeFile(base + "/secret", "do not serve");
        // A relative link target is resolved from the directory holding the link, so this one
        // leads to root/sub/b.txt and reads "bee".
        symlink("sub/b.txt", (root + "/inside").c_str());
        // Climbs with ".." but only from root/sub to root, so it ends at root/a.txt, still inside.
        symlink("../a.txt", (root + "/sub/up").c_str());
        symlink("../secret", (root + "/outside").c_str());
        // The target lies inside the root, yet the open is expected to give EXDEV: an absolute
        // target restarts at the filesystem root, which already leaves the tree.
        symlink((root + "/a.txt").c_str(), (root + "/absolute").c_str());
        symlink("sub", (root + "/subdir").c_str());
        mkfifo((root + "/fifo").c_str(), 0644);
    }
    ~Tree() { std::system(("rm -rf '" + base + "'").c_str()); }
};

// Reads at most 64 bytes from offset 0. An empty file and a failed read both give "", so callers
// check that the open succeeded first.
std::string contents(OS_File file) {
    char buffer[64];
    int64 n = os_readFileAt(file, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, (size_t)n) : std::string();
}

TEST(ServeFiles, OpenBeneathStaysInsideTheRoot) {
    SKIP_WITHOUT_OPENAT2();
    Tree tree;
    OS_File root = os_openDirectory(view(tree.root));
    ASSERT_TRUE(root.valid);
    struct Case {
        std::string path;
        int32 error;  // 0: opens
        std::string text;
    };
    // ".." is acceptable while the walk stays inside: "sub/../a.txt" opens, "sub/../../secret"
    // climbs one level too far. The explicit length 7 keeps the NUL byte and the "x" after it,
    // which a plain C string would drop. PATH_MAX counts the terminator, so a name of PATH_MAX
    // characters is one too long.
    const Case cases[] = {
        {"a.txt", 0, "hello"},
        {"sub/b.txt", 0, "bee"},
        {"sub/../a.txt", 0, "hello"},
        {"inside", 0, "bee"},
        {"sub/up", 0, "hello"},
        {"subdir/b.txt", 0, "bee"},
        {"missing", ENOENT, ""},
        {"a.txt/x", ENOTDIR, ""},
        {"../secret", EXDEV, ""},
        {"sub/../../secret", EXDEV, ""},
        {"outside", EXDEV, ""},
        {"absolute", EXDEV, ""},
        {tree.base + "/secret", EXDEV, ""},
        {std::string("a.txt\0x", 7), EINVAL, ""},
        {std::string(PATH_MAX, 'a'), ENAMETOOLONG, ""},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that the PATH_MAX row does not flood the failure output.
        SCOPED_TRACE(c.path.substr(0, 40));
        OS_File file = os_openBeneath(root, view(c.path));
        EXPECT_EQ(file.valid, c.error == 0);
        EXPECT_EQ(file.error, c.error);
        if (file.valid) {
            EXPECT_EQ(contents(file), c.text);
        } else {
            EXPECT_EQ(file.descriptor, -1);
        }
        // Reached for failed opens too, with descriptor -1.
        os_closeFile(file);
    }
    os_closeFile(root);
}

// A rename anywhere on the system while a path with ".." is looked up makes
// the kernel ask for a retry (EAGAIN); the open retries rather than failing a
// file that is there.
TEST(ServeFiles, OpenBeneathHoldsWhileRenamesRunElsewhere) {
    SKIP_WITHOUT_OPENAT2();
    Tree tree;
    OS_File root = os_openDirectory(view(tree.root));
    ASSERT_TRUE(root.valid);
    // Atomic because this thread sets it while the renamer reads it.
    std::atomic<bool> stop{false};
    std::string a = tree.base + "/ping", b = tree.base + "/pong";
    writeFile(a, "x");
    std::thread renamer([&] {
        // Even rounds rename ping to pong and odd rounds rename it back, so the source exists
        // every time. The bound ends the thread even if `stop` is never set.
        for (int i = 0; i < 2000000 && !stop.load(); i++)
            rename(i % 2 ? b.c_str() : a.c_str(), i % 2 ? a.c_str() : b.c_str());
    });
    int failures = 0, lastError = 0;
    for (int i = 0; i < 20000; i++) {
        OS_File file = os_openBeneath(root, STR("sub/../sub/../a.txt"));
        if (!file.valid) {
            failures++;
            lastError = file.error;
        }
        os_closeFile(file);
    }
    // The thread holds references to `stop`, `a` and `b`, and destroying a joinable std::thread
    // terminates the program, so it is stopped and joined before the test can return.
    stop = true;
    renamer.join();
    EXPECT_EQ(failures, 0) << "last error " << lastError;
    os_closeFile(root);
}

TEST(ServeFiles, StatusTellsFilesFromDirectoriesAndFifos) {
    SKIP_WITHOUT_OPENAT2();
    Tree tree;
    // utimes takes the access time first, then the modification time; the second is the one
    // checked below.
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    utimes((tree.root + "/a.txt").c_str(), times);
    OS_File root = os_openDirectory(view(tree.root));
    ASSERT_TRUE(root.valid);
    struct Case {
        std::string path;
        bool regular;
        bool directory;
        uint64 size;
    };
    // The FIFO has no writer: a blocking open would wait for one forever.
    const Case cases[] = {
        {"a.txt", true, false, 5}, {"", false, true, 0}, {"sub", false, true, 0}, {"fifo", false, false, 0}};
    // The empty path opens the root itself. Size is expected to be 0 for whatever is not a regular
    // file, directories included.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        OS_File file = os_openBeneath(root, view(c.path));
        ASSERT_TRUE(file.valid);
        OS_FileStatus status = os_fileStatus(file);
        EXPECT_TRUE(status.valid);
        EXPECT_EQ(status.regular, c.regular);
        EXPECT_EQ(status.directory, c.directory);
        EXPECT_EQ(status.size, c.size);
        if (c.path == "a.txt") {
            EXPECT_EQ(status.modified, 1700000000u);
        }
        os_closeFile(file);
    }
    EXPECT_EQ(os_fileStatus(OS_File{-1, false, EBADF}).error, EBADF);
    EXPECT_EQ(os_openDirectory(view(tree.root + "/a.txt")).error, ENOTDIR);
    os_closeFile(root);
}

TEST(ServeFiles, PositionedReadsAndSendFile) {
    SKIP_WITHOUT_OPENAT2();
    Tree tree;
    std::string body;
    // The byte at offset i is 'a' + i % 26, so a slice shows where it was read: offset 10 starts
    // with "klmno".
    for (int i = 0; i < 100000; i++) body += (char)('a' + i % 26);
    writeFile(tree.root + "/big", body);
    OS_File root = os_openDirectory(view(tree.root));
    OS_File file = os_openBeneath(root, STR("big"));
    ASSERT_TRUE(file.valid);

    char buffer[8];
    // Only 100000 - 99996 = 4 bytes remain, so the read comes back short; starting exactly at the
    // end gives 0, not an error.
    EXPECT_EQ(os_readFileAt(file, buffer, 8, 99996), 4);
    EXPECT_EQ(std::string(buffer, 4), body.substr(99996));
    EXPECT_EQ(os_readFileAt(file, buffer, 8, 100000), 0);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket sender = {nullptr, net::handleOf(pair[0]), false};
    // A middle part, then the end of the file, then nothing past it.
    EXPECT_EQ(os_sendFile(&sender, file, 10, 5), 5);
    EXPECT_EQ(net::receive(pair[1], 5), body.substr(10, 5));
    // Asks for 100 bytes where 100000 - 99990 = 10 are left.
    EXPECT_EQ(os_sendFile(&sender, file, 99990, 100), 10);
    EXPECT_EQ(net::receive(pair[1], 10), body.substr(99990));
    EXPECT_EQ(os_sendFile(&sender, file, 100000, 100), 0);

    // A full non-blocking socket: EAGAIN, and the socket is not marked closed.
    int flags = fcntl(pair[0], F_GETFL);
    // Nobody reads pair[1] from here on, so a blocking socket would hang the loop once its buffer
    // filled.
    fcntl(pair[0], F_SETFL, flags | O_NONBLOCK);
    int64 sent = 0;
    // Partial sends are positive and keep the loop going; it stops at the first negative result.
    // errno is checked right after, before another call can overwrite it.
    for (int i = 0; i < 1000 && sent >= 0; i++) sent = os_sendFile(&sender, file, 0, 100000);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(sender.closed);

    close(pair[0]);
    close(pair[1]);
    os_closeFile(file);
    os_closeFile(root);
}

TEST(ServeFiles, ShutdownWriteEndsTheStreamButKeepsReading) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket socket = {nullptr, net::handleOf(pair[0]), false};
    ASSERT_EQ(send(pair[0], "last", 4, 0), 4);
    EXPECT_TRUE(socketShutdownWrite(&socket));
    EXPECT_EQ(net::receive(pair[1], 100), "last");  // then end of stream
    // The opposite direction must still carry data after the shutdown.
    ASSERT_EQ(send(pair[1], "still", 5, 0), 5);
    char buffer[8];
    EXPECT_EQ(socketRead(&socket, buffer, sizeof buffer), 5);
    close(pair[0]);
    close(pair[1]);
    // Wraps the number of a descriptor that has just been closed. Nothing may open a descriptor
    // between the close and the call, or the number could be in use again.
    Socket gone = {nullptr, net::handleOf(pair[0]), false};
    EXPECT_FALSE(socketShutdownWrite(&gone));
}

}  // namespace
