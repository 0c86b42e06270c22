/// @file
/// orveklib os: the platform interface. Memory reservations, whole-file I/O,
/// console output, threads, TCP sockets and an event-driven TCP server.
///
/// Memory: results handed back live in the Arena* the caller passes; file names
/// get a NUL-terminated copy in a scratch arena that is given back before the
/// call returns. A server allocates only from its own arena.
///
/// The file and console functions borrow the calling thread's scratch arenas,
/// so they work on any thread without locks. `Address`, `SocketHandle` and
/// `ServerEvents` are opaque: only the platform layer knows what they point at.
#pragma once

#include "orveklib/core.h"

struct Address;
struct SocketHandle;
struct ServerEvents;

// ---------------------------------------------------------------------------
// Memory

/// `capacity` bytes of private, zero-filled, read-write memory; null on failure.
void* os_alloc(uint64 capacity);

/// Commit and decommit the memory of a reservation, for platforms that separate
/// the two. A reservation from os_alloc is usable at once, so these may do
/// nothing.
///@{
void os_commit(void* ptr);
void os_decommit(void* ptr);
///@}

/// Unmaps `size` bytes at `ptr`.
void os_free(void* ptr, uint64 size);

// ---------------------------------------------------------------------------
// Whole files

/// The outcome of reading a whole file. On failure `result` is an empty string
/// with a non-null pointer, `error` is the errno value (EFBIG when the file does
/// not fit in the arena, ENOMEM when the scratch arena has no room for the
/// name's copy) and `size` is what the file reported (or, for a stream without
/// a size, how much it delivered before the arena filled).
struct FileReadResult {
    string result;  ///< the file's bytes
    bool valid;     ///< whether the whole file was read
    int32 error;    ///< the errno value of a failure; 0 when valid
    uint64 size;    ///< the size the file reported (or what a stream delivered)
};

/// The whole file in `arena` (not NUL-terminated); on failure the arena is as
/// it was. A regular file's bytes start at a 64-byte aligned place when the
/// padding fits (else at the top); where the platform has huge pages they are
/// advised for the whole 2 MiB blocks the bytes cover, never beyond them. A file whose status reports no
/// size (pipe, FIFO, device, /proc) is read to its end at the top; a FIFO's
/// open waits for its writer, as any reader's does.
FileReadResult os_readFile(Arena* arena, string filename);

/// os_readFile's bytes, or the empty string on any failure.
string os_readEntireFile(Arena* arena, string filename);

/// Writes `contents` over the start of an existing file (no creation, no
/// truncation). True only when every byte was written. `arena` receives nothing;
/// it tells which scratch arena the name copy must avoid.
bool os_writeEntireFile(Arena* arena, string filename, const byte* contents, uint64 contentsLength);

/// Appends `contents` to an existing file; no creation. True only when every
/// byte was written.
bool os_fileAppend(Arena* arena, string filename, const byte* contents, uint64 contentsLength);

// ---------------------------------------------------------------------------
// Line by line

/// A file read front to back through one buffer, line by line: a regular
/// file, a FIFO, a device or standard input, of any size, in the memory of the
/// buffer alone. Made by os_openLineReader or os_stdinLineReader, read with
/// os_readLine, ended with os_closeLineReader. The fields are the reader's own.
struct LineReader {
    int32 descriptor;     ///< -1 when there is none (failed open, closed)
    bool ownsDescriptor;  ///< closed by os_closeLineReader (not standard input)
    bool valid;           ///< false: the reader could not be made; `error` says why
    bool ended;           ///< the input has ended, or a read failed
    int32 error;          ///< errno of the failure to open or of the failed read; 0 otherwise
    byte* buffer;         ///< the buffer, `capacity` bytes at a 64-byte aligned place
    size_t capacity;      ///< lineLimit and room to keep reads aligned (4160 bytes)
    size_t window;        ///< the part of the buffer in use: it grows as the input proves long
    uint32 fullReads;     ///< reads that filled what they asked for
    size_t lineLimit;     ///< longer lines come in pieces of this many bytes
    size_t start;         ///< first byte not yet handed out
    size_t end;           ///< end of the bytes read so far
    size_t searched;      ///< [start, searched) holds no newline
};

