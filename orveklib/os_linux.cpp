// orveklib os_linux: the platform interface on Linux system calls.
#include "orveklib/os_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Memory

void* os_alloc(uint64 capacity) {
    void* memory = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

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

// What a failed read returns: empty, but never a null pointer.
static char EMPTY_LITERAL[1] = "";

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

static FileReadResult readFailure(int32 error, uint64 size) {
    return FileReadResult{string{EMPTY_LITERAL, 0}, false, error, size};
}

// Reads the open descriptor into the top of `arena`. A size of 0 from the
// status (pipes, devices, /proc files, empty files) means "read to the end",
// with all the arena's free room as the buffer.
static FileReadResult readDescriptor(Arena* arena, int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return readFailure(errno, 0);

    uint64 free = arena->capacity - arena->head;
    uint64 size = status.st_size > 0 ? (uint64)status.st_size : 0;
    bool sized = size > 0;
    if (sized && size > free) return readFailure(EFBIG, size);

    uint64 room = sized ? size : free;
    byte* buffer = (byte*)pushSize(arena, room);
    int64 got = readUpTo(fd, buffer, room);
    if (got < 0) {
        int32 error = errno;
        arenaPopTo(arena, buffer);
        return readFailure(error, size);
    }
    if (!sized && (uint64)got == room) {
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

FileReadResult os_readFile(Arena* arena, string filename) {
    Scratch scratch = scratchStart(&arena, 1);
    FileReadResult result;
    const char* name = cstring(scratch.arena, filename);
    int fd = name ? open(name, O_RDONLY | O_CLOEXEC) : -1;
    if (!name) {
        result = readFailure(ENAMETOOLONG, 0);
    } else if (fd < 0) {
        result = readFailure(errno, 0);
    } else {
        result = readDescriptor(arena, fd);
        close(fd);
    }
    scratchEnd(scratch);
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

void os_print(StdStream target, const char* fmt, va_list argList) {
    Scratch temp = scratchStart(nullptr, 0);
    string text = strPrintfv(temp.arena, fmt, argList);
    os_writeConsole(target, text);
    scratchEnd(temp);
}

void os_println(StdStream target, const char* fmt, va_list argList) {
    Scratch temp = scratchStart(nullptr, 0);
    // The newline joins the format, so text and newline leave in one write.
    size_t origLen = calcStringLen(fmt);
    char* fmtLn = (char*)pushSize(temp.arena, origLen + 2);
    if (fmtLn) {
        if (origLen) memcpy(fmtLn, fmt, origLen);
        fmtLn[origLen] = '\n';
        fmtLn[origLen + 1] = 0;
        string text = strPrintfv(temp.arena, fmtLn, argList);
        os_writeConsole(target, text);
    }
    scratchEnd(temp);
}

// ---------------------------------------------------------------------------
// Threads

OS_Thread os_createThread(OS_ThreadEntry* entry, void* ctx) {
    pthread_attr_t attributes;
    pthread_t id = 0;
    OS_Thread thread = {0};
    if (pthread_attr_init(&attributes) != 0) return thread;
    if (pthread_create(&id, &attributes, entry, ctx) == 0) thread.id = (uint64)id;
    pthread_attr_destroy(&attributes);
    return thread;
}

// ---------------------------------------------------------------------------
// Sockets

// ---------------------------------------------------------------------------
// Event-driven TCP server
