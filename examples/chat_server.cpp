// chat_server: every line a client sends goes to every other client.
//
//   chat_server PORT [--clients N] [--idle-timeout SECONDS] [--queue-limit BYTES] [--pool BYTES]
//
// PORT 0 lets the system pick a free port; the line printed once listening
// names the real one. N (default 1024) clients at once; further connections
// wait in the backlog. A client that sends nothing for SECONDS (default 300,
// 0 for never) is closed. Output to a client that reads slower than the
// others waits in its queue in the server's output pool (BYTES, default 256
// MiB, reserved once; pages are used as needed); a client whose queue passes
// its limit (default 4 MiB, 16 KiB at least) has stopped reading and is closed. SIGINT or
// SIGTERM stops the server.
//
// Flow control. Senders are not read while a reader that keeps reading is
// more than half its queue limit behind, nor beyond what the pool can hold
// for every other client: their input waits in the kernel, whose window slows
// them down, and they are served again as queues drain. A client that drains
// nothing for STALL_MS while it holds senders back has stopped reading: it no
// longer holds them back, its queue fills, and at the limit the library closes
// it. So memory stays bounded by the pool, and a client that reads on gets
// every line, in order, however fast others send.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>

#include "orveklib/core.h"
#include "orveklib/os.h"

static const orvek::int32 DEFAULT_CLIENTS = 1024;
static const orvek::int32 MAX_CLIENTS = 1000000;
static const orvek::int32 DEFAULT_IDLE_SECONDS = 300;
static const orvek::int64 DEFAULT_QUEUE_LIMIT = 4ll << 20;
static const orvek::int64 DEFAULT_POOL = 256ll << 20;
static const orvek::int32 MAX_EVENTS = 256;
static const orvek::int64 SERVER_MEMORY = 64ll << 20;
// The longest line; a longer one closes its sender.
static const orvek::uint32 MAX_LINE = 4096;
static const orvek::uint32 READ_SIZE = 64 * 1024;
// What a send may cost in the pool beyond its bytes: the rest of a chunk.
static const orvek::uint64 SEND_SLACK = 8192;
// How often readers that hold senders back are looked at, and how long one
// may drain nothing before it counts as having stopped reading.
static const orvek::uint64 STALL_CHECK_MS = 250;
static const orvek::uint32 STALL_CHECKS = 4;

// One client's state, reached through its Socket's userData.
struct ChatClient {
    orvek::byte* partial;  // MAX_LINE bytes: the start of a line not yet ended
    orvek::uint32 partialLength;
    orvek::ServerTimerId idle;   // fires when the client has been quiet for the timeout
    bool paused;                 // input left unread while the pool runs low or a reader lags
    bool behind;                 // more than half its limit queued: holds senders back
    bool stalled;                // drained nothing while behind: holds nobody back
    orvek::uint32 behindChecks;  // stall checks passed while behind
    ChatClient* nextFree;
};

struct Chat {
    orvek::Server server;
    orvek::byte* buffer;  // MAX_LINE + READ_SIZE: a partial line, then what was read after it
    ChatClient* freeClients;
    orvek::ServerClientId* paused;  // senders waiting for the pool, a stack
    size_t pausedCount;
    size_t pausedCapacity;
    orvek::uint64 idleMs;       // 0: no timeout
    orvek::uint64 behindBytes;  // half the queue limit
    orvek::uint64 readLimit;    // the most one read may bring: the other half, less a partial line
    size_t behindCount;         // clients behind and not stalled
    bool acceptDeferred;        // connections wait that found the list full
    bool stop;
};

static ChatClient* stateOf(orvek::Socket* connection) {
    return (ChatClient*)connection->userData;
}

// A client's id as a timer's userData, and back.
static void* idAsData(orvek::ServerClientId id) {
    return (void*)(uintptr_t)(((orvek::uint64)id.slot << 32) | id.generation);
}

static orvek::ServerClientId idFromData(void* data) {
    orvek::uint64 bits = (orvek::uint64)(uintptr_t)data;
    return orvek::ServerClientId{(orvek::uint32)(bits >> 32), (orvek::uint32)bits};
}

static void armIdle(Chat* chat, orvek::Socket* connection) {
    if (chat->idleMs == 0) return;
    ChatClient* client = stateOf(connection);
    orvek::serverCancelTimer(&chat->server, client->idle);
    client->idle = orvek::serverAddTimer(&chat->server, chat->idleMs, 0, idAsData(orvek::serverClientId(connection)));
}