/// What os_readLine hands out: a line without its "\n" (a "\r" before it
/// stays), or a piece of a line longer than the reader's line limit.
struct LinePiece {
    string text;    ///< in the reader's buffer, good until the next call
    bool lineEnds;  ///< false: a piece of a longer line, whose rest follows
    bool valid;     ///< false: nothing more; `error` is 0 at the input's end
    int32 error;    ///< errno of a failed read
};

/// Opens `filename` for reading line by line, with a buffer for lines of up
/// to `lineLimit` (> 0) bytes from `arena`. A FIFO's open waits for its
/// writer, as any reader's does. On failure (`valid` false, `error` the
/// errno: ENOMEM when the buffer or the name's copy does not fit) nothing is
/// left open and `arena` is as it was; otherwise the buffer stays in `arena`.
LineReader os_openLineReader(Arena* arena, string filename, size_t lineLimit);

/// The same over standard input (descriptor 0), which os_closeLineReader
/// leaves open.
LineReader os_stdinLineReader(Arena* arena, size_t lineLimit);

/// The next line, or the next piece of a line longer than the line limit.
/// Lines come whole up to that limit, however the reads fall: a line split
/// between two reads is carried over to the next. A longer line comes in
/// pieces of exactly the limit, then its rest (1 to limit bytes) with
/// `lineEnds`. The last line needs no
/// final newline; an input that ends right after a newline has no empty line
/// after it. Interrupted reads are resumed. After a failed read the lines
/// already read still come out, the unfinished one is dropped, and then, as
/// after the end, every call returns the same invalid piece. An invalid
/// reader gives an invalid piece with its error.
LinePiece os_readLine(LineReader* reader);

/// Closes the reader's descriptor if it owns one. Its buffer stays in the
/// arena it came from.
void os_closeLineReader(LineReader* reader);

// ---------------------------------------------------------------------------
// Process start

/// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
/// that no socket or file the program opens later lands on a standard
/// descriptor (where output meant for the console would go into it). Each is
/// opened for the other direction only (0 for writing, 1 and 2 for reading),
/// so console reads and writes on it still fail with EBADF as on the closed
/// descriptor, and close-on-exec, so a child starts as the program did. The
/// library's main calls it first of all.
/// @return false when a closed standard descriptor could not be filled.
bool os_openStandardDescriptors(void);

// ---------------------------------------------------------------------------
// Console

/// Writes every byte of `text` to the target's descriptor, continuing short or
/// interrupted writes (one write in the normal case). False on a real error.
bool os_writeConsole(StdStream target, string text);

/// Formats (printf formats plus %S) in the calling thread's first scratch arena
/// and writes the text. Consumes `argList`.
void os_print(StdStream target, const char* fmt, va_list argList);

/// The same with a newline after the text, in the same write. A null `fmt` is
/// the empty format.
void os_println(StdStream target, const char* fmt, va_list argList);

// ---------------------------------------------------------------------------
// Threads: start and join; no locks. A started thread has its own scratch
// arenas and print pointers (standard output to begin with), so it may print,
// format and use the file and socket functions; an arena is used by one
// thread at a time.

/// A started thread, for os_joinThread.
struct OS_Thread {
    uint64 id;  ///< the platform's thread id; 0 when the thread could not be started
};

/// A thread's entry: it receives the `ctx` of os_createThread, and what it
/// returns is os_joinThread's result.
typedef void* OS_ThreadEntry(void* ctx);

/// Starts `entry(ctx)` on a new joinable thread with default attributes. Its
/// scratch arenas are mapped at its first borrowing (address space only) and
/// released when it ends; when they cannot be mapped the thread still runs, with
/// none (scratchStart lends it the empty Scratch, and printing still works).
OS_Thread os_createThread(OS_ThreadEntry* entry, void* ctx);

/// The outcome of waiting for a thread: its entry's result when `valid`.
struct OS_ThreadJoinResult {
    void* result;  ///< what the thread's entry returned; null when invalid
    bool valid;    ///< whether the join happened
};

