// tcp_client: sends a message over IPv6 TCP and prints the reply, for a peer
// that answers every byte it gets, as examples/echo_server.cpp does.
//
//   tcp_client ADDRESS PORT MESSAGE     e.g.  tcp_client ::1 7000 hello
//
// Exits 0 once as many bytes came back as were sent, 1 when the connection
// fails or closes early.
#include "orveklib/core.h"
#include "orveklib/os.h"

// A port number, 1 to 65535, and nothing after it; 0 otherwise.
static orvek::uint16 parsePort(orvek::string text) {
    orvek::Int32Result port = orvek::parseDecimalInt32(text, 65535);
    return port.valid ? (orvek::uint16)port.result : 0;
}

// [guide:send]
// A send may take only part of the bytes; the rest goes in further sends.
// False when the connection failed (the socket is then marked closed).
static bool sendAll(orvek::Socket* socket, orvek::string data) {
    while (data.length > 0) {
        orvek::int64 sent = orvek::socketWriteStr(socket, data);
        if (sent < 0) return false;
        data = orvek::strChopStart(data, (size_t)sent);
    }
    return true;
}
// [/guide:send]

// [guide:client]
int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    orvek::uint16 port = args.length == 3 ? parsePort(args.data[1]) : 0;
    if (port == 0) {
        orvek::printlnTo(orvek::StdStream_stderr,
                         "usage: tcp_client ADDRESS PORT MESSAGE   (an IPv6 address such as ::1, a port 1 to 65535)");
        return 2;
    }
    orvek::SocketConnectInfo info = {};
    info.address = args.data[0];
    info.port = port;
    info.blocking = true;  // each read waits for data
    orvek::Socket socket = orvek::socketConnect(arena, info);
    if (socket.closed) {
        // socketConnect has said why on standard error, unless it had no room to begin.
        if (!socket.address) orvek::printlnTo(orvek::StdStream_stderr, "tcp_client: out of memory");
        return 1;
    }

    orvek::string message = args.data[2];
    if (!sendAll(&socket, message)) {
        orvek::printlnTo(orvek::StdStream_stderr, "tcp_client: the connection failed while sending");
        orvek::socketClose(&socket);
        return 1;
    }
    // Each socketReadStr keeps exactly the bytes it read, at the arena's top,
    // so the pieces of the reply lie one after another: nothing else is
    // allocated from the arena in this loop.
    orvek::string reply = {(char*)orvek::pushSize(arena, 0), 0};
    while (reply.length < message.length) {
        // A read reserves 262144 bytes: without that room it would fail as if the stream had ended.
        if (arena->capacity - arena->head < 262144) {
            orvek::printlnTo(orvek::StdStream_stderr, "tcp_client: out of memory for the reply");
            orvek::socketClose(&socket);
            return 1;
        }
        orvek::StringResult piece = orvek::socketReadStr(arena, &socket);
        if (!piece.valid) break;  // end of stream or failure
        reply.length += piece.result.length;
    }
    orvek::socketClose(&socket);
    orvek::println("sent %zu bytes, received %zu: %S", message.length, reply.length, reply);
    return reply.length == message.length ? 0 : 1;
}
// [/guide:client]
