// Links the installed orveklib through pkg-config; the library's main calls this.
#include "orveklib/core.h"

int orvek_entry(Arena* arena, StringList args) {
    for (size_t i = 0; i < args.length; i++) {
        println("pkg-config consumer: %S", strReverse(arena, args.data[i]));
    }
    return args.length == 2 ? 0 : 3;
}