/// Waits for the thread to end and returns what its entry returned. Invalid
/// (null result) for an id of 0 or a join the system refuses, such as the
/// calling thread itself. Each started thread is joined at most once: its id
/// means nothing afterwards.
OS_ThreadJoinResult os_joinThread(OS_Thread thread);

// ---------------------------------------------------------------------------
// Sockets: one IPv6 TCP connection. Each call is one system call, no retry.

/// One TCP connection. A record with a null handle is no connection.
struct Socket {
    const Address* address;    ///< the peer's IPv6 address record, in an arena
    SocketHandle* handle;      ///< the descriptor, widened with its sign; null: no connection
    bool closed;               ///< a connect or a send failed; nothing clears it
    void* userData = nullptr;  ///< the application's own; moves with a listed record
};

/// Where socketConnect connects to, and how.
struct SocketConnectInfo {
    string address;  ///< an IPv6 address in text form, such as "::1"
    uint16 port;     ///< host byte order
    bool blocking;   ///< false: non-blocking before the connect
};

/// Connects to `info.address`, `info.port`. The peer address record and a copy
/// of the text stay in `arena`. On failure `closed` is true, "errconn: <reason>"
/// goes to standard error, the descriptor is closed again (`handle` -1, so a
/// later socketClose closes nothing) and errno is left as the failed call set
/// it; a non-blocking connect still in progress is no failure. Text that is no
/// IPv6 address, or that holds a NUL within its length, makes no attempt
/// ("errconn: Invalid argument", errno EINVAL); an arena without room for the
/// record and the copy writes nothing and is left as it was (null `address`).
Socket socketConnect(Arena* arena, SocketConnectInfo info);

/// One read of at most `numBytes`: the count, 0 at end of stream, -1 on failure.
int64 socketRead(Socket* socket, byte* dest, uint64 numBytes);

/// One read of at most 262144 bytes, kept in `arena` with no slack. Invalid,
/// arena unchanged, at end of stream, on failure, or with less than 262144
/// bytes free in `arena`.
StringResult socketReadStr(Arena* arena, Socket* socket);

/// One send (no SIGPIPE): the count sent, or -1. A failure other than "would
/// block" or "interrupted" marks the socket closed.
int64 socketWrite(Socket* socket, byte* source, uint64 numBytes);

/// socketWrite of the bytes of `data`.
int64 socketWriteStr(Socket* socket, string data);

/// Closes the descriptor; nothing else changes.
void socketClose(Socket* s);

/// The descriptor a socket carries, for system calls the library does not wrap.
/// @return the descriptor, or -1 when the socket has none (a null or -1 handle).
int32 socketDescriptor(const Socket* s);

// ---------------------------------------------------------------------------
// Event-driven TCP server (edge-triggered readiness reports, one thread)

/// A server's configuration, for serverInit.
struct ServerInitInfo {
    int16 port;               ///< host byte order; above 32767 as the negative int16
    int32 concurrentClients;  ///< client list capacity and listen backlog
    int64 memory;             ///< capacity of the server's own arena
    int32 maxEvents;          ///< reports per wait and the event queue's capacity
    bool reusePort = false;   ///< SO_REUSEPORT: servers of this user may share the port
};

/// A fixed-capacity list of connections, as StringList.
struct SocketList {
    Socket* data;     ///< the first entry
    size_t length;    ///< entries in use
    size_t capacity;  ///< entries there is room for
};

/// A listening TCP server and its clients. The caller's loop drives it with
/// serverGetNextEvent.
struct Server {
    Arena* arena;          ///< every allocation the server makes
    Address* address;      ///< the listening IPv6 address record (any address, the port)
    uint32 port;           ///< ServerInitInfo.port widened with its sign
    SocketHandle* handle;  ///< the listening descriptor
    SocketList clients;    ///< in the order they were accepted
    bool listening;        ///< whether listen succeeded
    ServerEvents* events;  ///< the platform's event state
};

/// What a server event reports.
enum ServerEventType : uint32 {
    ServerEventType_AcceptClient = 0,   ///< a connection is waiting: call serverAccept
    ServerEventType_ClientMessage = 1,  ///< a listed client has input or end of stream
    ServerEventType_None = 2,           ///< nothing to deliver
    ServerEventType_ClientWritable = 3, ///< a watched client can take more output
    ServerEventType_COUNT = 4,          ///< the number of event types
};

