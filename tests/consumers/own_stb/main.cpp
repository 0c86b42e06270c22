// A program with its own copy of the formatting library under the same `stb_`
// names the library uses inside, linked with the static orveklib: both link,
// and each formats with its own copy (ours has no %S; the library's has).
#define STB_SPRINTF_IMPLEMENTATION
#define STB_SPRINTF_DECORATE(name) stb_##name
#include <stb_sprintf.h>

#include "orveklib/core.h"

int orvek_entry(Arena* arena, StringList args) {
    char own[64];
    stb_snprintf(own, sizeof own, "own %d-%s", 42, "x");
    string library = strPrintf(arena, "library %d-%S", 42, args.length ? args.data[0] : STR("none"));
    println("%s / %S", own, library);
    return 0;
}
