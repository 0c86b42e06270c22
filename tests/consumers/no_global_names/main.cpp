// An outside program that keeps orveklib's names out of its global namespace:
// it has `using namespace std;` and its own print, Server, string and byte,
// all used unqualified, and reaches the library through orvek:: alone.
#define ORVEK_NO_GLOBAL_NAMES
#include "orveklib/core.h"
#include "orveklib/os.h"

#include <stdio.h>

using namespace std;

#if defined(pushArray) || defined(pushArrayZero) || defined(GROW_ARRAY_SEGMENTS)
#error "the library's unprefixed macros are defined with ORVEK_NO_GLOBAL_NAMES"
#endif

typedef unsigned char byte;
struct string {
    const char* text;
};
struct Server {
    int clients;
};
static void print(string s, Server server) {
    printf("own print: %s, %d clients\n", s.text, server.clients);
    fflush(stdout);  // before the library's unbuffered writes
}

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    byte mark = 0xA5;
    print(string{"mine"}, Server{(int)mark});

    orvek::string who = args.length ? args.data[0] : orvek::STR("nobody");
    orvek::string text = orvek::strPrintf(arena, "hello %S, %d", who, 42);
    orvek::println("%S (%zu bytes)", text, text.length);

    orvek::int32* squares = ORVEK_PUSH_ARRAY_ZERO(arena, orvek::int32, 4);
    if (!squares) return 2;
    for (orvek::int32 i = 0; i < 4; i++) squares[i] = i * i;
    orvek::print("squares %d %d %d %d\n", squares[0], squares[1], squares[2], squares[3]);

    orvek::SocketResult udp = orvek::socketOpenUdp(orvek::socketAddressFromText(orvek::STR("127.0.0.1"), 0));
    orvek::SocketAddress bound = orvek::socketLocalAddress(&udp.socket);
    orvek::print("udp on loopback: %s\n", udp.valid && bound.valid && bound.port != 0 ? "bound" : "failed");
    if (udp.valid) orvek::socketClose(&udp.socket);
    return udp.valid ? 0 : 3;
}