// A reader's queue has emptied (or it left): it holds nobody back any more.
static void caughtUp(Chat* chat, ChatClient* client) {
    if (client->behind) chat->behindCount--;
    client->behind = client->stalled = false;
    client->behindChecks = 0;
}

static void releaseClient(Chat* chat, ChatClient* client) {
    caughtUp(chat, client);
    orvek::serverCancelTimer(&chat->server, client->idle);
    client->nextFree = chat->freeClients;
    chat->freeClients = client;
}

static void acceptClients(Chat* chat);

// Takes the client off the list, closes it and gives its record back.
static void hangup(Chat* chat, orvek::Socket* connection) {
    orvek::Socket copy = *connection;
    ChatClient* client = stateOf(connection);
    if (!orvek::serverHangupClient(&chat->server, connection)) return;
    orvek::socketClose(&copy);
    releaseClient(chat, client);
    if (chat->acceptDeferred) acceptClients(chat);
}

// Accepts every waiting connection there is room for; with the list full or
// no descriptor free the rest wait until a client leaves.
static void acceptClients(Chat* chat) {
    orvek::SocketList* list = &chat->server.clients;
    for (;;) {
        chat->acceptDeferred = list->length == list->capacity;
        if (chat->acceptDeferred) return;
        orvek::Socket* connection = orvek::serverAccept(&chat->server);
        if (!connection->handle) {
            if (errno == ECONNABORTED || errno == EINTR) continue;  // that one alone
            chat->acceptDeferred = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            return;
        }
        ChatClient* client = chat->freeClients;
        chat->freeClients = client->nextFree;
        client->partialLength = 0;
        client->idle = orvek::ServerTimerId{};
        client->paused = client->behind = client->stalled = false;
        client->behindChecks = 0;
        connection->userData = client;
        armIdle(chat, connection);
    }
}

// Sends `lines` to every client but `from`, noting the readers now behind. A
// client the send refuses is being closed by the library: its event follows.
static void broadcast(Chat* chat, orvek::Socket* from, orvek::string lines) {
    orvek::SocketList* clients = &chat->server.clients;
    for (size_t i = 0; i < clients->length; i++) {
        orvek::Socket* to = &clients->data[i];
        if (to == from || !orvek::serverSend(&chat->server, to, lines)) continue;
        ChatClient* client = stateOf(to);
        if (!client->behind && !client->stalled && orvek::serverQueuedBytes(&chat->server, to) > chat->behindBytes) {
            client->behind = true;
            chat->behindCount++;
        }
    }
}

// How many bytes a sender may be read for now: what lets the pool hold the
// lines for every other client, and what a reader up to half its limit
// behind can take without passing it, within READ_SIZE; 0 while the pool is
// low.
static orvek::uint32 readAllowance(const Chat* chat) {
    size_t listed = chat->server.clients.length;
    orvek::uint64 share = orvek::serverOutputPoolFree(&chat->server) / (listed > 1 ? listed - 1 : 1);
    if (share < MAX_LINE + SEND_SLACK + 1024) return 0;
    share -= MAX_LINE + SEND_SLACK;
    if (share > chat->readLimit) share = chat->readLimit;
    return share < READ_SIZE ? (orvek::uint32)share : READ_SIZE;
}

// Keeps a sender for later, when the pool has room again.
static void pause(Chat* chat, orvek::Socket* connection) {
    if (chat->pausedCount == chat->pausedCapacity) {
        // Full of senders that are gone: keep those still listed.
        size_t kept = 0;
        for (size_t i = 0; i < chat->pausedCount; i++) {
            if (orvek::serverClientById(&chat->server, chat->paused[i])) chat->paused[kept++] = chat->paused[i];
        }
        chat->pausedCount = kept;
    }
    stateOf(connection)->paused = true;
    chat->paused[chat->pausedCount++] = orvek::serverClientId(connection);
}