/// An accept event carries nothing: the connection waits for serverAccept.
struct ServerEventAcceptClient {};

/// The client a message event is about.
struct ServerEventClientMessage {
    int32 clientId;   ///< index in clients
    Socket* client;   ///< &clients.data[clientId]
    bool peerClosed;  ///< the peer has shut its sending side: after the input
                      ///< still buffered the stream ends (sticky once seen)
};

/// The client a writable event is about.
struct ServerEventClientWritable {
    int32 clientId;  ///< index in clients
    Socket* client;  ///< &clients.data[clientId]
};

/// One event of a server: its type, and the member of the union that type names.
struct ServerEvent {
    ServerEventType type;  ///< which member of the union holds the event
    union {
        ServerEventAcceptClient tAcceptClient;      ///< ServerEventType_AcceptClient
        ServerEventClientMessage tClientMessage;    ///< ServerEventType_ClientMessage
        ServerEventClientWritable tClientWritable;  ///< ServerEventType_ClientWritable
    };
};

/// Creates the server arena, its readiness watcher and a non-blocking listening
/// socket bound to [::]:port with SO_REUSEADDR (a restarted server binds at once
/// while connections of its previous run linger; two live servers still cannot
/// share a port unless both set `reusePort`). Not yet listening. Besides its
/// arena a server reserves a second mapping for its descriptor table and the
/// queues of put-back and writable events, whose pages are used only as needed. A configuration that cannot be
/// served (maxEvents < 1, concurrentClients < 0, memory too small for the
/// initial allocations, no arena) keeps nothing open: `events` and `arena` are
/// null, `listening` stays false, serverGetNextEvent returns a None event at
/// once and serverAccept a record with a null `handle`.
Server serverInit(ServerInitInfo info);

/// Listens with a backlog of clients.capacity; sets `listening`. False after a
/// failed bind.
void serverListen(Server* s);

/// The next event, waiting for readiness if none is queued. The events of one wait
/// are handed out last report first; the pointer is valid until the next wait.
/// A report with input and writability for a watched client gives two events,
/// the message first. Events put back with serverRequeueClient come after
/// those of the wait; while any are waiting the wait does not block. A report
/// with only error or hang-up flags is a None event.
ServerEvent* serverGetNextEvent(Server* s);

/// serverGetNextEvent with a time limit on the wait.
/// @param s the server
/// @param timeoutMs milliseconds to wait at most; 0 looks once without waiting,
///        a negative value waits as long as it takes.
/// @return the next event; a None event when nothing arrived in time (or a
///         signal ended the wait). Never null.
ServerEvent* serverGetNextEventTimeout(Server* s, int32 timeoutMs);

/// Switches writable events for a listed client on or off (edge-triggered:
/// one event each time its send buffer gains room, and one at once when it
/// already has room). Watch while output is unsent, then switch it off.
/// @return false when the client has no descriptor or the readiness watcher
///         refuses the change.
bool serverWatchWritable(Server* s, Socket* client, bool on);

/// Puts a listed client back in line: queues a message event for it, delivered
/// after every event already queued and after the reports of the next wait, so
/// a client that still has input after its turn (edge-triggered: it raises no
/// new report) is served again without starving the others. A client already
/// put back and not yet served again is not queued twice. `peerClosed` in the
/// event is what the server last saw for it.
/// @return false when `client` is not listed.
bool serverRequeueClient(Server* s, Socket* client);

/// The port the listening socket is bound to (the one the system picked for a
/// configured port of 0), host byte order.
/// @return the port, or 0 when the socket is not bound.
uint16 serverBoundPort(const Server* s);

/// Accepts one waiting connection (non-blocking, close-on-exec) and lists it.
/// When nothing was accepted, or the list is full or the readiness watcher refuses
/// the connection (it is then closed), the result is a record with a null
/// `handle`. Never null. Each call pushes a peer address record
/// into the server arena (with the list full, a Socket record as well); with
/// the arena used up, a listed client has a null `address`. After a failed
/// accept errno is accept's: EAGAIN when nothing waits, EMFILE when no
/// descriptor is free; the connection then stays waiting and raises no new
/// event, so the caller tries again once a descriptor is free.
Socket* serverAccept(Server* s);

