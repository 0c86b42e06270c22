// The file server's open-file cache, one per loop: what a path beneath the
// served root was found to be (an open regular file with its status, a
// directory, or the error of the lookup), kept so that a hot file costs no
// system call to find, open, inspect or close. Each entry is compared with
// what its path names at most once a second (one stat of the path), and made
// again when the file changed, was replaced or went away; within that second a
// changed file may still be served as it was, and a file that shrank shows as
// a short read, after which the caller drops the entry. Bounded: the least
// recently used entry makes room for a new one. Plain records in the loop's
// arena; one thread.
#pragma once

#include "orveklib/core.h"
#include "orveklib/os.h"

/// The longest path an entry holds; a longer one is looked up uncached.
static const size_t HTTP_CACHE_PATH_MAX = 255;

/// Room for the texts an answer derives from an entry's file (its entity tag,
/// its Last-Modified date), kept with the entry while the file stays the same.
static const size_t HTTP_CACHE_TAG_MAX = 96;
static const size_t HTTP_CACHE_DATE_MAX = 32;

/// What identifies the file a lookup found, compared on revalidation: any
/// change to its bytes, its permissions or its place moves one of these.
struct HttpCachedIdentity {
    orvek::uint64 device;
    orvek::uint64 inode;
    orvek::uint64 size;
    orvek::int64 modifiedNanoseconds;  // last data change
    orvek::int64 changedNanoseconds;   // last status change (a chmod, a rename, a new link)
    orvek::uint32 type;                // the file type bits of the mode
};

/// One entry: a path and what it named when last looked at.
struct HttpCachedFile {
    char path[HTTP_CACHE_PATH_MAX + 1];  // the key, NUL-terminated for the stat
    size_t pathLength;
    orvek::OS_File file;          // open for reading when the path names a regular file; invalid otherwise
    orvek::OS_FileStatus status;  // the file's status; valid false when the lookup failed
    orvek::int32 error;           // the lookup's errno value (ENOENT, EXDEV, EACCES, ...); 0 when it succeeded
    HttpCachedIdentity identity;
    orvek::UnixTimestamp checked;  // the second it was last looked up or compared
    orvek::uint32 users;           // references handed out and not yet released
    bool listed;                   // findable; false once replaced or dropped (closed when the last user releases it)
    HttpCachedFile* newer;         // recency list, most recent first
    HttpCachedFile* older;
    HttpCachedFile* nextFree;
    // Texts the caller derives from the file, kept until it changes; a
    // length of 0 means not yet made.
    orvek::byte etag[HTTP_CACHE_TAG_MAX];
    size_t etagLength;
    orvek::byte lastModified[HTTP_CACHE_DATE_MAX];
    size_t lastModifiedLength;
};

/// A loop's cache. Zero-filled it is off: every lookup is uncached.
struct HttpFileCache {
    orvek::OS_File root;
    HttpCachedFile* entries;  // `capacity` records
    size_t capacity;
    size_t used;  // records handed out at least once, from the start
    HttpCachedFile* free;
    orvek::HashMap byPath;  // path -> HttpCachedFile*, the key bytes in the entry
    HttpCachedFile* newest;
    HttpCachedFile* oldest;
    // What the cache did, for tests and tuning.
    orvek::uint64 hits;    // lookups answered by an entry
    orvek::uint64 misses;  // lookups that went to the file system (uncached ones too)
    orvek::uint64 checks;  // revalidations (one stat each)
    orvek::uint64 evictions;
};

/// What a lookup hands out: the file (open for reading, when the path names a
/// regular file), its status, or the lookup's error. Release it when done with
/// the file; `entry` is the cache's entry, null when the answer is uncached
/// (the reference then owns the file).
struct HttpFileRef {
    HttpCachedFile* entry;
    orvek::OS_File file;
    orvek::OS_FileStatus status;
    orvek::int32 error;
};

/// Starts a cache of `capacity` entries for files beneath `root`, from
/// `arena`. Capacity 0 (or an arena without room, which returns false) leaves
/// it off: lookups work, uncached.
bool httpFileCacheInit(HttpFileCache* cache, orvek::Arena* arena, orvek::OS_File root, size_t capacity);

/// What `path` (normalised, relative to the root; empty for the root itself)
/// names beneath the root: from its entry when one was compared with the file
/// this second (`now`), after one stat when an older one still matches, and
/// otherwise from the file system, which no step of the lookup may leave (a
/// FIFO or device is inspected, never opened).
HttpFileRef httpFileCacheOpen(HttpFileCache* cache, orvek::string path, orvek::UnixTimestamp now);

/// Gives a reference back: the entry's use ends, or an uncached file is
/// closed. The reference is cleared.
void httpFileCacheRelease(HttpFileCache* cache, HttpFileRef* ref);

/// The file proved not to be what its status says (a read or sendfile came up
/// short): its entry is no longer found, so the next lookup looks again. The
/// reference stays held.
void httpFileCacheDrop(HttpFileCache* cache, HttpFileRef* ref);

/// Closes every entry no reference holds (at shutdown, or to free descriptors).
void httpFileCacheClear(HttpFileCache* cache);
