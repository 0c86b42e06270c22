// orveklib os_linux: the platform interface on Linux system calls.
#include "orveklib/os_linux_internal.h"
#include "orveklib/format.h"
#include "orveklib/thread_scratch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace orvek {

// ---------------------------------------------------------------------------
// Memory

void* os_alloc(uint64 capacity) {
    void* memory = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

// A mapping is usable as soon as it exists: nothing to commit or decommit.
void os_commit(void* ptr) {
    (void)ptr;
}

void os_decommit(void* ptr) {
    (void)ptr;
}

void os_free(void* ptr, uint64 size) {
    munmap(ptr, size);
}

// ---------------------------------------------------------------------------
// Whole files

// Writes all `length` bytes, continuing short and interrupted writes.
// Returns only when every byte is out (true) or on a real error (false).
static bool writeAll(int fd, const byte* data, uint64 length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        data += written;
        length -= (uint64)written;
    }
    return true;
}

// Reads into [buffer, buffer + capacity) until it is full or the file ends,
// retrying interrupted reads. Returns the count, or -1 on a real error.
static int64 readUpTo(int fd, byte* buffer, uint64 capacity) {
    uint64 total = 0;
    while (total < capacity) {
        ssize_t got = read(fd, buffer + total, capacity - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        total += (uint64)got;
    }
    return (int64)total;
}

// A failed read's result: empty, but never a null pointer (it points at a
// read-only literal).
static FileReadResult readFailure(int32 error, uint64 size) {
    return FileReadResult{STR(""), false, error, size};
}

// Where a file's bytes start when the padding fits: the kernel copies into a
// destination a few bytes past a 64-byte boundary at a fraction of its speed.
static const size_t FILE_ALIGNMENT = 64;
// Transparent huge pages come in blocks of this size, at multiples of it.
static const uintptr_t HUGE_PAGE_SIZE = 2u * 1024 * 1024;

// First touches of fresh 4 KiB pages cost more than copying a file into them,
// so the whole huge-page blocks inside [bytes, bytes + length) are advised for
// huge pages: a hint that populates nothing, and reaches no byte outside the
// range (the rest of the arena keeps its small pages).
static void adviseHugePages(byte* bytes, uint64 length) {
#ifdef MADV_HUGEPAGE
    uintptr_t from = ((uintptr_t)bytes + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    uintptr_t to = ((uintptr_t)bytes + length) & ~(HUGE_PAGE_SIZE - 1);
    if (to > from) madvise((void*)from, to - from, MADV_HUGEPAGE);
#else
    (void)bytes;
    (void)length;
#endif
}

// A regular file of `size` (> 0) bytes into `arena`: at a 64-byte aligned
// place when the padding fits, else at the top. Its length is the size, or
// less when the file shrank while it was read.
static FileReadResult readSized(Arena* arena, int fd, uint64 size) {
    size_t before = arena->head;
    byte* buffer = (byte*)pushAligned(arena, size, FILE_ALIGNMENT);
    if (!buffer) buffer = (byte*)pushSize(arena, size);
    if (!buffer) return readFailure(EFBIG, size);
    adviseHugePages(buffer, size);
    int64 got = readUpTo(fd, buffer, size);
    if (got < 0) {
        int32 error = errno;
        arenaFreeFrom(arena, before);
        return readFailure(error, size);
    }
    arenaPopTo(arena, buffer + got);
    return FileReadResult{string{buffer, (size_t)got}, true, 0, (uint64)got};
}

// A file without a size (pipe, FIFO, device, /proc file, or a regular file
// that reports 0) read to its end at the top of `arena`, with all its free
// room as the buffer.
static FileReadResult readStream(Arena* arena, int fd) {
    uint64 room = arena->capacity - arena->head;
    byte* buffer = (byte*)pushSize(arena, room);
    int64 got = readUpTo(fd, buffer, room);
    if (got < 0) {
        int32 error = errno;
        arenaPopTo(arena, buffer);
        return readFailure(error, 0);
    }
    if ((uint64)got == room) {
        // The stream filled the arena: it may have more, so it was not read whole.
        byte probe;
        if (read(fd, &probe, 1) != 0) {
            arenaPopTo(arena, buffer);
            return readFailure(EFBIG, room);
        }
    }
    arenaPopTo(arena, buffer + got);
    return FileReadResult{string{buffer, (size_t)got}, true, 0, (uint64)got};
}

// Opens a NUL-terminated name for reading and gives its status; -1 with
// errno on failure. A
// FIFO's open must not wait for a writer in open itself: a signal there takes
// the reader away for a moment, and a writer that came just then would find
// none and lose its bytes. So it opens without waiting, which makes it a
// reader for good, and then waits for a writer in poll (which reports one
// that came and went too), resuming after signals; a signal that ends the
// process ends the wait.
static int openForReading(const char* name, struct stat* status) {
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    // Reads of a regular file never wait, so only other files need their
    // reads made blocking again.
    bool ok = fstat(fd, status) == 0;
    if (ok && !S_ISREG(status->st_mode)) {
        int flags = fcntl(fd, F_GETFL);
        ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    if (!ok) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (S_ISFIFO(status->st_mode)) {
        struct pollfd writer = {fd, POLLIN, 0};
        while (poll(&writer, 1, -1) < 0 && errno == EINTR) {}
    }
    return fd;
}

// openForReading of `filename`, its NUL-terminated copy made in a scratch
// arena other than `arena`; -1 with errno on failure (ENOMEM when the scratch
// arena has no room for the copy).
static int openNamedForReading(Arena* arena, string filename, struct stat* status) {
    Scratch scratch = scratchStart(&arena, 1);
    const char* name = cstring(scratch.arena, filename);
    int fd = name ? openForReading(name, status) : -1;
    int32 error = name ? errno : ENOMEM;
    scratchEnd(scratch);
    errno = error;
    return fd;
}

FileReadResult os_readFile(Arena* arena, string filename) {
    struct stat status;
    int fd = openNamedForReading(arena, filename, &status);
    if (fd < 0) return readFailure(errno, 0);
    // A regular file is read by its status size; anything else (and a size
    // of 0) to its end.
    FileReadResult result = S_ISREG(status.st_mode) && status.st_size > 0 ? readSized(arena, fd, (uint64)status.st_size)
                                                                          : readStream(arena, fd);
    close(fd);
    return result;
}

string os_readEntireFile(Arena* arena, string filename) {
    return os_readFile(arena, filename).result;
}

// Opens an existing file with `flags` (never creating or truncating it) and
// writes all of `contents`.
static bool writeExisting(Arena* arena, string filename, int flags, const byte* contents, uint64 length) {
    Scratch scratch = scratchStart(&arena, 1);
    bool ok = false;
    const char* name = cstring(scratch.arena, filename);
    int fd = name ? open(name, flags | O_CLOEXEC) : -1;
    if (fd >= 0) {
        ok = writeAll(fd, contents, length);
        if (close(fd) != 0 && errno != EINTR) ok = false;
    }
    scratchEnd(scratch);
    return ok;
}

bool os_writeEntireFile(Arena* arena, string filename, const byte* contents, uint64 contentsLength) {
    return writeExisting(arena, filename, O_WRONLY, contents, contentsLength);
}

bool os_fileAppend(Arena* arena, string filename, const byte* contents, uint64 contentsLength) {
    return writeExisting(arena, filename, O_WRONLY | O_APPEND, contents, contentsLength);
}

// Defined with the serving-files functions: copies a path to the stack.
static int32 pathName(char (&name)[PATH_MAX], string path);

// pathName with its error in errno: false when `path` cannot be a name.
static bool namedPath(char (&name)[PATH_MAX], string path) {
    int32 error = pathName(name, path);
    if (error) errno = error;
    return error == 0;
}

// A temporary's name ends in "." and this many hex digits.
static const size_t TEMPORARY_DIGITS = 12;
// Attempts at a temporary name nobody holds before giving up (EEXIST).
static const int32 TEMPORARY_ATTEMPTS = 64;

// Twelve hex digits that differ from call to call and process to process.
static uint64 temporaryNumber() {
    static uint64 counter;
    uint64 x = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) * 0x9E3779B97F4A7C15ull;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    x ^= ((uint64)getpid() << 32) ^ (uint64)now.tv_nsec ^ ((uint64)now.tv_sec << 20);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return x;
}

// Creates ".BASE.XXXXXXXXXXXX" in the directory `dirFd` (0666 less the umask,
// exclusively), its name in `temporary`; the descriptor, or -1 with errno.
static int createTemporary(int dirFd, const char* base, size_t baseLength, char (&temporary)[NAME_MAX + 1]) {
    size_t keep = baseLength < NAME_MAX - TEMPORARY_DIGITS - 2 ? baseLength : NAME_MAX - TEMPORARY_DIGITS - 2;
    temporary[0] = '.';
    memcpy(temporary + 1, base, keep);
    temporary[1 + keep] = '.';
    char* digits = temporary + 2 + keep;
    for (int32 attempt = 0; attempt < TEMPORARY_ATTEMPTS; attempt++) {
        uint64 number = temporaryNumber();
        for (size_t i = 0; i < TEMPORARY_DIGITS; i++) digits[i] = "0123456789abcdef"[(number >> (4 * i)) & 15];
        digits[TEMPORARY_DIGITS] = 0;
        int fd = openat(dirFd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the new file what the file it replaces had: its owner when the
// caller may set it (root), then its mode (a change of owner clears the
// set-id bits, so the mode comes second). A name that is no regular file
// (missing, a symbolic link) leaves the new file as it was created.
static bool keepAttributes(int dirFd, const char* base, int fd) {
    struct stat old;
    if (fstatat(dirFd, base, &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return true;
    if (geteuid() == 0 && fchown(fd, old.st_uid, old.st_gid) != 0) return false;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

bool os_writeFileReplace(string name, string contents) {
    char path[PATH_MAX];
    if (!namedPath(path, name)) return false;
    size_t slash = name.length;
    while (slash > 0 && path[slash - 1] != '/') slash--;
    const char* base = path + slash;
    size_t baseLength = name.length - slash;
    if (baseLength == 0) {
        errno = name.length ? EISDIR : ENOENT;  // "dir/" names no file; "" nothing
        return false;
    }
    // The directory is opened first: every later step names the file relative
    // to it, and its flush after the rename cannot then fail for want of it.
    char directory[PATH_MAX];
    memcpy(directory, path, slash);
    directory[slash] = 0;
    int dirFd = open(slash ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    char temporary[NAME_MAX + 1];
    int fd = createTemporary(dirFd, base, baseLength, temporary);
    if (fd < 0) {
        int error = errno;
        close(dirFd);
        errno = error;
        return false;
    }
    bool ok = keepAttributes(dirFd, base, fd) && writeAll(fd, contents.str, contents.length) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && errno != EINTR && ok) {
        ok = false;
        error = errno;
    }
    if (ok && renameat(dirFd, temporary, dirFd, base) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlinkat(dirFd, temporary, 0);
    } else if (fsync(dirFd) != 0) {
        ok = false;
        error = errno;
    }
    close(dirFd);
    errno = error;
    return ok;
}

bool os_fileAppendOrCreate(string name, string contents) {
    char path[PATH_MAX];
    if (!namedPath(path, name)) return false;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = writeAll(fd, contents.str, contents.length);
    int error = errno;
    if (close(fd) != 0 && errno != EINTR && ok) {
        ok = false;
        error = errno;
    }
    errno = error;
    return ok;
}

// ---------------------------------------------------------------------------
// Line by line

// Reads land at 64-byte boundaries of the buffer, and each asks for whole
// multiples of LINE_READ_GRAIN bytes, so a file's offset stays at a 4 KiB
// boundary too: the kernel copies a page at a fraction of its speed when
// source and destination are placed differently within 64 bytes.
static const size_t LINE_READ_ALIGNMENT = 64;
static const size_t LINE_READ_GRAIN = 4096;
// The buffer beyond the line limit: room for a whole grain after the longest
// line that is carried over, and for the alignment before it.
static const size_t LINE_READ_SLACK = LINE_READ_GRAIN + LINE_READ_ALIGNMENT;

// A reader starts with a window of this much of its buffer, so that a small
// input touches two pages rather than a buffer's worth of fresh memory (each
// page's first touch costs more than reading it): one grain at a time, the
// unfinished line moved back before each. It doubles the window after this
// many reads that filled it, or when a line needs more.
static const size_t LINE_WINDOW_START = 2 * LINE_READ_GRAIN - LINE_READ_ALIGNMENT;
static const uint32 LINE_WINDOW_GROWTH_READS = 8;

static void growLineWindow(LineReader* reader) {
    reader->window = reader->window > reader->capacity / 2 ? reader->capacity : reader->window * 2;
}

static LineReader lineReaderFailure(int32 error) {
    LineReader reader = {};
    reader.descriptor = -1;
    reader.ended = true;
    reader.error = error;
    reader.buffer = STR("").str;  // read-only: capacity 0, nothing is ever written there
    return reader;
}

// A reader of `fd` with its buffer at the top of `arena`, or a failure
// (ENOMEM, EINVAL for a limit of 0) that leaves the arena as it was.
static LineReader lineReaderOver(Arena* arena, int fd, bool owns, size_t lineLimit) {
    if (lineLimit == 0) return lineReaderFailure(EINVAL);
    if (lineLimit > SIZE_MAX - LINE_READ_SLACK) return lineReaderFailure(ENOMEM);
    size_t capacity = lineLimit + LINE_READ_SLACK;
    byte* buffer = (byte*)pushAligned(arena, capacity, LINE_READ_ALIGNMENT);
    if (!buffer) return lineReaderFailure(ENOMEM);
    LineReader reader = {};
    reader.descriptor = fd;
    reader.ownsDescriptor = owns;
    reader.valid = true;
    reader.buffer = buffer;
    reader.capacity = capacity;
    reader.window = capacity < LINE_WINDOW_START ? capacity : LINE_WINDOW_START;
    reader.lineLimit = lineLimit;
    return reader;
}

LineReader os_openLineReader(Arena* arena, string filename, size_t lineLimit) {
    size_t before = arena->head;
    LineReader reader = lineReaderOver(arena, -1, true, lineLimit);
    if (!reader.valid) return reader;
    struct stat status;
    int fd = openNamedForReading(arena, filename, &status);
    if (fd < 0) {
        int32 error = errno;
        arenaFreeFrom(arena, before);
        return lineReaderFailure(error);
    }
    reader.descriptor = fd;
    // A regular file of known size gets a window that holds all of it at
    // once: a small file comes in one read rather than a grain at a time, and
    // a large one starts with the whole buffer it would grow to anyway.
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        uint64 whole = ((uint64)status.st_size / LINE_READ_GRAIN + 1) * LINE_READ_GRAIN;
        if (whole > reader.window) reader.window = whole < reader.capacity ? (size_t)whole : reader.capacity;
    }
    return reader;
}

LineReader os_stdinLineReader(Arena* arena, size_t lineLimit) {
    return lineReaderOver(arena, 0, false, lineLimit);
}

LineReader os_openLineReaderRange(Arena* arena, string name, size_t lineLimit, uint64 first, uint64 end) {
    size_t before = arena->head;
    LineReader reader = os_openLineReader(arena, name, lineLimit);
    if (!reader.valid) return reader;
    // Reading starts at byte first - 1, which tells whether a line starts at
    // `first`: the bytes up to the first newline are dropped, and that is the
    // newline itself exactly when one does.
    uint64 from = first > 0 ? first - 1 : 0;
    if (lseek(reader.descriptor, (off_t)from, SEEK_SET) < 0 || from > (uint64)INT64_MAX) {
        int32 error = from > (uint64)INT64_MAX ? EINVAL : errno;
        close(reader.descriptor);
        arenaFreeFrom(arena, before);
        return lineReaderFailure(error);
    }
    reader.offset = from;
    if (end <= first) {
        reader.ended = true;  // an empty range
        return reader;
    }
    reader.rangeEnd = end;
    reader.skipping = first > 0;
    // The bytes land where the file's offset puts them within 64 bytes, and
    // the first read stops at a 4 KiB boundary of the file: the placement the
    // other reads keep.
    reader.start = reader.end = reader.searched = (size_t)(from % LINE_READ_ALIGNMENT);
    return reader;
}

// Reads more of the input after the unread bytes, first moving them back
// when the window has no room for a grain; notes the end or a failed read
// (interrupted reads are resumed).
static void refillLineReader(LineReader* reader) {
    size_t unread = reader->end - reader->start;
    if (reader->window - reader->end < LINE_READ_GRAIN) {
        // No room for a grain: the unfinished line moves to where the next
        // read lands on a 64-byte boundary, the window growing until a grain
        // fits after it (it always does in the whole buffer, as unread <=
        // lineLimit).
        size_t place = (LINE_READ_ALIGNMENT - unread % LINE_READ_ALIGNMENT) % LINE_READ_ALIGNMENT;
        if (unread) memmove(reader->buffer + place, reader->buffer + reader->start, unread);
        reader->start = place;
        reader->end = place + unread;
        reader->searched = reader->end;
        while (reader->end + LINE_READ_GRAIN > reader->window) growLineWindow(reader);
    }
    size_t want = (reader->window - reader->end) / LINE_READ_GRAIN * LINE_READ_GRAIN;
    // A range reader's first read ends at a 4 KiB boundary of the file, where
    // the others start.
    if (reader->rangeEnd) want -= (size_t)((reader->offset + unread) % LINE_READ_GRAIN);
    ssize_t got;
    do {
        got = read(reader->descriptor, reader->buffer + reader->end, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        reader->ended = true;
        reader->error = errno;
    } else if (got == 0) {
        reader->ended = true;
    } else {
        reader->end += (size_t)got;
        // An input that keeps filling the window earns a larger one.
        if ((size_t)got == want && ++reader->fullReads % LINE_WINDOW_GROWTH_READS == 0) growLineWindow(reader);
    }
}

// Hands out `length` bytes at the reader's start, `consumed` of the input
// (the piece and its newline, if any) moving past them.
static LinePiece handOut(LineReader* reader, size_t length, size_t consumed, bool lineEnds) {
    LinePiece piece = {string{reader->buffer + reader->start, length}, lineEnds, true, 0, reader->offset};
    reader->start += consumed;
    reader->searched = reader->searched > reader->start ? reader->searched : reader->start;
    reader->offset += consumed;
    reader->midLine = !lineEnds;
    return piece;
}

static LinePiece noMoreLines(LineReader* reader) {
    return LinePiece{STR(""), false, false, reader->error, reader->offset};
}

// A range reader that starts inside a line drops it, up to and including its
// newline. True once it has; false when its range holds no line start (or
// the input ended first).
static bool skipToLineStart(LineReader* reader) {
    while (reader->skipping) {
        size_t unread = reader->end - reader->start;
        byte* newline = (byte*)memchr(reader->buffer + reader->start, '\n', unread);
        if (newline) {
            size_t through = (size_t)(newline + 1 - (reader->buffer + reader->start));
            reader->start += through;
            reader->offset += through;
            reader->searched = reader->start;
            reader->skipping = false;
            return true;
        }
        reader->start = reader->searched = reader->end;
        reader->offset += unread;
        // The next newline is at `offset` or later, so the next line would
        // start at offset + 1 at the earliest.
        if (reader->offset + 1 >= reader->rangeEnd) reader->ended = true;
        if (reader->ended) return false;
        refillLineReader(reader);
    }
    return true;
}

// A range reader stops at the first line that starts at its end or later.
static bool pastRange(LineReader* reader) {
    if (!reader->rangeEnd || reader->midLine || reader->offset < reader->rangeEnd) return false;
    reader->ended = true;
    return true;
}

// When the buffer's `unread` bytes hold no newline a line may end at: a piece
// of a line longer than the limit, the input's last line without its
// newline, or the end (true, in *piece); otherwise it reads on (false).
static bool withoutNewline(LineReader* reader, size_t unread, LinePiece* piece) {
    if (unread > reader->lineLimit) {
        *piece = handOut(reader, reader->lineLimit, reader->lineLimit, false);
        return true;
    }
    if (reader->ended) {
        *piece = unread && !reader->error ? handOut(reader, unread, unread, true) : noMoreLines(reader);
        return true;
    }
    refillLineReader(reader);
    return false;
}

LinePiece os_readLine(LineReader* reader) {
    if (reader->skipping && !skipToLineStart(reader)) return noMoreLines(reader);
    for (;;) {
        if (pastRange(reader)) return noMoreLines(reader);
        byte* from = reader->buffer + reader->start;
        size_t unread = reader->end - reader->start;
        size_t searchFrom = reader->searched > reader->start ? reader->searched : reader->start;
        byte* newline = (byte*)memchr(reader->buffer + searchFrom, '\n', reader->end - searchFrom);
        if (newline && (size_t)(newline - from) <= reader->lineLimit) {
            size_t length = (size_t)(newline - from);
            return handOut(reader, length, length + 1, true);
        }
        reader->searched = newline ? (size_t)(newline - reader->buffer) : reader->end;
        LinePiece piece;
        if (withoutNewline(reader, unread, &piece)) return piece;
    }
}

LinePiece os_readLines(LineReader* reader) {
    if (reader->skipping && !skipToLineStart(reader)) return noMoreLines(reader);
    for (;;) {
        if (pastRange(reader)) return noMoreLines(reader);
        byte* from = reader->buffer + reader->start;
        size_t unread = reader->end - reader->start;
        size_t searchFrom = reader->searched > reader->start ? reader->searched : reader->start;
        // The whole lines read so far, of those that start in a range's
        // bytes: up to the last newline before its end.
        size_t scope = reader->end;
        if (reader->rangeEnd) {
            uint64 inRange = reader->offset < reader->rangeEnd ? reader->rangeEnd - reader->offset : 0;
            if (inRange < unread) scope = reader->start + (size_t)inRange;
        }
        byte* last =
            scope > searchFrom ? (byte*)memrchr(reader->buffer + searchFrom, '\n', scope - searchFrom) : nullptr;
        if (last) return handOut(reader, (size_t)(last + 1 - from), (size_t)(last + 1 - from), true);
        // One line, then: the range's last, which crosses its end, or a line
        // the buffer cannot hold whole.
        size_t beyond = scope > searchFrom ? scope : searchFrom;
        byte* newline = (byte*)memchr(reader->buffer + beyond, '\n', reader->end - beyond);
        if (newline && (size_t)(newline - from) <= reader->lineLimit) {
            return handOut(reader, (size_t)(newline + 1 - from), (size_t)(newline + 1 - from), true);
        }
        reader->searched = newline ? (size_t)(newline - reader->buffer) : reader->end;
        LinePiece piece;
        if (withoutNewline(reader, unread, &piece)) return piece;
    }
}

void os_closeLineReader(LineReader* reader) {
    if (reader->ownsDescriptor && reader->descriptor >= 0) close(reader->descriptor);
    reader->descriptor = -1;
}

// ---------------------------------------------------------------------------
// Process start

bool os_openStandardDescriptors(void) {
    bool ok = true;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opened for the other direction only, so that a read of input or a
        // write of output still fails with EBADF, as on the closed descriptor
        // (a program whose output is lost still learns it). The lowest free
        // number is `fd` itself: those below it are open.
        int opened = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (opened == fd) continue;
        if (opened == -1) {
            ok = false;
            continue;
        }
        // Not expected; put it where it belongs all the same.
        if (dup2(opened, fd) != fd) ok = false;
        close(opened);
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Console

static int consoleDescriptor(StdStream target) {
    switch (target) {
        case StdStream_stdin: return 0;
        case StdStream_stderr: return 2;
        default: return 1;
    }
}

bool os_writeConsole(StdStream target, string text) {
    int fd = consoleDescriptor(target);
    if (text.length == 0) return write(fd, text.str, 0) >= 0;
    return writeAll(fd, text.str, text.length);
}

// Hands each piece of a format to the console; stops at a write error.
static bool writePiece(void* user, const char* bytes, int32 length) {
    return os_writeConsole(*(StdStream*)user, string{(char*)bytes, (size_t)length});
}

// Formats `text` into the calling thread's first scratch arena and writes it
// in one write. When the arena is missing or cannot hold the text, the text
// goes out piece by piece from a buffer on the stack instead, so nothing is
// dropped. Consumes `args`.
static void printFormat(StdStream target, Arena* scratch, const char* fmt, va_list args) {
    va_list spare;
    va_copy(spare, args);
    string text = scratch ? strPrintfv(scratch, fmt, args) : string{nullptr, 0};
    if (text.str) {
        os_writeConsole(target, text);
    } else {
        char piece[FORMAT_PIECE_BYTES];
        formatPieces(writePiece, &target, piece, fmt, spare);
    }
    va_end(spare);
}

void os_print(StdStream target, const char* fmt, va_list argList) {
    Scratch temp = scratchStart(nullptr, 0);
    printFormat(target, temp.arena, fmt, argList);
    scratchEnd(temp);
}

// Formats up to this long get their newline on the stack when the scratch
// arena has no room for the amended format.
static const size_t STACK_FORMAT_BYTES = 256;

void os_println(StdStream target, const char* fmt, va_list argList) {
    Scratch temp = scratchStart(nullptr, 0);
    // The newline joins the format, so text and newline leave in one write.
    size_t origLen = calcStringLen(fmt);
    char onStack[STACK_FORMAT_BYTES];
    char* fmtLn = temp.arena ? (char*)pushSize(temp.arena, origLen + 2) : nullptr;
    if (!fmtLn && origLen + 2 <= sizeof onStack) fmtLn = onStack;
    if (fmtLn) {
        if (origLen) memcpy(fmtLn, fmt, origLen);
        fmtLn[origLen] = '\n';
        fmtLn[origLen + 1] = 0;
        printFormat(target, temp.arena, fmtLn, argList);
    } else {
        // A long format with no room anywhere for its amended copy: the text,
        // then the newline on its own.
        printFormat(target, nullptr, fmt ? fmt : "", argList);
        os_writeConsole(target, STR("\n"));
    }
    scratchEnd(temp);
}

// ---------------------------------------------------------------------------
// Clocks and the environment

static uint64 clockNanoseconds(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec < 0 ? 0 : (uint64)now.tv_sec * 1000000000u + (uint64)now.tv_nsec;
}

uint64 os_monotonicNanoseconds(void) {
    return clockNanoseconds(CLOCK_MONOTONIC);
}

uint64 os_wallNanoseconds(void) {
    return clockNanoseconds(CLOCK_REALTIME);
}

void os_sleepMilliseconds(uint32 milliseconds) {
    // To a deadline on the monotonic clock, so that an interrupted sleep
    // resumes for exactly the time that is left.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
}

StringResult os_getEnvironment(string name) {
    StringResult missing = {string{nullptr, 0}, false};
    if (name.length == 0 || memchr(name.str, '=', name.length) || memchr(name.str, 0, name.length)) return missing;
    for (char** entry = environ; entry && *entry; entry++) {
        if (strncmp(*entry, name.str, name.length) == 0 && (*entry)[name.length] == '=') {
            char* value = *entry + name.length + 1;
            return StringResult{string{value, strlen(value)}, true};
        }
    }
    return missing;
}

// ---------------------------------------------------------------------------
// Buffered writer

// Writes all of `a` then all of `b`, in one writev where the system takes it
// whole, continuing short and interrupted writes. False on a real error
// (errno; EIO for a write that took nothing).
static bool writeBoth(int fd, const byte* a, size_t aLength, const byte* b, size_t bLength) {
    while (aLength + bLength > 0) {
        struct iovec parts[2] = {{(void*)a, aLength}, {(void*)b, bLength}};
        int skip = aLength ? 0 : 1;
        ssize_t put = writev(fd, parts + skip, 2 - skip);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {
            errno = EIO;
            return false;
        }
        size_t done = (size_t)put;
        size_t fromA = done < aLength ? done : aLength;
        a += fromA;
        aLength -= fromA;
        b += done - fromA;
        bLength -= done - fromA;
    }
    return true;
}

static Writer writerFailure(int32 error) {
    Writer writer = {};
    writer.descriptor = -1;
    writer.error = error;
    return writer;
}

// A writer of `fd` with its buffer from `arena`, or ENOMEM (arena as it was).
static Writer writerOver(Arena* arena, int fd, bool owns, bool wholeLines, size_t capacity) {
    if (capacity < WRITER_MIN_CAPACITY) capacity = WRITER_MIN_CAPACITY;
    byte* buffer = (byte*)pushAligned(arena, capacity, 64);
    if (!buffer) return writerFailure(ENOMEM);
    Writer writer = {};
    writer.descriptor = fd;
    writer.ownsDescriptor = owns;
    writer.valid = true;
    writer.wholeLines = wholeLines;
    writer.buffer = buffer;
    writer.capacity = capacity;
    return writer;
}

Writer writerForStream(Arena* arena, StdStream target, size_t capacity) {
    return writerOver(arena, consoleDescriptor(target), false, false, capacity);
}

static Writer writerForName(Arena* arena, string name, size_t capacity, int flags, bool wholeLines) {
    char path[PATH_MAX];
    if (int32 error = pathName(path, name)) return writerFailure(error);
    // The buffer first: a writer that cannot be made leaves the file as it was.
    size_t before = arena->head;
    Writer writer = writerOver(arena, -1, true, wholeLines, capacity);
    if (!writer.valid) return writer;
    writer.descriptor = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (writer.descriptor < 0) {
        int32 error = errno;
        arenaFreeFrom(arena, before);
        return writerFailure(error);
    }
    return writer;
}

Writer writerForFile(Arena* arena, string name, size_t capacity) {
    return writerForName(arena, name, capacity, O_TRUNC, false);
}

Writer writerForFileAppend(Arena* arena, string name, size_t capacity) {
    return writerForName(arena, name, capacity, O_APPEND, true);
}

// Writes what is waiting followed by `extra`; the first failure is kept and
// ends all writing. The buffer is empty afterwards.
static bool writerSend(Writer* writer, const byte* extra, size_t extraLength) {
    if (writer->error == 0 && !writeBoth(writer->descriptor, writer->buffer, writer->length, extra, extraLength)) {
        writer->error = errno ? errno : EIO;
    }
    writer->length = 0;
    return writer->error == 0;
}

// The length of `bytes` up to and including its last newline; 0 when none.
static size_t throughLastNewline(const byte* bytes, size_t length) {
    const byte* newline = (const byte*)memrchr(bytes, '\n', length);
    return newline ? (size_t)(newline + 1 - bytes) : 0;
}

// Makes room for at least `room` more bytes. An appending writer writes its
// whole lines and keeps the unfinished one, unless it leaves no room (a line
// longer than the buffer goes out in pieces).
static void writerDrain(Writer* writer, size_t room) {
    if (writer->wholeLines) {
        size_t lines = throughLastNewline(writer->buffer, writer->length);
        size_t rest = writer->length - lines;
        if (lines && writer->capacity - rest >= room) {
            writer->length = lines;
            writerSend(writer, nullptr, 0);
            memmove(writer->buffer, writer->buffer + lines, rest);
            writer->length = writer->error ? 0 : rest;
            return;
        }
    }
    writerSend(writer, nullptr, 0);
}

// The formatting library's next place in the buffer: right after the bytes
// it wrote while a piece still fits, else at the start of the drained buffer.
static char* writerPlace(void* user, char* bytes, int32 length) {
    (void)bytes;
    Writer* writer = (Writer*)user;
    writer->length += (size_t)length;
    if (writer->capacity - writer->length < (size_t)FORMAT_PIECE_BYTES) writerDrain(writer, FORMAT_PIECE_BYTES);
    return writer->error ? nullptr : writer->buffer + writer->length;
}

bool writerPrintv(Writer* writer, const char* fmt, va_list args) {
    if (writer->error) return false;
    // A simple format is written straight into the room left, measuring as it
    // goes; a text longer than that room goes again once the buffer is drained.
    for (int32 attempt = 0; attempt < 2; attempt++) {
        size_t room = writer->capacity - writer->length;
        va_list copy;
        va_copy(copy, args);
        int64 length = formatSimple(writer->buffer + writer->length, room, fmt, copy);
        va_end(copy);
        if (length < 0 || (size_t)length > writer->capacity) break;  // not simple, or longer than the buffer
        if ((size_t)length <= room) {
            writer->length += (size_t)length;
            return true;
        }
        writerDrain(writer, (size_t)length);
        if (writer->error) return false;
    }
    // Any other format, or a longer text: through the formatting library,
    // piece by piece, draining the buffer as it fills.
    if (writer->capacity - writer->length < (size_t)FORMAT_PIECE_BYTES) writerDrain(writer, FORMAT_PIECE_BYTES);
    if (writer->error) return false;
    bool whole = formatInPlace(writerPlace, writer, writer->buffer + writer->length, fmt, args);
    // A text too long for the formatting library went out in part: a loss.
    if (!whole && writer->error == 0) writer->error = EOVERFLOW;
    return writer->error == 0;
}

}  // namespace orvek

bool orvek_unchecked::writerPrint(orvek::Writer* writer, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    bool ok = orvek::writerPrintv(writer, fmt, args);
    va_end(args);
    return ok;
}

namespace orvek {

bool writerWriteStr(Writer* writer, string text) {
    if (writer->error) return false;
    if (text.length <= writer->capacity - writer->length) {
        memcpy(writer->buffer + writer->length, text.str, text.length);
        writer->length += text.length;
        return true;
    }
    if (!writer->wholeLines) return writerSend(writer, text.str, text.length);
    // Whole lines: what is waiting and the text up to its last newline in one
    // write, the unfinished line kept when it fits.
    size_t lines = throughLastNewline(text.str, text.length);
    if (lines == 0) {
        writerDrain(writer, text.length);
        if (writer->error) return false;
        if (text.length <= writer->capacity - writer->length) return writerWriteStr(writer, text);
        return writerSend(writer, text.str, text.length);  // one line longer than the buffer
    }
    if (!writerSend(writer, text.str, lines)) return false;
    return writerWriteStr(writer, string{text.str + lines, text.length - lines});
}

bool writerFlush(Writer* writer) {
    return writerSend(writer, nullptr, 0);
}

bool writerClose(Writer* writer) {
    bool ok = writerSend(writer, nullptr, 0);
    if (writer->ownsDescriptor && writer->descriptor >= 0 && close(writer->descriptor) != 0 && errno != EINTR && ok) {
        writer->error = errno;
        ok = false;
    }
    writer->descriptor = -1;
    return ok;
}

// ---------------------------------------------------------------------------
// Threads

// One key whose destructor releases a thread's scratch arenas as the thread
// ends, by returning from its entry or by pthread_exit.
static pthread_key_t scratchKey;
static pthread_once_t scratchKeyOnce = PTHREAD_ONCE_INIT;
static bool scratchKeyMade;

static void releaseAtThreadEnd(void* value) {
    (void)value;
    releaseThreadScratch();
}

static void makeScratchKey() {
    scratchKeyMade = pthread_key_create(&scratchKey, releaseAtThreadEnd) == 0;
}

bool os_releaseScratchAtThreadEnd() {
    pthread_once(&scratchKeyOnce, makeScratchKey);
    // Any non-null value: the destructor runs only for a thread that set one.
    return scratchKeyMade && pthread_setspecific(scratchKey, &scratchKey) == 0;
}

// What a new thread needs before its entry runs. It normally sits in one of a
// few process-wide slots, claimed by the creator and freed by the thread once
// it has its copy, so the creator hands it over without waiting; when every
// slot is taken it stays on the creator's stack, which waits until the thread
// posts `taken`. The thread's scratch arenas are made at its first borrowing,
// so a thread that never borrows costs no mapping.
struct ThreadStart {
    OS_ThreadEntry* entry;
    void* ctx;
    int32 slot;    // index in startSlots, or -1
    sem_t* taken;  // with no slot
};

static const int32 START_SLOTS = 64;
static ThreadStart startSlots[START_SLOTS];
static int startSlotBusy[START_SLOTS];  // 1 while a slot is claimed (atomic builtins)

static int32 claimStartSlot() {
    for (int32 i = 0; i < START_SLOTS; i++) {
        if (__atomic_load_n(&startSlotBusy[i], __ATOMIC_RELAXED) == 0 &&
            __atomic_exchange_n(&startSlotBusy[i], 1, __ATOMIC_ACQUIRE) == 0) {
            return i;
        }
    }
    return -1;
}

static void releaseStartSlot(int32 slot) {
    __atomic_store_n(&startSlotBusy[slot], 0, __ATOMIC_RELEASE);
}

static void* threadMain(void* raw) {
    ThreadStart start = *(ThreadStart*)raw;
    if (start.slot >= 0) releaseStartSlot(start.slot);
    else sem_post(start.taken);
    return start.entry(start.ctx);
}

OS_Thread os_createThread(OS_ThreadEntry* entry, void* ctx) {
    OS_Thread thread = {0};
    ThreadStart local = {entry, ctx, claimStartSlot(), nullptr};
    ThreadStart* start = &local;
    sem_t taken;
    if (local.slot >= 0) {
        start = &startSlots[local.slot];
        *start = local;
    } else {
        if (sem_init(&taken, 0, 0) != 0) return thread;
        local.taken = &taken;
    }

    pthread_attr_t attributes;
    pthread_t id = 0;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        started = pthread_create(&id, &attributes, threadMain, start) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (started) thread.id = (uint64)id;

    if (local.taken) {
        while (started && sem_wait(&taken) != 0 && errno == EINTR) {}
        sem_destroy(&taken);
    } else if (!started) {
        releaseStartSlot(local.slot);
    }
    return thread;
}

OS_ThreadJoinResult os_joinThread(OS_Thread thread) {
    OS_ThreadJoinResult joined = {nullptr, false};
    if (thread.id == 0) return joined;
    void* result = nullptr;
    if (pthread_join((pthread_t)thread.id, &result) != 0) return joined;
    joined.result = result;
    joined.valid = true;
    return joined;
}

// ---------------------------------------------------------------------------
// Sockets

// The one connection diagnostic: "errconn: <description of errno>". errno
// stays `error` afterwards.
static void reportConnectFailure(int error) {
    errno = error;
    perror("errconn");
    errno = error;
}

Socket socketConnect(Arena* arena, SocketConnectInfo info) {
    // No descriptor: -1, so that a socketClose of the result closes nothing.
    Socket result = {nullptr, handleOf(-1), true, nullptr};

    // The address record and the text copy come first, so that a request that
    // cannot be made opens no descriptor at all.
    size_t top = arena->head;
    sockaddr_in6* peer = ORVEK_PUSH_ARRAY_ZERO(arena, sockaddr_in6, 1);
    const char* text = peer ? cstring(arena, info.address) : nullptr;
    if (!text) {
        arenaFreeFrom(arena, top);
        return result;
    }
    peer->sin6_family = AF_INET6;
    peer->sin6_port = htons(info.port);
    result.address = (const Address*)peer;
    // Text with a NUL inside would be cut there by the conversion: refuse it.
    bool embeddedNul = info.address.length > 0 && memchr(info.address.str, 0, info.address.length) != nullptr;
    if (embeddedNul || inet_pton(AF_INET6, text, &peer->sin6_addr) != 1) {
        // Connecting to the all-zero address would reach this host: refuse.
        reportConnectFailure(EINVAL);
        return result;
    }

    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | (info.blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd == -1) {
        reportConnectFailure(errno);
        return result;
    }
    // A non-blocking connect reports an attempt still under way as EINPROGRESS.
    if (connect(fd, (const sockaddr*)peer, sizeof(sockaddr_in6)) == -1 && errno != EINPROGRESS) {
        int error = errno;
        close(fd);
        reportConnectFailure(error);
        return result;
    }
    result.handle = handleOf(fd);
    result.closed = false;
    return result;
}

int64 socketRead(Socket* socket, byte* dest, uint64 numBytes) {
    return read(descriptorOf(socket->handle), dest, numBytes);
}

static const size_t SOCKET_READ_STR_SIZE = 262144;

StringResult socketReadStr(Arena* arena, Socket* socket) {
    byte* reserved = (byte*)pushSize(arena, SOCKET_READ_STR_SIZE);
    if (!reserved) return StringResult{string{arena->memory + arena->head, 0}, false};
    ssize_t got = read(descriptorOf(socket->handle), reserved, SOCKET_READ_STR_SIZE);
    if (got <= 0) {
        arenaPopTo(arena, reserved);
        return StringResult{string{reserved, 0}, false};
    }
    arenaPopTo(arena, reserved + got);
    return StringResult{string{reserved, (size_t)got}, true};
}

// A send that failed only for want of buffer space or by a signal leaves the
// connection usable; every other failure marks it closed.
static int64 sendOnce(Socket* socket, const byte* source, uint64 numBytes) {
    ssize_t sent = send(descriptorOf(socket->handle), source, numBytes, MSG_NOSIGNAL);
    if (sent == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) socket->closed = true;
    return sent;
}

int64 socketWrite(Socket* socket, byte* source, uint64 numBytes) {
    return sendOnce(socket, source, numBytes);
}

int64 socketWriteStr(Socket* socket, string data) {
    return sendOnce(socket, data.str, data.length);
}

void socketClose(Socket* s) {
    // A null handle is the zero-filled "no connection" record: descriptor 0
    // is not its to close.
    if (!s->handle) return;
    close(descriptorOf(s->handle));
}

int32 socketDescriptor(const Socket* s) {
    if (!s || !s->handle) return -1;
    int fd = descriptorOf(s->handle);
    return fd < 0 ? -1 : fd;
}

bool socketShutdownWrite(Socket* socket) {
    return shutdown(descriptorOf(socket->handle), SHUT_WR) == 0;
}

// ---------------------------------------------------------------------------
// Sockets that reach any host, and datagrams

int linuxMsUntil(uint64 deadlineNs) {
    if (deadlineNs == NO_DEADLINE) return -1;
    uint64 now = os_monotonicNanoseconds();
    if (now >= deadlineNs) return 0;
    uint64 ms = (deadlineNs - now + 999999) / 1000000;
    return ms > (uint64)INT_MAX ? INT_MAX : (int)ms;
}

static SocketAddress addressOf(const sockaddr_in6* record) {
    SocketAddress address = {};
    memcpy(address.ip, &record->sin6_addr, 16);
    address.scopeId = record->sin6_scope_id;
    address.port = ntohs(record->sin6_port);
    address.valid = true;
    return address;
}

static sockaddr_in6 recordOf(SocketAddress address) {
    sockaddr_in6 record = {};
    record.sin6_family = AF_INET6;
    record.sin6_port = htons(address.port);
    memcpy(&record.sin6_addr, address.ip, 16);
    record.sin6_scope_id = address.scopeId;
    return record;
}

void linuxMapV4(in6_addr* into, const void* v4) {
    memset(into, 0, sizeof *into);
    into->s6_addr[10] = 0xff;
    into->s6_addr[11] = 0xff;
    memcpy(&into->s6_addr[12], v4, 4);
}

bool linuxNumericAddress(const char* text, in6_addr* into) {
    if (inet_pton(AF_INET6, text, into) == 1) return true;
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) != 1) return false;
    linuxMapV4(into, &v4);
    return true;
}

bool linuxHostName(char (&buffer)[NI_MAXHOST], string host) {
    if (host.length == 0 || host.length >= sizeof buffer || memchr(host.str, 0, host.length)) return false;
    memcpy(buffer, host.str, host.length);
    buffer[host.length] = 0;
    return true;
}

SocketAddress socketAddressFromText(string host, uint16 port) {
    char text[NI_MAXHOST];
    sockaddr_in6 record = {};
    if (!linuxHostName(text, host) || !linuxNumericAddress(text, &record.sin6_addr)) return SocketAddress{};
    record.sin6_port = htons(port);
    return addressOf(&record);
}

string socketAddressText(Arena* arena, SocketAddress address) {
    if (!address.valid) return string{nullptr, 0};
    char text[INET6_ADDRSTRLEN];
    in6_addr ip;
    memcpy(&ip, address.ip, 16);
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
        inet_ntop(AF_INET, &ip.s6_addr[12], text, sizeof text);
        return strPrintf(arena, "%s:%u", text, (unsigned)address.port);
    }
    inet_ntop(AF_INET6, &ip, text, sizeof text);
    return strPrintf(arena, "[%s]:%u", text, (unsigned)address.port);
}

string socketPeerText(Arena* arena, const Socket* socket) {
    const sockaddr_in6* record = (const sockaddr_in6*)socket->address;
    if (record && record->sin6_family == AF_INET6) return socketAddressText(arena, addressOf(record));
    sockaddr_in6 asked = {};
    socklen_t length = sizeof asked;
    int fd = socketDescriptor(socket);
    if (fd < 0 || getpeername(fd, (sockaddr*)&asked, &length) != 0 || asked.sin6_family != AF_INET6)
        return string{nullptr, 0};
    return socketAddressText(arena, addressOf(&asked));
}

// An IPv6 socket of `type` that carries IPv4 as well, non-blocking, close-on-exec.
static int dualStackSocket(int type) {
    int fd = socket(AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    return fd;
}

int linuxConnectBefore(const sockaddr_in6* peer, uint64 deadlineNs, int* error) {
    int fd = dualStackSocket(SOCK_STREAM);
    if (fd == -1) {
        *error = errno;
        return -1;
    }
    if (connect(fd, (const sockaddr*)peer, sizeof *peer) != 0) {
        if (errno != EINPROGRESS) {
            *error = errno;
            close(fd);
            return -1;
        }
        for (;;) {
            pollfd entry = {fd, POLLOUT, 0};
            int ready = poll(&entry, 1, linuxMsUntil(deadlineNs));
            if (ready == -1 && errno == EINTR) continue;
            if (ready == 1) break;
            *error = ready == 0 ? ETIMEDOUT : errno;
            close(fd);
            return -1;
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
        if (failure != 0) {
            *error = failure;
            close(fd);
            return -1;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

SocketResult socketOpenUdp(SocketAddress bindTo) {
    SocketResult result = {};
    result.socket = Socket{nullptr, handleOf(-1), true, nullptr};
    int fd = dualStackSocket(SOCK_DGRAM);
    if (fd == -1) {
        result.error = errno;
        return result;
    }
    if (bindTo.valid) {
        sockaddr_in6 record = recordOf(bindTo);
        if (bind(fd, (const sockaddr*)&record, sizeof record) != 0) {
            result.error = errno;
            close(fd);
            return result;
        }
    }
    result.socket = Socket{nullptr, handleOf(fd), false, nullptr};
    result.valid = true;
    return result;
}

SocketAddress socketLocalAddress(const Socket* socket) {
    sockaddr_in6 record = {};
    socklen_t length = sizeof record;
    int fd = socketDescriptor(socket);
    if (fd < 0 || getsockname(fd, (sockaddr*)&record, &length) != 0 || record.sin6_family != AF_INET6)
        return SocketAddress{};
    return addressOf(&record);
}

int64 socketSendTo(Socket* socket, SocketAddress to, string bytes) {
    if (!to.valid) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in6 record = recordOf(to);
    return sendto(descriptorOf(socket->handle), bytes.str, bytes.length, MSG_NOSIGNAL | MSG_DONTWAIT,
                  (const sockaddr*)&record, sizeof record);
}

DatagramResult socketReceiveFrom(Socket* socket, byte* dest, uint64 capacity) {
    DatagramResult result = {};
    sockaddr_in6 from = {};
    socklen_t length = sizeof from;
    // With MSG_TRUNC a datagram socket returns the datagram's real size.
    ssize_t size;
    do {
        size =
            recvfrom(descriptorOf(socket->handle), dest, capacity, MSG_TRUNC | MSG_DONTWAIT, (sockaddr*)&from, &length);
    } while (size == -1 && errno == EINTR);
    if (size < 0) {
        result.error = errno;
        return result;
    }
    result.size = (uint64)size;
    result.copied = result.size < capacity ? result.size : capacity;
    result.truncated = result.size > capacity;
    if (from.sin6_family == AF_INET6) result.from = addressOf(&from);
    result.valid = true;
    return result;
}

// ---------------------------------------------------------------------------
// Serving files

static OS_File openedFile(int fd) {
    return fd >= 0 ? OS_File{fd, true, 0} : OS_File{-1, false, errno};
}

// Copies `path` into `name` with its NUL; 0, or the error of a path that is
// too long or holds a NUL of its own (which the system would cut it at).
static int32 pathName(char (&name)[PATH_MAX], string path) {
    if (path.length >= sizeof name) return ENAMETOOLONG;
    if (memchr(path.str, 0, path.length)) return EINVAL;
    memcpy(name, path.str, path.length);
    name[path.length] = 0;
    return 0;
}

OS_File os_openDirectory(string path) {
    char name[PATH_MAX];
    if (int32 error = pathName(name, path)) return OS_File{-1, false, error};
    return openedFile(open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

OS_File os_openBeneath(OS_File directory, string relativePath) {
    char name[PATH_MAX];
    // The empty path names the directory itself.
    if (int32 error = pathName(name, relativePath.length ? relativePath : STR("."))) return OS_File{-1, false, error};
    // The kernel resolves every component beneath the directory, race-free.
    open_how how = {};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename anywhere on the system raced a ".." of the path, and
    // the kernel could not prove the lookup stayed beneath; it asks for a
    // retry. Renames are brief, so a few tries settle it.
    int fd = -1;
    for (int attempt = 0; attempt < 64; attempt++) {
        fd = (int)syscall(SYS_openat2, directory.descriptor, name, &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return openedFile(fd);
}

static OS_FileKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return OS_FileKind_Regular;
    if (S_ISDIR(mode)) return OS_FileKind_Directory;
    if (S_ISLNK(mode)) return OS_FileKind_SymbolicLink;
    return OS_FileKind_Other;
}

static OS_FileStatus fileStatusOf(int result, const struct stat& status) {
    OS_FileStatus out = {};
    if (result != 0) {
        out.error = errno;
        return out;
    }
    out.regular = S_ISREG(status.st_mode);
    out.directory = S_ISDIR(status.st_mode);
    out.size = out.regular ? (uint64)status.st_size : 0;
    out.modified = (UnixTimestamp)status.st_mtim.tv_sec;
    out.valid = true;
    out.kind = kindOfMode(status.st_mode);
    out.modifiedNanoseconds = (uint32)status.st_mtim.tv_nsec;
    out.device = (uint64)status.st_dev;
    out.inode = (uint64)status.st_ino;
    return out;
}

OS_FileStatus os_fileStatus(OS_File file) {
    struct stat status;
    return fileStatusOf(fstat(file.descriptor, &status), status);
}

int64 os_readFileAt(OS_File file, byte* dest, uint64 count, uint64 offset) {
    return pread(file.descriptor, dest, count, (off_t)offset);
}

int64 os_sendFile(Socket* socket, OS_File file, uint64 offset, uint64 count) {
    off_t position = (off_t)offset;
    return sendfile(descriptorOf(socket->handle), file.descriptor, &position, count);
}

void os_closeFile(OS_File file) {
    if (file.valid) close(file.descriptor);
}

// ---------------------------------------------------------------------------
// Files and directories by name

OS_FileStatus os_fileStatusByName(string name) {
    char path[PATH_MAX];
    struct stat status;
    return fileStatusOf(namedPath(path, name) ? lstat(path, &status) : -1, status);
}

static OS_FileKind kindOfEntry(int dirFd, const char* name, unsigned char type) {
    switch (type) {
        case DT_REG: return OS_FileKind_Regular;
        case DT_DIR: return OS_FileKind_Directory;
        case DT_LNK: return OS_FileKind_SymbolicLink;
        case DT_UNKNOWN: {
            // A file system that does not tell the kind in its entries.
            struct stat status;
            return fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? kindOfMode(status.st_mode)
                                                                           : OS_FileKind_Unknown;
        }
        default: return OS_FileKind_Other;
    }
}

// Byte order of two names, a prefix first. Names are short, so eight bytes
// at a time in registers beat a call of memcmp.
static inline bool nameBefore(const string& a, const string& b) {
    size_t shorter = a.length < b.length ? a.length : b.length;
    size_t i = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i + 8 <= shorter; i += 8) {
        uint64 x, y;
        memcpy(&x, a.str + i, 8);
        memcpy(&y, b.str + i, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);  // the first differing byte decides
    }
#endif
    for (; i < shorter; i++) {
        if (a.str[i] != b.str[i]) return (unsigned char)a.str[i] < (unsigned char)b.str[i];
    }
    return a.length < b.length;
}

static void siftDown(OS_DirectoryEntry* entries, size_t at, size_t count) {
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= count) return;
        if (child + 1 < count && nameBefore(entries[child].name, entries[child + 1].name)) child++;
        if (!nameBefore(entries[at].name, entries[child].name)) return;
        OS_DirectoryEntry swap = entries[at];
        entries[at] = entries[child];
        entries[child] = swap;
        at = child;
    }
}

// Sorts entries by name in place, with no memory of its own: quicksort on a
// median of three, the smaller side first, insertion sort for short runs,
// and heapsort where the partitions keep coming out lopsided.
static void sortEntries(OS_DirectoryEntry* entries, size_t count, uint32 depthLeft) {
    while (count > 16) {
        if (depthLeft-- == 0) {
            for (size_t i = count / 2; i-- > 0;) siftDown(entries, i, count);
            for (size_t end = count - 1; end > 0; end--) {
                OS_DirectoryEntry swap = entries[0];
                entries[0] = entries[end];
                entries[end] = swap;
                siftDown(entries, 0, end);
            }
            return;
        }
        size_t middle = count / 2, last = count - 1;
        if (nameBefore(entries[middle].name, entries[0].name)) {
            OS_DirectoryEntry t = entries[0];
            entries[0] = entries[middle];
            entries[middle] = t;
        }
        if (nameBefore(entries[last].name, entries[middle].name)) {
            OS_DirectoryEntry t = entries[last];
            entries[last] = entries[middle];
            entries[middle] = t;
            if (nameBefore(entries[middle].name, entries[0].name)) {
                OS_DirectoryEntry u = entries[0];
                entries[0] = entries[middle];
                entries[middle] = u;
            }
        }
        string pivot = entries[middle].name;
        size_t i = 0, j = last;
        for (;;) {
            while (nameBefore(entries[i].name, pivot)) i++;
            while (nameBefore(pivot, entries[j].name)) j--;
            if (i >= j) break;
            OS_DirectoryEntry t = entries[i];
            entries[i] = entries[j];
            entries[j] = t;
            i++;
            j--;
        }
        // [0, j] and [j + 1, count) are the two sides.
        size_t left = j + 1;
        if (left < count - left) {
            sortEntries(entries, left, depthLeft);
            entries += left;
            count -= left;
        } else {
            sortEntries(entries + left, count - left, depthLeft);
            count = left;
        }
    }
    for (size_t i = 1; i < count; i++) {
        OS_DirectoryEntry moving = entries[i];
        size_t k = i;
        for (; k > 0 && nameBefore(moving.name, entries[k - 1].name); k--) entries[k] = entries[k - 1];
        entries[k] = moving;
    }
}

// The bytes the directory reads go through, on the stack.
static const size_t DIRECTORY_READ_BYTES = 32 * 1024;

// The layout of what getdents64 fills in.
struct DirectoryRecord {
    uint64 inode;
    int64 offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

// Lists the directory open at `fd` into `arena` and closes `fd`. Each name
// is kept as it comes, after its length and kind bytes and before a NUL; the
// entry array follows once their count is known, and is sorted.
static OS_DirectoryListing listDescriptor(Arena* arena, int fd) {
    OS_DirectoryListing listing = {};
    if (fd < 0) {
        listing.error = errno;
        return listing;
    }
    size_t before = arena->head;
    byte* names = (byte*)pushSize(arena, 0);
    size_t count = 0;
    alignas(8) char records[DIRECTORY_READ_BYTES];
    int32 error = 0;
    for (;;) {
        long got = syscall(SYS_getdents64, fd, records, sizeof records);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) error = errno;
            break;
        }
        for (long at = 0; at < got;) {
            DirectoryRecord* record = (DirectoryRecord*)(records + at);
            at += record->length;
            const char* name = record->name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            size_t length = strlen(name);
            byte* kept = (byte*)pushSize(arena, length + 3);
            if (!kept) {
                error = ENOMEM;
                break;
            }
            kept[0] = (byte)length;  // at most 255, NAME_MAX
            kept[1] = (byte)kindOfEntry(fd, name, record->type);
            memcpy(kept + 2, name, length + 1);
            count++;
        }
        if (error) break;
    }
    close(fd);
    OS_DirectoryEntry* entries = error ? nullptr : ORVEK_PUSH_ARRAY(arena, OS_DirectoryEntry, count);
    if (!entries) {
        arenaFreeFrom(arena, before);
        listing.error = error ? error : ENOMEM;
        return listing;
    }
    byte* at = names;
    for (size_t i = 0; i < count; i++) {
        size_t length = (unsigned char)at[0];
        entries[i] = OS_DirectoryEntry{string{at + 2, length}, (OS_FileKind)(unsigned char)at[1]};
        at += length + 3;
    }
    uint32 depth = 2;
    for (size_t n = count; n > 1; n >>= 1) depth += 2;
    sortEntries(entries, count, depth);
    listing.entries = entries;
    listing.length = count;
    listing.valid = true;
    return listing;
}

OS_DirectoryListing os_listDirectory(Arena* arena, string path) {
    char name[PATH_MAX];
    return listDescriptor(arena, namedPath(name, path) ? open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
}

OS_DirectoryListing os_listDirectoryAt(Arena* arena, OS_File directory) {
    // A descriptor of its own, at the directory's start.
    return listDescriptor(arena, openat(directory.descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool os_makeDirectory(string path, bool parents) {
    char name[PATH_MAX];
    if (!namedPath(name, path)) return false;
    if (parents) {
        // Each directory above it in turn, from the top; one that exists is
        // passed (and one that is no directory fails the next step).
        for (size_t i = 1; i < path.length; i++) {
            if (name[i] != '/' || name[i - 1] == '/') continue;
            name[i] = 0;
            int made = mkdir(name, 0777);
            name[i] = '/';
            if (made != 0 && errno != EEXIST) return false;
        }
    }
    if (mkdir(name, 0777) == 0) return true;
    if (!parents || errno != EEXIST) return false;
    struct stat status;
    if (stat(name, &status) == 0 && S_ISDIR(status.st_mode)) return true;
    errno = EEXIST;
    return false;
}

bool os_removeFile(string name) {
    char path[PATH_MAX];
    if (!namedPath(path, name)) return false;
    return unlink(path) == 0;
}

bool os_removeDirectory(string path) {
    char name[PATH_MAX];
    if (!namedPath(name, path)) return false;
    return rmdir(name) == 0;
}

bool os_renameFile(string from, string to) {
    char fromName[PATH_MAX], toName[PATH_MAX];
    return namedPath(fromName, from) && namedPath(toName, to) && rename(fromName, toName) == 0;
}

// ---------------------------------------------------------------------------
// Random bytes and memory hints

bool os_randomBytes(void* buffer, size_t bytes) {
    byte* at = (byte*)buffer;
    while (bytes > 0) {
        ssize_t got = getrandom(at, bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += got;
        bytes -= (size_t)got;
    }
    return true;
}

bool os_adviseHugePages(void* memory, size_t bytes) {
    const uintptr_t huge = (uintptr_t)2 << 20;
    uintptr_t start = ((uintptr_t)memory + huge - 1) & ~(huge - 1);
    uintptr_t end = ((uintptr_t)memory + bytes) & ~(huge - 1);
    if (end <= start) return false;
    return madvise((void*)start, end - start, MADV_HUGEPAGE) == 0;
}

}  // namespace orvek
