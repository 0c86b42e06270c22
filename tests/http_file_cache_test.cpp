// The file server's open-file cache: hits without a system call within the
// second, one stat per entry per second after, every kind of change seen at
// the next second, held files kept through replacement, the least recently
// used entry making room, and the lookups that must stay uncached.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "http/file_cache.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

// root/ holds a.txt, b.txt, c.txt, sub/, a FIFO and a link out of it.
struct Site {
    std::string base = makeTempDir();
    std::string root = base + "/root";
    OS_File rootFile;
    Arena* arena = arenaAlloc(8 << 20);
    HttpFileCache cache;
    explicit Site(size_t capacity = 16) {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        writeFile(root + "/a.txt", "alpha");
        writeFile(root + "/b.txt", "bravo");
        writeFile(root + "/c.txt", "charlie");
        writeFile(base + "/secret", "do not serve");
        mkfifo((root + "/fifo").c_str(), 0644);
        symlink("../secret", (root + "/outside").c_str());
        rootFile = os_openDirectory(view(root));
        httpFileCacheInit(&cache, arena, rootFile, capacity);
    }
    ~Site() {
        httpFileCacheClear(&cache);
        os_closeFile(rootFile);
        std::system(("rm -rf '" + base + "'").c_str());
    }
    HttpFileRef open(const std::string& path, UnixTimestamp now) { return httpFileCacheOpen(&cache, view(path), now); }
    // The whole file through the reference's descriptor.
    static std::string read(const HttpFileRef& ref) {
        char buffer[256];
        int64 n = ref.file.valid ? os_readFileAt(ref.file, buffer, sizeof buffer, 0) : -1;
        return n >= 0 ? std::string(buffer, (size_t)n) : "<no file>";
    }
    // Opens, reads and releases.
    std::string fetch(const std::string& path, UnixTimestamp now) {
        HttpFileRef ref = open(path, now);
        std::string text = ref.error ? "error " + std::to_string(ref.error) : read(ref);
        httpFileCacheRelease(&cache, &ref);
        return text;
    }
};

size_t openDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

TEST(HttpFileCache, HitsWithinTheSecondAndOneStatPerSecondAfter) {
    SKIP_WITHOUT_OPENAT2();
    Site site;
    HttpFileRef first = site.open("a.txt", 100);
    ASSERT_NE(first.entry, nullptr);
    EXPECT_EQ(Site::read(first), "alpha");
    EXPECT_EQ(first.status.size, 5u);
    int32 descriptor = first.file.descriptor;
    httpFileCacheRelease(&site.cache, &first);
    EXPECT_FALSE(first.file.valid);

    for (int i = 0; i < 3; i++) {
        HttpFileRef again = site.open("a.txt", 100);
        EXPECT_EQ(again.file.descriptor, descriptor);
        httpFileCacheRelease(&site.cache, &again);
    }
    EXPECT_EQ(site.cache.misses, 1u);
    EXPECT_EQ(site.cache.hits, 3u);
    EXPECT_EQ(site.cache.checks, 0u);
    EXPECT_EQ(fcntl(descriptor, F_GETFD), FD_CLOEXEC);  // kept open between requests

    for (int i = 0; i < 3; i++) EXPECT_EQ(site.fetch("a.txt", 101), "alpha");
    EXPECT_EQ(site.cache.checks, 1u);
    EXPECT_EQ(site.cache.misses, 1u);
}

