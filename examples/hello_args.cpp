// hello_args: the entry point and its arguments. Greets NAME (default
// "world") and lists every argument with its length.
//
//   hello_args [--name=NAME] [ARGUMENT...]
#include "orveklib/core.h"

// [guide:entry]
int orvek_entry(Arena* arena, StringList args) {
    string name = STR("world");
    for (size_t i = 0; i < args.length; i++) {
        if (strStartsWith(args.data[i], STR("--name="))) {
            name = strChopStart(args.data[i], 7);  // a view into the argument: nothing is copied
        }
    }
    if (name.length == 0) {
        printlnTo(StdStream_stderr, "hello_args: --name= needs a name");
        return 2;
    }

    string greeting = strPrintf(arena, "hello, %S!", name);  // lives in the main arena
    if (!greeting.str) {                                     // the null string: the arena had no room
        printlnTo(StdStream_stderr, "hello_args: out of memory");
        return 1;
    }
    println("%S (%zu bytes)", greeting, greeting.length);
    for (size_t i = 0; i < args.length; i++) {
        println("[%zu] %-10S|%3zu", i, args.data[i], args.data[i].length);
    }
    return 0;
}
// [/guide:entry]
