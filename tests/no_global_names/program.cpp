// Compiled, not run, by check.cmake. With ORVEK_NO_GLOBAL_NAMES the library's
// headers come after `using namespace std;` and before the program's own
// print, Server, string and byte, and a checked format resolves through
// orvek:: as it does globally. WRONG_FORMAT adds a call the check must refuse;
// DEFAULT_MODE compiles the global names instead, `::` forms included.
#include <cstddef>
#include <string>

#ifdef DEFAULT_MODE
#include "orveklib/os.h"

struct Record {
    int value;
};

void useGlobalNames(Arena* arena, string s) {
    Record* records = pushArray(arena, Record, 2);
    ::string text = ::strPrintf(arena, "%S %d", s, records ? records[0].value : 0);
    ::print("%S\n", text);
    orvek::println("%zu", orvek::strListJoin(arena, ::StringList{&text, 1, 1}).length);
    (void)GROW_ARRAY_SEGMENTS;
    orvek_unchecked::printTo(StdStream_stdout, "%S\n", text);
}
#else
using namespace std;

#define ORVEK_NO_GLOBAL_NAMES
#include "orveklib/os.h"

struct Server {
    int clients;
};
struct string {
    const char* text;
};
typedef unsigned char byte;
void print(Server server) {
    (void)server;
}

int useOwnNames(orvek::Arena* arena, orvek::string s) {
    ::string mine = {"own"};
    ::byte b = 1;
    print(Server{b});
    std::string theirs = "std";
    orvek::string text = orvek::strPrintf(arena, "%S %s %d", s, mine.text, (int)theirs.size());
    orvek::print("%S\n", text);
    orvek::printTo(orvek::StdStream_stderr, "%S\n", text);
    orvek::int64* slots = ORVEK_PUSH_ARRAY(arena, orvek::int64, ORVEK_GROW_ARRAY_SEGMENTS);
    orvek::Server server = orvek::serverInit(orvek::ServerInitInfo{0, 0, 0, 0});
    orvek::serverClose(&server);
#ifdef WRONG_FORMAT
    orvek::strPrintf(arena, "%S", 42);
#endif
    return slots ? 0 : 1;
}

// The entry point stays global, its parameters spelled with orvek:: types.
int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    return useOwnNames(arena, args.length ? args.data[0] : orvek::STR(""));
}
#endif
