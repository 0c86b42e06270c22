// The open-file cache (see file_cache.h).
#include "file_cache.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "files.h"

namespace {

const orvek::OS_File NO_FILE = {-1, false, 0};

orvek::int64 nanoseconds(struct timespec t) {
    return (orvek::int64)t.tv_sec * 1000000000 + t.tv_nsec;
}

HttpCachedIdentity identityOf(const struct stat* s) {
    return HttpCachedIdentity{(orvek::uint64)s->st_dev, (orvek::uint64)s->st_ino, (orvek::uint64)s->st_size,
                              nanoseconds(s->st_mtim),  nanoseconds(s->st_ctim),  (orvek::uint32)(s->st_mode & S_IFMT)};
}

bool sameIdentity(const HttpCachedIdentity* a, const HttpCachedIdentity* b) {
    return a->device == b->device && a->inode == b->inode && a->size == b->size &&
           a->modifiedNanoseconds == b->modifiedNanoseconds && a->changedNanoseconds == b->changedNanoseconds &&
           a->type == b->type;
}

// The status as os_fileStatus reports it, from the stat the lookup made anyway.
orvek::OS_FileStatus statusOf(const struct stat* s) {
    orvek::OS_FileStatus status = {};
    status.valid = true;
    status.regular = S_ISREG(s->st_mode);
    status.directory = S_ISDIR(s->st_mode);
    status.kind = status.regular     ? orvek::OS_FileKind_Regular
                  : status.directory ? orvek::OS_FileKind_Directory
                                     : orvek::OS_FileKind_Other;
    status.size = status.regular ? (orvek::uint64)s->st_size : 0;
    status.modified = (orvek::UnixTimestamp)s->st_mtim.tv_sec;
    status.modifiedNanoseconds = (orvek::uint32)s->st_mtim.tv_nsec;
    status.device = (orvek::uint64)s->st_dev;
    status.inode = (orvek::uint64)s->st_ino;
    return status;
}

struct Found {
    orvek::OS_File file;
    orvek::OS_FileStatus status;
    orvek::int32 error;
    HttpCachedIdentity identity;
};

Found failed(orvek::int32 error) {
    Found f = {};
    f.file = NO_FILE;
    f.error = error;
    return f;
}

// What `path` names beneath the root: a bare reference resolved by the
// kernel beneath it, its status, and for a regular file the very file it
// refers to opened for reading. Anything else is only looked at: a FIFO's
// waiting writer is not let go, a device sees nothing.
Found lookUp(orvek::OS_File root, orvek::string path) {
    orvek::OS_File reference = httpReferenceBeneath(root, path);
    if (!reference.valid) return failed(reference.error);
    struct stat s;
    if (fstat(reference.descriptor, &s) != 0) {
        orvek::int32 error = errno;
        orvek::os_closeFile(reference);
        return failed(error);
    }
    Found f = {};
    f.file = NO_FILE;
    f.status = statusOf(&s);
    f.identity = identityOf(&s);
    if (!S_ISREG(s.st_mode)) {
        orvek::os_closeFile(reference);
        return f;
    }
    f.file = httpReopenForReading(reference);
    return f.file.valid ? f : failed(f.file.error);
}

// Errors that say what the path names (and so may be kept), as against a
// shortage of descriptors or memory that the next lookup may not meet.
bool lasting(orvek::int32 error) {
    switch (error) {
        case 0:
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case EACCES:
        case EPERM:
        case EXDEV:
        case ELOOP: return true;
        default: return false;
    }
}

const char* nameOf(const HttpCachedFile* e) {
    return e->pathLength ? e->path : ".";
}

void unlink(HttpFileCache* cache, HttpCachedFile* e) {
    if (e->newer) e->newer->older = e->older;
    else cache->newest = e->older;
    if (e->older) e->older->newer = e->newer;
    else cache->oldest = e->newer;
    e->newer = e->older = nullptr;
}

void makeNewest(HttpFileCache* cache, HttpCachedFile* e) {
    if (cache->newest == e) return;
    if (e->listed) unlink(cache, e);
    e->older = cache->newest;
    e->newer = nullptr;
    if (cache->newest) cache->newest->newer = e;
    cache->newest = e;
    if (!cache->oldest) cache->oldest = e;
}

// The entry can no longer be found; its users keep what it holds.
void unlist(HttpFileCache* cache, HttpCachedFile* e) {
    if (!e->listed) return;
    orvek::hashMapRemoveStr(&cache->byPath, orvek::string{e->path, e->pathLength});
    unlink(cache, e);
    e->listed = false;
}

void recycle(HttpFileCache* cache, HttpCachedFile* e) {
    orvek::os_closeFile(e->file);
    e->file = NO_FILE;
    e->nextFree = cache->free;
    cache->free = e;
}

// Closes the least recently used entry that no reference holds. False when
// every entry is held.
bool evictOne(HttpFileCache* cache) {
    for (HttpCachedFile* e = cache->oldest; e; e = e->newer) {
        if (e->users) continue;
        unlist(cache, e);
        recycle(cache, e);
        cache->evictions++;
        return true;
    }
    return false;
}

// A lookup; when descriptors ran out, idle entries give theirs back first.
Found lookUpMakingRoom(HttpFileCache* cache, orvek::string path) {
    for (;;) {
        Found f = lookUp(cache->root, path);
        if ((f.error != EMFILE && f.error != ENFILE) || !evictOne(cache)) return f;
    }
}

void fill(HttpCachedFile* e, const Found* f, orvek::UnixTimestamp now) {
    e->file = f->file;
    e->status = f->status;
    e->error = f->error;
    e->identity = f->identity;
    e->checked = now;
    e->etagLength = 0;
    e->lastModifiedLength = 0;
}

// Whether the entry still tells what its path names: one stat of the path
// (links followed). A file that keeps its device, inode, size, times and type
// is the one the lookup found beneath the root, wherever the path now leads.
bool stillSame(HttpFileCache* cache, const HttpCachedFile* e) {
    cache->checks++;
    struct stat s;
    if (fstatat(cache->root.descriptor, nameOf(e), &s, 0) != 0) {
        return e->error != 0 && errno == e->error && (errno == ENOENT || errno == ENOTDIR);
    }
    if (e->error) return false;
    HttpCachedIdentity now = identityOf(&s);
    return sameIdentity(&now, &e->identity);
}

HttpFileRef handOut(HttpCachedFile* e) {
    e->users++;
    return HttpFileRef{e, e->file, e->status, e->error};
}

HttpFileRef uncached(HttpFileCache* cache, orvek::string path) {
    cache->misses++;
    Found f = lookUpMakingRoom(cache, path);
    return HttpFileRef{nullptr, f.file, f.status, f.error};
}

// A record for a new entry: a free one, a never-used one, or the least
// recently used one that no reference holds. Null when all are held.
HttpCachedFile* takeEntry(HttpFileCache* cache) {
    if (!cache->free && cache->used < cache->capacity) {
        HttpCachedFile* e = &cache->entries[cache->used++];
        e->file = NO_FILE;
        return e;
    }
    if (!cache->free && !evictOne(cache)) return nullptr;
    HttpCachedFile* e = cache->free;
    cache->free = e->nextFree;
    e->nextFree = nullptr;
    return e;
}

}  // namespace