// Each change is not seen within the second the entry was compared in (the
// same descriptor and status are handed out, whatever its bytes are by now),
// and is seen at the next.
TEST(HttpFileCache, ChangesAreSeenAtTheNextSecond) {
    SKIP_WITHOUT_OPENAT2();
    struct Case {
        const char* what;
        std::string path;
        std::function<void(const std::string& root)> change;
        std::string after;
    };
    auto setTime = [](const std::string& file, long nanoseconds) {
        struct timespec times[2] = {{1000, 0}, {1000, nanoseconds}};
        utimensat(AT_FDCWD, file.c_str(), times, 0);
    };
    const std::string missing = "error " + std::to_string(ENOENT);
    const Case cases[] = {
        {"rewritten longer", "a.txt", [](const std::string& r) { writeFile(r + "/a.txt", "alphabet"); }, "alphabet"},
        {"shrunk", "a.txt", [](const std::string& r) { truncate((r + "/a.txt").c_str(), 2); }, "al"},
        {"same size, another time", "a.txt",
         [&](const std::string& r) {
             setTime(r + "/a.txt", 1);
             writeFile(r + "/a.txt", "ALPHA");
             setTime(r + "/a.txt", 2);
         },
         "ALPHA"},
        {"replaced by rename", "a.txt",
         [](const std::string& r) {
             writeFile(r + "/new", "replaced");
             rename((r + "/new").c_str(), (r + "/a.txt").c_str());
         },
         "replaced"},
        {"removed", "a.txt", [](const std::string& r) { unlink((r + "/a.txt").c_str()); }, missing},
        {"created after a miss", "new.txt", [](const std::string& r) { writeFile(r + "/new.txt", "fresh"); }, "fresh"},
        {"a directory put in its place", "b.txt",
         [](const std::string& r) {
             unlink((r + "/b.txt").c_str());
             mkdir((r + "/b.txt").c_str(), 0755);
         },
         "<no file>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        HttpFileRef original = site.open(c.path, 100);
        HttpFileRef copy = original;
        httpFileCacheRelease(&site.cache, &original);
        c.change(site.root);
        HttpFileRef within = site.open(c.path, 100);
        EXPECT_EQ(within.error, copy.error);
        EXPECT_EQ(within.file.descriptor, copy.file.descriptor);
        EXPECT_EQ(within.status.size, copy.status.size);
        EXPECT_EQ(within.status.modifiedNanoseconds, copy.status.modifiedNanoseconds);
        httpFileCacheRelease(&site.cache, &within);
        HttpFileRef fresh = site.open(c.path, 101);
        std::string text = fresh.error ? "error " + std::to_string(fresh.error) : Site::read(fresh);
        EXPECT_EQ(text, c.after);
        if (fresh.file.valid) {
            struct stat s;
            stat((site.root + "/" + c.path).c_str(), &s);
            EXPECT_EQ(fresh.status.size, (uint64)s.st_size);
            EXPECT_EQ(fresh.status.inode, (uint64)s.st_ino);
            EXPECT_EQ(fresh.status.modifiedNanoseconds, (uint32)s.st_mtim.tv_nsec);
        }
        httpFileCacheRelease(&site.cache, &fresh);
        EXPECT_EQ(site.cache.checks, 1u);
        EXPECT_EQ(site.cache.misses, 2u);
    }
}

TEST(HttpFileCache, AHeldFileOutlivesItsReplacement) {
    SKIP_WITHOUT_OPENAT2();
    size_t descriptors = openDescriptors();
    {
        Site site(2);
        HttpFileRef held = site.open("a.txt", 100);
        writeFile(site.root + "/new", "second");
        rename((site.root + "/new").c_str(), (site.root + "/a.txt").c_str());
        HttpFileRef fresh = site.open("a.txt", 101);
        EXPECT_NE(fresh.entry, held.entry);
        EXPECT_EQ(Site::read(fresh), "second");
        EXPECT_EQ(Site::read(held), "alpha");  // the answer under way keeps its file
        httpFileCacheRelease(&site.cache, &fresh);
        httpFileCacheRelease(&site.cache, &held);  // the replaced entry is closed now
        EXPECT_EQ(site.fetch("a.txt", 101), "second");
        // Its record is free again: two more files fit without an eviction.
        site.fetch("b.txt", 101);
        EXPECT_EQ(site.cache.evictions, 0u);
        site.fetch("c.txt", 101);
        EXPECT_EQ(site.cache.evictions, 1u);
    }
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST(HttpFileCache, TheLeastRecentlyUsedMakesRoom) {
    SKIP_WITHOUT_OPENAT2();
    Site site(2);
    site.fetch("a.txt", 100);
    site.fetch("b.txt", 100);
    site.fetch("a.txt", 100);  // b is now the least recent
    site.fetch("c.txt", 100);
    EXPECT_EQ(site.cache.evictions, 1u);
    uint64 misses = site.cache.misses;
    EXPECT_EQ(site.fetch("a.txt", 100), "alpha");
    EXPECT_EQ(site.fetch("c.txt", 100), "charlie");
    EXPECT_EQ(site.cache.misses, misses);
    EXPECT_EQ(site.fetch("b.txt", 100), "bravo");
    EXPECT_EQ(site.cache.misses, misses + 1);
}

TEST(HttpFileCache, DroppedEntryIsLookedUpAgain) {
    SKIP_WITHOUT_OPENAT2();
    Site site;
    HttpFileRef held = site.open("a.txt", 100);
    httpFileCacheDrop(&site.cache, &held);
    HttpFileRef again = site.open("a.txt", 100);
    EXPECT_NE(again.entry, held.entry);
    EXPECT_EQ(site.cache.misses, 2u);
    EXPECT_EQ(Site::read(held), "alpha");
    httpFileCacheRelease(&site.cache, &held);
    httpFileCacheRelease(&site.cache, &again);
    EXPECT_EQ(site.fetch("a.txt", 100), "alpha");
    EXPECT_EQ(site.cache.misses, 2u);
}

// Where the answer cannot or must not come from an entry, the lookup still
// works and the reference owns its file.
TEST(HttpFileCache, UncachedLookups) {
    SKIP_WITHOUT_OPENAT2();
    {
        Site off(0);
        for (int i = 0; i < 2; i++) {
            HttpFileRef ref = off.open("a.txt", 100);
            EXPECT_EQ(ref.entry, nullptr);
            EXPECT_EQ(Site::read(ref), "alpha");
            httpFileCacheRelease(&off.cache, &ref);
        }
        EXPECT_EQ(off.cache.misses, 2u);
        EXPECT_EQ(off.cache.hits, 0u);
    }
    Site site(1);
    HttpFileRef held = site.open("a.txt", 100);
    HttpFileRef other = site.open("b.txt", 100);  // the one entry is held
    EXPECT_EQ(other.entry, nullptr);
    EXPECT_EQ(Site::read(other), "bravo");
    int32 descriptor = other.file.descriptor;
    httpFileCacheRelease(&site.cache, &other);
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);  // closed with the reference
    httpFileCacheRelease(&site.cache, &held);

    std::string deep;
    while (deep.size() <= HTTP_CACHE_PATH_MAX) deep += "d/";
    HttpFileRef tooLong = site.open(deep, 100);
    EXPECT_EQ(tooLong.entry, nullptr);
    EXPECT_EQ(tooLong.error, ENOENT);
    httpFileCacheRelease(&site.cache, &tooLong);
}

// What is not a regular file is found but never opened; the lookup never
// leaves the root. Each answer is the same from the entry.
TEST(HttpFileCache, WhatThePathNames) {
    SKIP_WITHOUT_OPENAT2();
    struct Case {
        std::string path;
        int32 error;
        OS_FileKind kind;
    };
    const Case cases[] = {
        {"", 0, OS_FileKind_Directory},
        {"sub", 0, OS_FileKind_Directory},
        {"fifo", 0, OS_FileKind_Other},
        {"a.txt", 0, OS_FileKind_Regular},
        {"outside", EXDEV, OS_FileKind_Unknown},
        {"missing", ENOENT, OS_FileKind_Unknown},
        {"a.txt/x", ENOTDIR, OS_FileKind_Unknown},
    };
    Site site;
    for (UnixTimestamp now : {100, 100, 101}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path + " at " + std::to_string(now));
            HttpFileRef ref = site.open(c.path, now);
            EXPECT_NE(ref.entry, nullptr);
            EXPECT_EQ(ref.error, c.error);
            EXPECT_EQ(ref.status.kind, c.kind);
            EXPECT_EQ(ref.file.valid, c.kind == OS_FileKind_Regular);
            httpFileCacheRelease(&site.cache, &ref);
        }
    }
    // Each looked up once, but for the link out of the root: its stat finds
    // the file outside, which no entry describes, so it is looked up anew
    // (and refused anew) once a second.
    EXPECT_EQ(site.cache.misses, sizeof cases / sizeof cases[0] + 1);
    // The FIFO was never opened: a writer still finds no reader.
    int writer = open((site.root + "/fifo").c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(writer, -1);
    EXPECT_EQ(errno, ENXIO);
}

}  // namespace

// With no descriptor left, entries nobody holds give theirs back, least
// recently used first, and the lookup goes on.
TEST(HttpFileCache, RunningOutOfDescriptorsClosesIdleEntries) {
    SKIP_WITHOUT_OPENAT2();
    Site site;
    ChildResult result = runInChild(
        [&]() {
            HttpFileRef held = site.open("a.txt", 100);
            site.fetch("b.txt", 100);
            // Every descriptor taken but one: the new lookup needs two, its
            // reference and then the file.
            struct rlimit limit = {256, 256};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
            int last = -1;
            for (int fd; (fd = dup(0)) >= 0;) last = fd;
            if (last < 0) return 11;
            close(last);
            if (site.fetch("c.txt", 100) != "charlie") return 1;
            if (site.cache.evictions != 1) return 2;
            if (Site::read(held) != "alpha") return 3;  // the held one stays
            HttpFileRef b = site.open("b.txt", 100);    // b was the one closed
            if (b.entry == nullptr || site.cache.misses != 4) return 4;
            return 0;
        },
        false);
    SKIP_UNLESS_RAN(result);
    EXPECT_EQ(result.status, 0);
}
