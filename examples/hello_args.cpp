// hello_args: the entry point and its arguments. Greets NAME (default
// "world") and lists every argument with its length.
//
//   hello_args [--name=NAME] [ARGUMENT...]
#include "orveklib/core.h"

// [guide:entry]
int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    orvek::string name = orvek::STR("world");
    for (size_t i = 0; i < args.length; i++) {
        if (orvek::strStartsWith(args.data[i], orvek::STR("--name="))) {
            name = orvek::strChopStart(args.data[i], 7);  // a view into the argument: nothing is copied
        }
    }
    if (name.length == 0) {
        orvek::printlnTo(orvek::StdStream_stderr, "hello_args: --name= needs a name");
        return 2;
    }

    orvek::string greeting = orvek::strPrintf(arena, "hello, %S!", name);  // lives in the main arena
    if (!greeting.str) {                                                   // the null string: the arena had no room
        orvek::printlnTo(orvek::StdStream_stderr, "hello_args: out of memory");
        return 1;
    }
    orvek::println("%S (%zu bytes)", greeting, greeting.length);
    for (size_t i = 0; i < args.length; i++) {
        orvek::println("[%zu] %-10S|%3zu", i, args.data[i], args.data[i].length);
    }
    return 0;
}
// [/guide:entry]