bool httpFileCacheInit(HttpFileCache* cache, orvek::Arena* arena, orvek::OS_File root, size_t capacity) {
    *cache = HttpFileCache{};
    cache->root = root;
    if (capacity == 0) return true;
    void* mark = orvek::pushSize(arena, 0);
    HttpCachedFile* entries = ORVEK_PUSH_ARRAY_ZERO(arena, HttpCachedFile, capacity);
    if (!entries || !orvek::hashMapInit(&cache->byPath, arena, orvek::HashMapKeys_string, sizeof(HttpCachedFile*),
                                        alignof(HttpCachedFile*), false, capacity)) {
        orvek::arenaPopTo(arena, mark);
        cache->byPath = orvek::HashMap{};
        return false;
    }
    cache->entries = entries;
    cache->capacity = capacity;
    return true;
}

HttpFileRef httpFileCacheOpen(HttpFileCache* cache, orvek::string path, orvek::UnixTimestamp now) {
    if (cache->capacity == 0 || path.length > HTTP_CACHE_PATH_MAX ||
        (path.length && memchr(path.str, 0, path.length))) {
        return uncached(cache, path);
    }
    HttpCachedFile** found = (HttpCachedFile**)orvek::hashMapFindStr(&cache->byPath, path);
    HttpCachedFile* e = found ? *found : nullptr;
    if (e) {
        if (e->checked == now || stillSame(cache, e)) {
            e->checked = now;
            makeNewest(cache, e);
            cache->hits++;
            return handOut(e);
        }
        if (e->users == 0) {
            // Nobody holds the old file: looked up again in place.
            cache->misses++;
            orvek::os_closeFile(e->file);
            Found f = lookUpMakingRoom(cache, orvek::string{e->path, e->pathLength});
            fill(e, &f, now);
            makeNewest(cache, e);
            HttpFileRef ref = handOut(e);
            if (!lasting(f.error)) unlist(cache, e);
            return ref;
        }
        unlist(cache, e);  // its users go on with the old file
    }
    e = takeEntry(cache);
    if (!e) return uncached(cache, path);
    cache->misses++;
    if (path.length) memcpy(e->path, path.str, path.length);
    e->path[path.length] = 0;
    e->pathLength = path.length;
    Found f = lookUpMakingRoom(cache, path);
    fill(e, &f, now);
    HttpFileRef ref = handOut(e);
    // The map keeps a pointer to the entry's own copy of the key.
    HttpCachedFile** slot = lasting(f.error) ? (HttpCachedFile**)orvek::hashMapPutStr(
                                                   &cache->byPath, orvek::string{e->path, e->pathLength}, nullptr)
                                             : nullptr;
    if (slot) {
        *slot = e;
        makeNewest(cache, e);
        e->listed = true;
    }
    return ref;
}

void httpFileCacheRelease(HttpFileCache* cache, HttpFileRef* ref) {
    HttpCachedFile* e = ref->entry;
    if (e) {
        if (--e->users == 0 && !e->listed) recycle(cache, e);
    } else {
        orvek::os_closeFile(ref->file);
    }
    *ref = HttpFileRef{nullptr, NO_FILE, {}, 0};
}

void httpFileCacheDrop(HttpFileCache* cache, HttpFileRef* ref) {
    if (ref->entry) unlist(cache, ref->entry);
}

void httpFileCacheClear(HttpFileCache* cache) {
    HttpCachedFile* e = cache->oldest;
    while (e) {
        HttpCachedFile* newer = e->newer;
        if (e->users == 0) {
            unlist(cache, e);
            recycle(cache, e);
        }
        e = newer;
    }
}
