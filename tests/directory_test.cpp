// Files and directories by name: status with kind, nanoseconds, device and
// inode; sorted listings by path and by open descriptor, of any size; making
// (with parents), removing and renaming.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "orveklib/core.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

using DirectoryTest = TempDirTest;

// PREFIX followed by the decimal digits of `n`.
std::string numbered(const char* prefix, uint64 n) {
    // The buffer holds any uint64, which has at most 20 digits, plus a prefix of up to 43
    // characters and the NUL. snprintf would cut a longer prefix short rather than overrun the
    // buffer.
    char text[64];
    snprintf(text, sizeof text, "%s%llu", prefix, (unsigned long long)n);
    return text;
}

// ---------------------------------------------------------------------------
// Status by name

TEST_F(DirectoryTest, StatusByNameTellsTheKindWithoutFollowingLinks) {
    writeFile(dir + "/file", "12345");
    fs::create_directory(dir + "/sub");
    // The target is relative, so it is resolved from the link's own directory and names the
    // five-byte file beside it. Following the link would therefore show up as a regular file of
    // size 5.
    ASSERT_EQ(symlink("file", (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // The first element is the access time, left alone by UTIME_OMIT, and the second is the
    // modification time. Its nanoseconds use all nine digits, so rounding to microseconds or
    // milliseconds would be noticed.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/file").c_str(), times, 0), 0);
    struct Case {
        const char* name;
        std::string path;
        OS_FileKind kind;
        uint64 size;
    };
    // Only the regular file is expected to have a size. The others must report 0 even where the
    // system has a number of its own: lstat gives the link a size of 4, the length of "file".
    const Case cases[] = {
        {"a regular file", dir + "/file", OS_FileKind_Regular, 5},
        {"a directory", dir + "/sub", OS_FileKind_Directory, 0},
        {"a symbolic link, not followed", dir + "/link", OS_FileKind_SymbolicLink, 0},
        {"a FIFO", dir + "/fifo", OS_FileKind_Other, 0},
        {"a device", "/dev/null", OS_FileKind_Other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat expected;
        // lstat, not stat, supplies the expected values, because for the link the device, inode
        // and times must be those of the link itself.
        ASSERT_EQ(lstat(c.path.c_str(), &expected), 0);
        OS_FileStatus status = os_fileStatusByName(view(c.path));
        ASSERT_TRUE(status.valid);
        EXPECT_EQ(status.error, 0);
        EXPECT_EQ(status.kind, c.kind);
        // The two flags must follow from the kind, so both are false for the link, the FIFO and
        // the device.
        EXPECT_EQ(status.regular, c.kind == OS_FileKind_Regular);
        EXPECT_EQ(status.directory, c.kind == OS_FileKind_Directory);
        EXPECT_EQ(status.size, c.size);
        EXPECT_EQ(status.modified, (UnixTimestamp)expected.st_mtim.tv_sec);
        EXPECT_EQ(status.modifiedNanoseconds, (uint32)expected.st_mtim.tv_nsec);
        EXPECT_EQ(status.device, (uint64)expected.st_dev);
        EXPECT_EQ(status.inode, (uint64)expected.st_ino);
    }
    // The loop only shows agreement with lstat. These constants also show that the time set above
    // is the one that comes back.
    OS_FileStatus file = os_fileStatusByName(view(dir + "/file"));
    EXPECT_EQ(file.modified, 1700000000u);
    EXPECT_EQ(file.modifiedNanoseconds, 123456789u);
}

// Compares status by descriptor with status by name for the same file. Equal device and inode
// numbers prove that both calls reached the same object.
TEST_F(DirectoryTest, StatusOfAnOpenFileFillsTheNewFieldsToo) {
    writeFile(dir + "/file", "abc");
    OS_File root = os_openDirectory(view(dir));
    ASSERT_TRUE(root.valid);
    // The OS_File is filled in by hand with a descriptor, the valid flag and no error, so the test
    // depends on plain open here. It has to come before the next line, whose local variable `open`
    // hides the function for the rest of the body.
    OS_File file = {open((dir + "/file").c_str(), O_RDONLY | O_CLOEXEC), true, 0};
    OS_FileStatus open = os_fileStatus(file);
    OS_FileStatus named = os_fileStatusByName(view(dir + "/file"));
    EXPECT_EQ(open.kind, OS_FileKind_Regular);
    EXPECT_EQ(open.device, named.device);
    EXPECT_EQ(open.inode, named.inode);
    EXPECT_EQ(open.modifiedNanoseconds, named.modifiedNanoseconds);
    EXPECT_EQ(os_fileStatus(root).kind, OS_FileKind_Directory);
    os_closeFile(file);
    os_closeFile(root);
    // A file that was never opened has descriptor -1 and carries EBADF. Its status must be invalid
    // with that same error, and its kind Unknown.
    OS_FileStatus closed = os_fileStatus(OS_File{-1, false, EBADF});
    EXPECT_FALSE(closed.valid);
    EXPECT_EQ(closed.error, EBADF);
    EXPECT_EQ(closed.kind, OS_FileKind_Unknown);
}

TEST_F(DirectoryTest, StatusFailuresAreInvalidAndZero) {
    struct Case {
        const char* name;
        std::string path;
        int32 error;
    };
    // The NUL case gives std::string an explicit length, since the literal alone would end at its
    // first byte and leave just `dir`, a valid name. PATH_MAX counts the terminating NUL, so a
    // name of PATH_MAX bytes is the shortest that is too long.
    const Case cases[] = {
        {"a missing name", dir + "/none", ENOENT},
        {"the empty name", "", ENOENT},
        {"below a file", "/dev/null/x", ENOTDIR},
        {"a NUL inside", dir + std::string("\0x", 2), EINVAL},
        {"PATH_MAX bytes", std::string(PATH_MAX, 'n'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OS_FileStatus status = os_fileStatusByName(view(c.path));
        EXPECT_FALSE(status.valid);
        EXPECT_EQ(status.error, c.error);
        EXPECT_EQ(status.kind, OS_FileKind_Unknown);
        // The OR of the fields is zero only if every one of them is zero, so one check covers all
        // five.
        EXPECT_EQ(status.size | status.modified | status.device | status.inode | status.modifiedNanoseconds, 0u);
    }
}

// ---------------------------------------------------------------------------
// Listing

struct Entry {
    std::string name;
    OS_FileKind kind;
    // Used both by EXPECT_EQ on whole vectors and by std::unique. Kinds count too, so a right name
    // with a wrong kind fails.
    bool operator==(const Entry& other) const { return name == other.name && kind == other.kind; }
};

// Copies a listing into strings of its own, so the result does not depend on the arena. The check
// inside is an EXPECT because gtest's ASSERT macros can only be used in functions returning void.
std::vector<Entry> entriesOf(OS_DirectoryListing listing) {
    std::vector<Entry> entries;
    for (size_t i = 0; i < listing.length; i++) {
        // Each name is followed by a NUL, so it can go to the system as it is.
        EXPECT_EQ(listing.entries[i].name.str[listing.entries[i].name.length], 0);
        entries.push_back({str(listing.entries[i].name), listing.entries[i].kind});
    }
    return entries;
}

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as Entry.
// PrintToString quotes the name and escapes unprintable bytes, which some of the names below
// contain.
void PrintTo(const Entry& e, std::ostream* out) {
    *out << "{" << testing::PrintToString(e.name) << ", " << e.kind << "}";
}

// Creates each case's files and directories, sorts the same names here, and expects the listing to
// match in order and kind.
TEST_F(DirectoryTest, ListingsAreSortedByNameBytesWithTheirKinds) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> directories;
    };
    // In the second case the expected order is B, _, a, a0, ab, b: plain byte values, with a
    // prefix before its extensions. In the third it is z, 0x7f, 0x80, 0xc3, 0xff by first byte;
    // comparing signed chars would put the high bytes first. The longest names have 255 bytes, the
    // limit for one name on common Linux file systems.
    const Case cases[] = {
        {"an empty directory", {}, {}},
        {"a prefix comes first, then bytes in unsigned order", {"ab", "a", "a0", "B", "b", "_"}, {}},
        {"bytes 0x80-0xFF after ASCII", {"\xff", "\x80x", "z", "\xc3\xa9t\xc3\xa9", "\x7f"}, {}},
        {"names that look like . and ..", {"...", ".a", ".hidden"}, {"..x"}},
        {"longest names", {std::string(255, 'b'), std::string(255, 'a'), std::string(254, 'a')}, {"d"}},
        {"many entries in reversed order",
         [] {
             std::vector<std::string> names;
             // 2003 is prime and does not divide 7919, so the 2000 values of i give 2000 different
             // remainders, none of them 0: i = 2000 gives n279, i = 1999 gives n372. That leaves
             // "n0" free for the directory.
             for (int i = 2000; i > 0; i--) names.push_back(numbered("n", (uint64)(i * 7919 % 2003)));
             return names;
         }(),
         {"n", "n0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string listed = dir + "/listed";
        fs::create_directory(listed);
        std::vector<Entry> expected;
        for (const std::string& f : c.files) {
            writeFile(listed + "/" + f, "");
            expected.push_back({f, OS_FileKind_Regular});
        }
        for (const std::string& d : c.directories) {
            fs::create_directory(listed + "/" + d);
            expected.push_back({d, OS_FileKind_Directory});
        }
        // std::string compares chars as unsigned bytes, which is the order the listing must have,
        // whatever the locale.
        std::sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        // A name repeated in a table would still be one file on disk, so it is expected once.
        // std::unique drops only neighbours, hence the sort before it.
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        TestArena t(16 << 20);
        OS_DirectoryListing listing = os_listDirectory(t.arena, view(listed));
        ASSERT_TRUE(listing.valid) << strerror(listing.error);
        EXPECT_EQ(listing.error, 0);
        EXPECT_EQ(entriesOf(listing), expected);
        // Every case uses the same directory name, so leftovers would appear in the next case's
        // listing.
        fs::remove_all(listed);
    }
}

TEST_F(DirectoryTest, ListingTellsLinksFifosAndDirectories) {
    writeFile(dir + "/file", "");
    fs::create_directory(dir + "/sub");
    // The link points to a directory, so a listing that followed links would report it as
    // Directory instead of SymbolicLink.
    ASSERT_EQ(symlink("sub", (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    TestArena t(1 << 20);
    OS_DirectoryListing listing = os_listDirectory(t.arena, view(dir));
    ASSERT_TRUE(listing.valid);
    EXPECT_EQ(entriesOf(listing), (std::vector<Entry>{{"fifo", OS_FileKind_Other},
                                                      {"file", OS_FileKind_Regular},
                                                      {"link", OS_FileKind_SymbolicLink},
                                                      {"sub", OS_FileKind_Directory}}));
}

// 100,000 entries, every one listed and in order; an arena one byte too small
// for them is refused whole and left as it was.
TEST_F(DirectoryTest, AHundredThousandEntriesAndAnArenaTooSmall) {
    std::vector<std::string> names;
    for (int i = 0; i < 100000; i++) {
        // The cast makes the product 64-bit, so it does not wrap. 1000003 is prime and does not
        // divide the multiplier, so all names differ and are created out of order: i = 0, 1, 2, 3
        // give 0, 427799, 855598, 283394. The numbers vary in length, so byte order is not numeric
        // order: entry-10 sorts before entry-9.
        names.push_back(numbered("entry-", (uint64)i * 2654435761u % 1000003));
        int fd = open((dir + "/" + names.back()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Closed at once, as 100,000 open descriptors could exceed the process's limit.
        close(fd);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    TestArena t(64 << 20);
    size_t before = t.arena->head;
    OS_DirectoryListing listing = os_listDirectory(t.arena, view(dir));
    ASSERT_TRUE(listing.valid);
    // The length is asserted before the loop, which indexes the entries by the expected count.
    ASSERT_EQ(listing.length, names.size());
    for (size_t i = 0; i < names.size(); i++) ASSERT_EQ(str(listing.entries[i].name), names[i]) << i;
    // What the listing keeps in the arena, entries and names together. It becomes the size of the
    // two arenas below.
    size_t used = t.arena->head - before;

    // An arena of exactly that size holds it; one byte less cannot.
    TestArena exact(used);
    // This fits only if the listing never needs more of the arena along the way than it keeps at
    // the end.
    EXPECT_EQ(os_listDirectory(exact.arena, view(dir)).length, names.size());
    TestArena small(used - 1);
    size_t smallBefore = small.arena->head;
    OS_DirectoryListing refused = os_listDirectory(small.arena, view(dir));
    EXPECT_FALSE(refused.valid);
    EXPECT_EQ(refused.error, ENOMEM);
    // A refusal must not hand out a partial list: the length is 0 and the arena's head is back
    // where it was.
    EXPECT_EQ(refused.length, 0u);
    EXPECT_EQ(small.arena->head, smallBefore);
}

// Reading a directory moves the offset of its open file description. A listing that read through
// the caller's descriptor and left it at the end would come back empty the second time and change
// the position checked afterwards.
TEST_F(DirectoryTest, ListingAnOpenDirectoryLeavesItsDescriptorAsItWas) {
    writeFile(dir + "/b", "");
    fs::create_directory(dir + "/a");
    OS_File root = os_openDirectory(view(dir));
    ASSERT_TRUE(root.valid);
    // Seeking by 0 from the current place reports the offset without moving it.
    off_t position = lseek(root.descriptor, 0, SEEK_CUR);
    TestArena t(1 << 20);
    std::vector<Entry> expected = {{"a", OS_FileKind_Directory}, {"b", OS_FileKind_Regular}};
    EXPECT_EQ(entriesOf(os_listDirectoryAt(t.arena, root)), expected);
    EXPECT_EQ(entriesOf(os_listDirectoryAt(t.arena, root)), expected);  // again, from the start
    EXPECT_EQ(lseek(root.descriptor, 0, SEEK_CUR), position);
    // The openat2 system call is missing on older kernels, so the part that uses os_openBeneath
    // runs only where it exists.
    if (systemHasOpenat2()) {
        OS_File sub = os_openBeneath(root, STR("a"));
        ASSERT_TRUE(sub.valid);
        OS_DirectoryListing empty = os_listDirectoryAt(t.arena, sub);
        // An empty directory is a valid listing of length 0. The valid flag, not the length, tells
        // it from a failure.
        EXPECT_TRUE(empty.valid);
        EXPECT_EQ(empty.length, 0u);
        os_closeFile(sub);
    }
    os_closeFile(root);
    OS_DirectoryListing closed = os_listDirectoryAt(t.arena, OS_File{-1, false, EBADF});
    EXPECT_FALSE(closed.valid);
    EXPECT_EQ(closed.error, EBADF);
}

TEST_F(DirectoryTest, ListingFailures) {
    writeFile(dir + "/file", "");
    // Everyone may read and search `dir`, so in the child's case below it is not `dir` that
    // refuses access.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    fs::create_directory(dir + "/locked");
    // Mode 0300 gives the owner write and search permission but not read: names inside can be
    // used, but the directory cannot be listed.
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0300), 0);
    struct Case {
        const char* name;
        std::string path;
        int32 error;
    };
    const Case cases[] = {
        {"a missing directory", dir + "/none", ENOENT},
        {"a file", dir + "/file", ENOTDIR},
        {"the empty name", "", ENOENT},
        {"a NUL inside", dir + std::string("\0x", 2), EINVAL},
    };
    TestArena t(1 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = t.arena->head;
        OS_DirectoryListing listing = os_listDirectory(t.arena, view(c.path));
        EXPECT_FALSE(listing.valid);
        EXPECT_EQ(listing.error, c.error);
        // Each failure must leave the arena's head where it was, so a caller has nothing to give
        // back.
        EXPECT_EQ(t.arena->head, before);
    }
    // A directory its reader may not read.
    std::string locked = dir + "/locked";
    ChildResult child = runInChild(
        [&] {
            TestArena mine(1 << 20);
            OS_DirectoryListing listing = os_listDirectory(mine.arena, view(locked));
            // The child reports its outcome through its exit status, which the parent compares
            // with EACCES. The 100 stands for a listing that unexpectedly succeeded and cannot be
            // mistaken for EACCES, which is 13 on Linux.
            return listing.valid ? 100 : listing.error;
        },
        true);
    SKIP_UNLESS_RAN(child);
    EXPECT_EQ(child.status, EACCES);
}

// ---------------------------------------------------------------------------
// Making, removing, renaming

TEST_F(DirectoryTest, MakingDirectoriesWithAndWithoutParents) {
    writeFile(dir + "/file", "");
    struct Case {
        const char* name;
        std::string path;
        bool parents;
        bool made;
        int error;  // when not made
    };
    // The cases depend on their order. The first makes /a, which the next two find in place;
    // /b/c/d must fail without parents before it is made with them. With parents, an existing
    // directory counts as success, but a file of that name is still EEXIST, and a file in the
    // middle of the path is ENOTDIR.
    const Case cases[] = {
        {"one directory", dir + "/a", false, true, 0},
        {"it exists already", dir + "/a", false, false, EEXIST},
        {"it exists already, with parents", dir + "/a", true, true, 0},
        {"missing parents", dir + "/b/c/d", false, false, ENOENT},
        {"missing parents, made", dir + "/b/c/d", true, true, 0},
        {"repeated and trailing slashes", dir + "//e//f/", true, true, 0},
        {"a file in the way", dir + "/file/g", true, false, ENOTDIR},
        {"a file of the name, with parents", dir + "/file", true, false, EEXIST},
        {"the empty name", "", false, false, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that an error left by an earlier case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(os_makeDirectory(view(c.path), c.parents), c.made);
        if (c.made) {
            EXPECT_TRUE(fs::is_directory(c.path));
        } else {
            EXPECT_EQ(errno, c.error) << strerror(errno);
        }
    }
    // The path was made with doubled and trailing slashes; the plain spelling must reach the same
    // directory.
    EXPECT_TRUE(fs::is_directory(dir + "/e/f"));
}

TEST_F(DirectoryTest, RemovingFilesAndEmptyDirectories) {
    writeFile(dir + "/file", "");
    writeFile(dir + "/target", "kept");
    ASSERT_EQ(symlink("target", (dir + "/link").c_str()), 0);
    // The inner directory is what makes /full non-empty for the ENOTEMPTY case below.
    fs::create_directories(dir + "/full/inner");
    fs::create_directory(dir + "/empty");
    EXPECT_TRUE(os_removeFile(view(dir + "/file")));
    EXPECT_FALSE(fs::exists(dir + "/file"));
    EXPECT_TRUE(os_removeFile(view(dir + "/link")));
    EXPECT_EQ(readFile(dir + "/target"), "kept");  // the link went, not its target
    struct Case {
        const char* name;
        // Both remove functions have this signature, so each row can name the one it tests.
        bool (*remove)(string);
        std::string path;
        int error;
    };
    // /file was removed above, hence ENOENT. Unlinking a directory gives EISDIR on Linux, where
    // POSIX names EPERM. /empty must survive that wrong call, because it is removed properly after
    // the loop.
    const Case failures[] = {
        {"a file that is gone", os_removeFile, dir + "/file", ENOENT},
        {"a directory as a file", os_removeFile, dir + "/empty", EISDIR},
        {"a directory with entries", os_removeDirectory, dir + "/full", ENOTEMPTY},
        {"a file as a directory", os_removeDirectory, dir + "/target", ENOTDIR},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_FALSE(c.remove(view(c.path)));
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_TRUE(os_removeDirectory(view(dir + "/empty")));
    EXPECT_FALSE(fs::exists(dir + "/empty"));
}

// Both names exist at first with different contents, so reading "A" from /b shows that its old
// file was replaced.
TEST_F(DirectoryTest, RenamingReplacesTheTarget) {
    writeFile(dir + "/a", "A");
    writeFile(dir + "/b", "B");
    EXPECT_TRUE(os_renameFile(view(dir + "/a"), view(dir + "/b")));
    EXPECT_EQ(readFile(dir + "/b"), "A");
    EXPECT_FALSE(fs::exists(dir + "/a"));
    errno = 0;
    // The first rename already took /a away, so the same source is now missing.
    EXPECT_FALSE(os_renameFile(view(dir + "/a"), view(dir + "/c")));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // The explicit length 3 keeps the NUL and the "c" in the name. Cut at the NUL it would name
    // `dir` itself, so it must be refused with EINVAL.
    EXPECT_FALSE(os_renameFile(view(dir + "/b"), view(dir + std::string("/\0c", 3))));
    EXPECT_EQ(errno, EINVAL);
    // The failed rename must leave its source in place with its contents.
    EXPECT_EQ(readFile(dir + "/b"), "A");
}

}  // namespace
