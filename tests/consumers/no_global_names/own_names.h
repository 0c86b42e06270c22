// What an outside program may have declared before it includes orveklib with
// ORVEK_NO_GLOBAL_NAMES: `using namespace std;` and global names of its own
// that the library also has. Every example is compiled after it.
#pragma once

#include <cstddef>
#include <string>

using namespace std;

typedef unsigned char byte;
struct string {
    const char* text;
};
struct Server {
    int clients;
};
inline void print(Server server) {
    (void)server;
}
