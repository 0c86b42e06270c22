// Files and directory entries beneath the root (see files.h).
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

orvek::OS_File httpReferenceBeneath(orvek::OS_File root, orvek::string path) {
    char name[PATH_MAX];
    // openat2 answers an empty name with ENOENT, while "." names the root itself.
    if (path.length == 0) path = orvek::STR(".");
    if (path.length >= sizeof name) return orvek::OS_File{-1, false, ENAMETOOLONG};
    // The kernel reads the name up to its first NUL, so an embedded one would look up a shorter
    // path than the caller gave.
    if (memchr(path.str, 0, path.length)) return orvek::OS_File{-1, false, EINVAL};
    memcpy(name, path.str, path.length);
    name[path.length] = 0;
    open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    // An absolute path, or a ".." or link leading out of the root, fails with EXDEV, and a magic
    // link such as those in /proc fails with ELOOP.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced a ".." of the path; the kernel asks for a retry.
    int fd = -1;
    // Bounded, so constant renames cannot hold the caller here; after the last attempt its errno
    // is returned.
    for (int attempt = 0; attempt < 64; attempt++) {
        fd = (int)syscall(SYS_openat2, root.descriptor, name, &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return fd >= 0 ? orvek::OS_File{fd, true, 0} : orvek::OS_File{-1, false, errno};
}

orvek::OS_File httpReopenForReading(orvek::OS_File reference) {
    char name[32];
    // An O_PATH descriptor cannot be read from. Opening its /proc link gives a new, readable
    // descriptor for the same file, even if the path was renamed meanwhile.
    snprintf(name, sizeof name, "/proc/self/fd/%d", reference.descriptor);
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Saved before the close below, which may overwrite errno.
    int error = errno;
    orvek::os_closeFile(reference);
    return fd >= 0 ? orvek::OS_File{fd, true, 0} : orvek::OS_File{-1, false, error};
}

HttpFileIdentity httpFileIdentity(const orvek::OS_FileStatus* status) {
    // 5 s and 20 ns become 5000000020, so two changes within one second can still be told apart.
    return HttpFileIdentity{status->device, status->inode, status->size,
                            status->modified * 1000000000ull + status->modifiedNanoseconds};
}

HttpListingEntry* httpListDirectory(orvek::Arena* arena, orvek::OS_File root, orvek::string path, size_t* count) {
    *count = 0;
    orvek::OS_File directory = orvek::os_openBeneath(root, path);
    if (!directory.valid) return nullptr;
    orvek::OS_DirectoryListing listing = orvek::os_listDirectoryAt(arena, directory);
    orvek::os_closeFile(directory);
    if (!listing.valid) return nullptr;
    // One slot at least, so an empty directory gives a non-null pointer with count 0, unlike a
    // failure.
    HttpListingEntry* entries = ORVEK_PUSH_ARRAY(arena, HttpListingEntry, listing.length ? listing.length : 1);
    if (!entries) return nullptr;
    size_t kept = 0;
    for (size_t i = 0; i < listing.length; i++) {
        orvek::string name = listing.entries[i].name;
        // Looked up again beneath the root: a link is followed only while it stays inside.
        char full[PATH_MAX];
        if (path.length + 1 + name.length >= sizeof full) continue;
        size_t n = 0;
        // For the root no slash is put in front: "/name" would be absolute and refused by the
        // lookup.
        if (path.length) {
            memcpy(full, path.str, path.length);
            full[path.length] = '/';
            n = path.length + 1;
        }
        memcpy(full + n, name.str, name.length);
        orvek::OS_File reference = httpReferenceBeneath(root, orvek::string{full, n + name.length});
        orvek::OS_FileStatus status = orvek::os_fileStatus(reference);
        orvek::os_closeFile(reference);
        if (!status.valid || (!status.regular && !status.directory)) continue;
        // kept never passes i, so the entries stay packed and within the array when names are
        // skipped.
        entries[kept++] = HttpListingEntry{name, status.directory, status.regular ? status.size : 0, status.modified};
    }
    *count = kept;
    return entries;
}
