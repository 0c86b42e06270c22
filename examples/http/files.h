// What the file server asks of the file system beyond opening and reading:
// a file's identity for its entity tag, and a directory's entries for a
// listing, both found beneath the served root.
#pragma once

#include "conditional.h"
#include "listing.h"
#include "orveklib/os.h"

/// The identity of an open file (device, inode, size, last change in
/// nanoseconds); `*ok` false when its status cannot be read.
HttpFileIdentity httpFileIdentity(OS_File file, bool* ok);

/// The entries of the directory `path` beneath `root` (the empty path: the
/// root itself), in `arena`, each looked up again beneath the root, so that a
/// link pointing out of it, and anything but regular files and directories,
/// is left out. "." and ".." are left out too. Null with `*count` 0 when the
/// directory cannot be read or the arena has no room.
HttpListingEntry* httpListDirectory(Arena* arena, OS_File root, string path, size_t* count);
