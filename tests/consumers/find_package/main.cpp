// Links the installed orveklib through find_package; the library's main calls this.
#include "orveklib/core.h"
#include "orveklib/os.h"

int orvek_entry(Arena* arena, StringList args) {
    string joined = strListJoin(arena, args);
    println("find_package consumer: %zu arguments, joined '%S'", args.length, joined);
    os_writeConsole(StdStream_stderr, STR("to standard error\n"));
    return args.length == 2 ? 0 : 3;
}
