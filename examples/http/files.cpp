// File identity and directory entries beneath the root (see files.h).
//
// Both read what the library's file status and directory listing calls are
// being extended to report (device, inode and nanosecond times; entries of an
// open directory); until those are in, these take it from the system
// directly, in this one place.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

HttpFileIdentity httpFileIdentity(OS_File file, bool* ok) {
    struct stat st;
    *ok = file.valid && fstat(file.descriptor, &st) == 0;
    if (!*ok) return HttpFileIdentity{};
    return HttpFileIdentity{(uint64)st.st_dev, (uint64)st.st_ino, (uint64)st.st_size,
                            (uint64)st.st_mtim.tv_sec * 1000000000ull + (uint64)st.st_mtim.tv_nsec};
}

namespace {

struct LinuxDirent64 {
    uint64 inode;
    int64 offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

}  // namespace

HttpListingEntry* httpListDirectory(Arena* arena, OS_File root, string path, size_t* count) {
    *count = 0;
    OS_File directory = os_openBeneath(root, path);
    if (!directory.valid) return nullptr;
    // The names first, into the arena; then each one's status.
    size_t capacity = 64, n = 0;
    HttpListingEntry* entries = pushArray(arena, HttpListingEntry, capacity);
    alignas(8) char buffer[16384];
    bool ok = entries != nullptr;
    for (;;) {
        long got = ok ? syscall(SYS_getdents64, directory.descriptor, buffer, sizeof buffer) : -1;
        if (got <= 0) {
            ok = ok && got == 0;
            break;
        }
        for (long at = 0; at < got && ok;) {
            LinuxDirent64* d = (LinuxDirent64*)(buffer + at);
            at += d->length;
            size_t length = strlen(d->name);
            if ((length == 1 && d->name[0] == '.') || (length == 2 && d->name[0] == '.' && d->name[1] == '.')) {
                continue;
            }
            if (n == capacity) {
                HttpListingEntry* more = pushArray(arena, HttpListingEntry, capacity * 2);
                ok = more != nullptr;
                if (!ok) break;
                memcpy(more, entries, n * sizeof *entries);
                entries = more;
                capacity *= 2;
            }
            char* name = (char*)pushSize(arena, length);
            ok = name != nullptr;
            if (!ok) break;
            memcpy(name, d->name, length);
            entries[n++] = HttpListingEntry{string{name, length}, false, 0, 0};
        }
    }
    os_closeFile(directory);
    if (!ok) return nullptr;

    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        Scratch scratch = scratchStart(&arena, 1);
        string full = path.length ? strPrintf(scratch.arena, "%S/%S", path, entries[i].name) : entries[i].name;
        OS_File file = os_openBeneath(root, full);
        scratchEnd(scratch);
        struct stat st;
        bool usable = file.valid && fstat(file.descriptor, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        os_closeFile(file);
        if (!usable) continue;
        entries[kept] = entries[i];
        entries[kept].directory = S_ISDIR(st.st_mode);
        entries[kept].size = S_ISREG(st.st_mode) ? (uint64)st.st_size : 0;
        entries[kept].modified = (UnixTimestamp)st.st_mtim.tv_sec;
        kept++;
    }
    *count = kept;
    return entries;
}
