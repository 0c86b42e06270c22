// What the file server asks of the file system beyond reading: files found
// beneath the served root without opening what is not a regular file, a
// file's identity for its entity tag, and a directory's entries for a listing.
#pragma once

#include "conditional.h"
#include "listing.h"
#include "orveklib/os.h"

/// A bare reference (O_PATH) to `path` beneath `root`, resolved by the kernel
/// beneath it, race-free: the file itself is not opened, so a FIFO's waiting
/// writer is not let go and a device sees nothing. Its status can be read.
/// The empty path names the root.
orvek::OS_File httpReferenceBeneath(orvek::OS_File root, orvek::string path);

/// Opens for reading the very file a reference names (not whatever the path
/// names by now). The reference is closed either way.
orvek::OS_File httpReopenForReading(orvek::OS_File reference);

/// The identity of a file from its status (device, inode, size, last change
/// in nanoseconds).
HttpFileIdentity httpFileIdentity(const orvek::OS_FileStatus* status);

/// The entries of the directory `path` beneath `root` (the empty path: the
/// root itself), in `arena`, each looked up again beneath the root, so that a
/// link pointing out of it, and anything but regular files and directories,
/// is left out. Null with `*count` 0 when the directory cannot be read or the
/// arena has no room.
HttpListingEntry* httpListDirectory(orvek::Arena* arena, orvek::OS_File root, orvek::string path, size_t* count);