// One turn of a client with input: reads up to READ_SIZE bytes after its
// partial line and sends the complete lines on. A client with more to read is
// put back in line; one met while the pool is low waits for it to drain.
static void serveClient(Chat* chat, orvek::Socket* connection) {
    ChatClient* client = stateOf(connection);
    if (client->paused) return;
    orvek::uint32 allowance = chat->behindCount > 0 ? 0 : readAllowance(chat);
    if (allowance == 0) return pause(chat, connection);
    memcpy(chat->buffer, client->partial, client->partialLength);
    orvek::int64 got = orvek::socketRead(connection, chat->buffer + client->partialLength, allowance);
    if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) return hangup(chat, connection);
    armIdle(chat, connection);
    orvek::uint32 total = client->partialLength + (orvek::uint32)got;
    orvek::uint32 complete = total;
    while (complete > 0 && chat->buffer[complete - 1] != '\n') complete--;
    if (total - complete > MAX_LINE) return hangup(chat, connection);
    memcpy(client->partial, chat->buffer + complete, total - complete);
    client->partialLength = total - complete;
    if (complete > 0) broadcast(chat, connection, orvek::string{chat->buffer, complete});
    // A full read may have left more: its turn again after the others.
    if ((orvek::uint32)got == allowance) orvek::serverRequeueClient(&chat->server, connection);
}

// The pool has room again: the senders that waited for it are served.
static void resumeSenders(Chat* chat) {
    while (chat->pausedCount > 0 && chat->behindCount == 0 && readAllowance(chat) >= READ_SIZE / 4) {
        orvek::Socket* connection = orvek::serverClientById(&chat->server, chat->paused[--chat->pausedCount]);
        if (!connection) continue;  // gone meanwhile
        stateOf(connection)->paused = false;
        orvek::serverRequeueClient(&chat->server, connection);
    }
}

// A reader behind for STALL_CHECKS checks in a row has drained nothing in that
// time (its queue would have emptied, as nothing more was queued for it): it
// has stopped reading and holds nobody back from now on.
static void checkStalls(Chat* chat) {
    if (chat->behindCount == 0) return;
    orvek::SocketList* clients = &chat->server.clients;
    for (size_t i = 0; i < clients->length; i++) {
        ChatClient* client = stateOf(&clients->data[i]);
        if (!client->behind || ++client->behindChecks < STALL_CHECKS) continue;
        client->behind = false;
        client->stalled = true;
        chat->behindCount--;
    }
    resumeSenders(chat);
}

static void onTimer(Chat* chat, orvek::ServerEventTimer timer) {
    if (!timer.userData) return checkStalls(chat);
    orvek::Socket* connection = orvek::serverClientById(&chat->server, idFromData(timer.userData));
    if (connection) hangup(chat, connection);
}

static void handle(Chat* chat, orvek::ServerEvent* event) {
    switch (event->type) {
        case orvek::ServerEventType_AcceptClient: acceptClients(chat); break;
        case orvek::ServerEventType_ClientMessage: serveClient(chat, event->tClientMessage.client); break;
        case orvek::ServerEventType_ClientDrained:
            caughtUp(chat, stateOf(event->tClientWritable.client));
            resumeSenders(chat);
            break;
        case orvek::ServerEventType_ClientClosed:
            // Its queue passed the limit (it stopped reading), or sending failed.
            releaseClient(chat, (ChatClient*)event->tClientClosed.userData);
            if (chat->acceptDeferred) acceptClients(chat);
            resumeSenders(chat);
            break;
        case orvek::ServerEventType_Timer: onTimer(chat, event->tTimer); break;
        case orvek::ServerEventType_Signal: chat->stop = true; break;
        default: break;
    }
}

struct Options {
    orvek::int32 port;
    orvek::int32 clients;
    orvek::int32 idleSeconds;
    orvek::int64 queueLimit;
    orvek::int64 pool;
};

static bool parseOptions(orvek::StringList args, Options* options) {
    *options = Options{-1, DEFAULT_CLIENTS, DEFAULT_IDLE_SECONDS, DEFAULT_QUEUE_LIMIT, DEFAULT_POOL};
    for (size_t i = 0; i < args.length; i++) {
        orvek::string arg = args.data[i];
        bool clients = orvek::strEql(arg, orvek::STR("--clients")),
             idle = orvek::strEql(arg, orvek::STR("--idle-timeout"));
        bool limit = orvek::strEql(arg, orvek::STR("--queue-limit")), pool = orvek::strEql(arg, orvek::STR("--pool"));
        if (!clients && !idle && !limit && !pool) {
            orvek::Int32Result port = orvek::parseDecimalInt32(arg, 65535);
            if (!port.valid || options->port >= 0) return false;
            options->port = port.result;
            continue;
        }
        if (i + 1 >= args.length) return false;
        orvek::string text = args.data[++i];
        if (limit || pool) {
            orvek::Int64Result value = orvek::parseDecimalInt64(text, 1ll << 40);
            if (!value.valid || value.result < (limit ? 4 * MAX_LINE : 4096)) return false;
            *(limit ? &options->queueLimit : &options->pool) = value.result;
        } else {
            orvek::Int32Result value = orvek::parseDecimalInt32(text, clients ? MAX_CLIENTS : INT32_MAX / 1000);
            if (!value.valid || (clients && value.result < 1)) return false;
            *(clients ? &options->clients : &options->idleSeconds) = value.result;
        }
    }
    return options->port >= 0;
}

