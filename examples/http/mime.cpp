// Content types by extension (see mime.h).
#include "mime.h"

#include <string.h>

#include "orveklib/os.h"

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

bool equalsLower(string lowered, string s) {
    if (lowered.length != s.length) return false;
    for (size_t i = 0; i < s.length; i++) {
        if (lowered.str[i] != lower(s.str[i])) return false;
    }
    return true;
}

uint64 hashLower(string s) {
    uint64 h = 1469598103934665603ull;
    for (size_t i = 0; i < s.length; i++) h = (h ^ (unsigned char)lower(s.str[i])) * 1099511628211ull;
    return h;
}

// The common web types, for a system without mime.types and for what its
// table lacks.
const HttpMimeEntry BUILT_IN[] = {
    {STR("html"), STR("text/html; charset=utf-8")},
    {STR("htm"), STR("text/html; charset=utf-8")},
    {STR("css"), STR("text/css; charset=utf-8")},
    {STR("js"), STR("text/javascript; charset=utf-8")},
    {STR("mjs"), STR("text/javascript; charset=utf-8")},
    {STR("txt"), STR("text/plain; charset=utf-8")},
    {STR("md"), STR("text/markdown; charset=utf-8")},
    {STR("csv"), STR("text/csv; charset=utf-8")},
    {STR("xml"), STR("text/xml; charset=utf-8")},
    {STR("json"), STR("application/json")},
    {STR("map"), STR("application/json")},
    {STR("webmanifest"), STR("application/manifest+json")},
    {STR("wasm"), STR("application/wasm")},
    {STR("pdf"), STR("application/pdf")},
    {STR("zip"), STR("application/zip")},
    {STR("gz"), STR("application/gzip")},
    {STR("tar"), STR("application/x-tar")},
    {STR("png"), STR("image/png")},
    {STR("jpg"), STR("image/jpeg")},
    {STR("jpeg"), STR("image/jpeg")},
    {STR("gif"), STR("image/gif")},
    {STR("webp"), STR("image/webp")},
    {STR("avif"), STR("image/avif")},
    {STR("svg"), STR("image/svg+xml")},
    {STR("ico"), STR("image/vnd.microsoft.icon")},
    {STR("bmp"), STR("image/bmp")},
    {STR("woff"), STR("font/woff")},
    {STR("woff2"), STR("font/woff2")},
    {STR("ttf"), STR("font/ttf")},
    {STR("otf"), STR("font/otf")},
    {STR("mp4"), STR("video/mp4")},
    {STR("webm"), STR("video/webm")},
    {STR("mp3"), STR("audio/mpeg")},
    {STR("ogg"), STR("audio/ogg")},
    {STR("wav"), STR("audio/wav")},
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated word of `line` from `*at`; empty at its end.
string nextWord(string line, size_t* at) {
    while (*at < line.length && isSpace(line.str[*at])) (*at)++;
    size_t start = *at;
    while (*at < line.length && !isSpace(line.str[*at])) (*at)++;
    return string{line.str + start, *at - start};
}

HttpMimeEntry* slotFor(const HttpMimeTypes* t, string extension) {
    size_t mask = t->capacity - 1;
    for (size_t i = hashLower(extension) & mask;; i = (i + 1) & mask) {
        HttpMimeEntry* e = &t->slots[i];
        if (!e->extension.str || equalsLower(e->extension, extension)) return e;
    }
}

}  // namespace

HttpMimeTypes httpMimeTypesParse(Arena* arena, string text) {
    HttpMimeTypes table = {};
    // One slot at least per word, at most half full: every extension fits.
    size_t words = 0;
    for (size_t i = 0; i < text.length; i++)
        words += !isSpace(text.str[i]) && (i == 0 || isSpace(text.str[i - 1]) || text.str[i - 1] == '\n');
    size_t capacity = 16;
    while (capacity < 2 * words) capacity *= 2;
    table.slots = pushArrayZero(arena, HttpMimeEntry, capacity);
    if (!table.slots) return HttpMimeTypes{};
    table.capacity = capacity;
    for (size_t start = 0; start < text.length;) {
        const void* nl = memchr(text.str + start, '\n', text.length - start);
        size_t end = nl ? (size_t)((const char*)nl - text.str) : text.length;
        string line = {text.str + start, end - start};
        start = end + 1;
        const void* hash = memchr(line.str, '#', line.length);
        if (hash) line.length = (size_t)((const char*)hash - line.str);
        size_t at = 0;
        string type = nextWord(line, &at);
        if (type.length == 0 || !memchr(type.str, '/', type.length)) continue;
        if (strStartsWith(type, STR("text/"))) {
            type = strPrintf(arena, "%S; charset=utf-8", type);
            if (!type.str) return HttpMimeTypes{};
        }
        for (string ext = nextWord(line, &at); ext.length; ext = nextWord(line, &at)) {
            HttpMimeEntry* slot = slotFor(&table, ext);
            if (slot->extension.str) continue;
            // Lower-cased in place: the text is the caller's copy of the file.
            for (size_t i = 0; i < ext.length; i++) ext.str[i] = lower(ext.str[i]);
            *slot = HttpMimeEntry{ext, type};
            table.count++;
        }
    }
    return table;
}

HttpMimeTypes httpMimeTypesLoad(Arena* arena, string path) {
    string text = os_readEntireFile(arena, path);
    return text.length ? httpMimeTypesParse(arena, text) : HttpMimeTypes{};
}

string httpMimeType(const HttpMimeTypes* table, string name) {
    size_t dot = name.length;
    while (dot > 0 && name.str[dot - 1] != '.' && name.str[dot - 1] != '/') dot--;
    if (dot > 1 && name.str[dot - 1] == '.' && name.str[dot - 2] != '/' && dot < name.length) {
        string extension = strChopStart(name, dot);
        if (table && table->capacity) {
            HttpMimeEntry* e = slotFor(table, extension);
            if (e->extension.str) return e->type;
        }
        for (const HttpMimeEntry& e : BUILT_IN) {
            if (equalsLower(e.extension, extension)) return e.type;
        }
    }
    return STR("application/octet-stream");
}