/// Stops watching `client` and removes it from the list (later entries move
/// down; queued events follow them, the removed client's become None or are
/// dropped). True when both happened. The descriptor is
/// not closed: close a copy of the record taken before the call.
bool serverHangupClient(Server* s, Socket* client);

/// Closes the listening socket.
void serverClose(Server* s);

// ---------------------------------------------------------------------------
// Serving files: open beneath a directory, status, positioned reads, sending
// a file's bytes straight to a socket. These keep a descriptor open between
// calls, so large files stream without being held in memory; none borrows a
// scratch arena, so any thread may call them.

/// An open file or directory. `valid` false: nothing is open, `error` holds
/// the errno value and `descriptor` is -1.
struct OS_File {
    int32 descriptor;  ///< the open descriptor; -1 when invalid
    bool valid;        ///< whether something is open
    int32 error;       ///< the errno value of a failure; 0 when valid
};

/// What an open file's status reports. `valid` false: `error` holds the errno
/// value and the other fields are 0.
struct OS_FileStatus {
    uint64 size;             ///< bytes, for a regular file
    UnixTimestamp modified;  ///< the last data change, whole seconds
    bool regular;            ///< a regular file
    bool directory;          ///< a directory
    bool valid;              ///< whether the status could be read
    int32 error;             ///< the errno value of a failure; 0 when valid
};

/// Opens the directory `path` (read-only, close-on-exec) as the root for
/// os_openBeneath. Fails with ENOTDIR for anything but a directory.
OS_File os_openDirectory(string path);

/// Opens `relativePath` read-only beneath `directory`, which no step of the
/// lookup may leave: ".." above it, an absolute path and a symbolic link that
/// points outside it (or is absolute) fail with EXDEV; links inside it are
/// followed. Non-blocking, so a FIFO or device opens without waiting (its
/// status tells it is no regular file). The empty path opens the directory
/// itself. ENAMETOOLONG for a path of PATH_MAX bytes or more, EINVAL for one
/// holding a NUL. On a kernel without the beneath lookup (before Linux 5.6)
/// every call fails with ENOSYS rather than resolving without the check.
OS_File os_openBeneath(OS_File directory, string relativePath);

/// The status of an open file (fstat).
OS_FileStatus os_fileStatus(OS_File file);

/// One positioned read (pread) of at most `count` bytes at `offset` into
/// `dest`: the count read, 0 at the end of the file, -1 on failure (errno).
int64 os_readFileAt(OS_File file, byte* dest, uint64 count, uint64 offset);

/// One sendfile of at most `count` bytes of `file` from `offset` to the
/// socket: the count sent, 0 at the end of the file, -1 on failure (errno;
/// EAGAIN when a non-blocking socket is full). `closed` is not touched.
int64 os_sendFile(Socket* socket, OS_File file, uint64 offset, uint64 count);

/// Closes the descriptor; a record that is not valid is ignored.
void os_closeFile(OS_File file);

/// Ends the sending side of the connection (shutdown SHUT_WR): the peer reads
/// end of stream after the bytes already sent, and the socket can still be
/// read. False on failure.
bool socketShutdownWrite(Socket* socket);

// ---------------------------------------------------------------------------
// Random bytes and memory hints

/// Fills `bytes` bytes at `buffer` from the system's random source (getrandom,
/// which waits only once, early in boot, until the source is ready). False
/// when the source fails (the buffer may then be partly filled).
bool os_randomBytes(void* buffer, size_t bytes);

/// Asks the kernel to back the whole 2 MiB pages that lie inside the `bytes`
/// bytes at `memory` (part of a mapping of os_alloc) with huge pages
/// (madvise MADV_HUGEPAGE), for large blocks that will be filled: one page
/// fault and one TLB entry per 2 MiB instead of 512. Only a hint: false when
/// the range holds no whole huge page or the kernel refuses (then nothing
/// changed).
bool os_adviseHugePages(void* memory, size_t bytes);