// Lets the process have as many descriptors as the system allows it.
static void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

static void reportError(const char* text) {
    orvek::os_writeConsole(orvek::StdStream_stderr, orvek::string{(char*)text, orvek::calcStringLen(text)});
}

int orvek_entry(orvek::Arena*, orvek::StringList args) {
    Options options;
    if (!parseOptions(args, &options)) {
        reportError(
            "usage: chat_server PORT [--clients N] [--idle-timeout SECONDS] [--queue-limit BYTES] [--pool BYTES]\n"
            "  PORT 0 to 65535 (0 picks a free one); N clients (default 1024); SECONDS quiet closes a client\n"
            "  (default 300, 0 never); BYTES per client queue (default 4 MiB) and for all queues (256 MiB)\n");
        return 2;
    }
    Chat chat = {};
    size_t capacity = (size_t)options.clients;
    // Every client must be able to take one line while the others wait.
    if ((orvek::uint64)options.pool / capacity < MAX_LINE + SEND_SLACK + 2048) {
        reportError("chat_server: the pool is too small for that many clients (16 KiB each at least)\n");
        return 2;
    }
    raiseDescriptorLimit();
    orvek::Arena* memory = orvek::arenaAlloc(
        capacity * (sizeof(ChatClient) + MAX_LINE + sizeof(orvek::ServerClientId)) + MAX_LINE + READ_SIZE + 256);
    ChatClient* clients = memory ? ORVEK_PUSH_ARRAY_ZERO(memory, ChatClient, capacity) : nullptr;
    orvek::byte* partials = memory ? (orvek::byte*)orvek::pushSize(memory, capacity * MAX_LINE) : nullptr;
    chat.paused = memory ? ORVEK_PUSH_ARRAY(memory, orvek::ServerClientId, capacity) : nullptr;
    chat.buffer = memory ? (orvek::byte*)orvek::pushSize(memory, MAX_LINE + READ_SIZE) : nullptr;
    if (!clients || !partials || !chat.paused || !chat.buffer) {
        reportError("chat_server: not enough memory for that many clients\n");
        return 1;
    }
    for (size_t i = capacity; i-- > 0;) {
        clients[i].partial = partials + i * MAX_LINE;
        clients[i].nextFree = chat.freeClients;
        chat.freeClients = &clients[i];
    }
    chat.pausedCapacity = capacity;
    chat.behindBytes = (orvek::uint64)options.queueLimit / 2;
    chat.readLimit = (orvek::uint64)options.queueLimit - chat.behindBytes - MAX_LINE;
    chat.idleMs = (orvek::uint64)options.idleSeconds * 1000;

    // [guide:setup]
    orvek::ServerInitInfo info = {(orvek::int16)(orvek::uint16)options.port, options.clients, SERVER_MEMORY,
                                  MAX_EVENTS};
    info.maxTimers = options.clients + 1;  // one per client for its idle time, one for the stall checks
    info.outputPool = options.pool;
    info.outputLimit = options.queueLimit;
    chat.server = orvek::serverInit(info);
    orvek::serverListen(&chat.server);
    if (!chat.server.listening) {
        orvek::printlnTo(orvek::StdStream_stderr, "chat_server: cannot listen on port %d", (int)options.port);
        return 1;
    }
    if (!orvek::serverWatchSignal(&chat.server, SIGINT) || !orvek::serverWatchSignal(&chat.server, SIGTERM)) {
        reportError("chat_server: cannot watch the stop signals\n");
        return 1;
    }
    orvek::serverAddTimer(&chat.server, STALL_CHECK_MS, STALL_CHECK_MS, nullptr);
    orvek::println("chat_server: listening on [::]:%d", (int)orvek::serverBoundPort(&chat.server));
    while (!chat.stop) handle(&chat, orvek::serverGetNextEvent(&chat.server));
    // [/guide:setup]
    orvek::serverClose(&chat.server);
    for (size_t i = 0; i < chat.server.clients.length; i++) orvek::socketClose(&chat.server.clients.data[i]);
    return 0;
}
