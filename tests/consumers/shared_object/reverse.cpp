// A shared object with orveklib inside: one exported C function that works in
// an arena of its own and formats with strPrintf, which borrows the runtime's
// scratch arenas (thread-local, so the object's code reaches them through the
// dynamic TLS model).
#include <string.h>

#include "orveklib/core.h"

// "N words: ..." with every space-separated word of `text` reversed, into
// `out` (NUL-terminated); its length, or -1 when it does not fit in `size`.
extern "C" int reverseWords(const char* text, char* out, int size) {
    static bool ready = initialiseOrvekCore();
    static Arena* arena = arenaAlloc(1 << 20);
    if (!ready || !arena || size <= 0) return -1;
    size_t mark = arena->head;
    StringList words = strSplit(arena, STR(" "), string{(char*)text, strlen(text)});
    for (size_t i = 0; i < words.length; i++) words.data[i] = strReverse(arena, words.data[i]);
    string line = strPrintf(arena, "%zu words: %S", words.length, strListJoin(arena, words));
    int written = line.str && line.length < (size_t)size ? (int)line.length : -1;
    if (written >= 0) memcpy(out, line.str, line.length + 1);
    arenaFreeFrom(arena, mark);
    return written;
}
