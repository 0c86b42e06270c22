// Content types by extension (see mime.h).
#include "mime.h"

#include <string.h>

#include "orveklib/os.h"

namespace {

// Maps a file name to a Content-Type by its extension. httpMimeTypesLoad reads a file into the
// arena, and httpMimeTypesParse turns it into a hash table with linear probing whose extensions
// point into that text. httpMimeType cuts out the extension and tries this table, then the
// built-in list, then settles for a generic binary type. Parsing and lookup both go through
// slotFor, so letter case is folded the same way in both.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// Folds only `s`; `lowered` has to be lower case already, or an upper-case letter in it never
// matches.
bool equalsLower(orvek::string lowered, orvek::string s) {
    if (lowered.length != s.length) return false;
    for (size_t i = 0; i < s.length; i++) {
        if (lowered.str[i] != lower(s.str[i])) return false;
    }
    return true;
}

// Hashes the folded bytes, so "HTML" and "html" start probing at the same slot, in step with
// equalsLower.
orvek::uint64 hashLower(orvek::string s) {
    orvek::uint64 h = 1469598103934665603ull;
    for (size_t i = 0; i < s.length; i++) h = (h ^ (unsigned char)lower(s.str[i])) * 1099511628211ull;
    return h;
}

// The common web types, for a system without mime.types and for what its
// table lacks.
const HttpMimeEntry BUILT_IN[] = {
    {orvek::STR("html"), orvek::STR("text/html; charset=utf-8")},
    {orvek::STR("htm"), orvek::STR("text/html; charset=utf-8")},
    {orvek::STR("css"), orvek::STR("text/css; charset=utf-8")},
    {orvek::STR("js"), orvek::STR("text/javascript; charset=utf-8")},
    {orvek::STR("mjs"), orvek::STR("text/javascript; charset=utf-8")},
    {orvek::STR("txt"), orvek::STR("text/plain; charset=utf-8")},
    {orvek::STR("md"), orvek::STR("text/markdown; charset=utf-8")},
    {orvek::STR("csv"), orvek::STR("text/csv; charset=utf-8")},
    {orvek::STR("xml"), orvek::STR("text/xml; charset=utf-8")},
    {orvek::STR("json"), orvek::STR("application/json")},
    {orvek::STR("map"), orvek::STR("application/json")},
    {orvek::STR("webmanifest"), orvek::STR("application/manifest+json")},
    {orvek::STR("wasm"), orvek::STR("application/wasm")},
    {orvek::STR("pdf"), orvek::STR("application/pdf")},
    {orvek::STR("zip"), orvek::STR("application/zip")},
    {orvek::STR("gz"), orvek::STR("application/gzip")},
    {orvek::STR("tar"), orvek::STR("application/x-tar")},
    {orvek::STR("png"), orvek::STR("image/png")},
    {orvek::STR("jpg"), orvek::STR("image/jpeg")},
    {orvek::STR("jpeg"), orvek::STR("image/jpeg")},
    {orvek::STR("gif"), orvek::STR("image/gif")},
    {orvek::STR("webp"), orvek::STR("image/webp")},
    {orvek::STR("avif"), orvek::STR("image/avif")},
    {orvek::STR("svg"), orvek::STR("image/svg+xml")},
    {orvek::STR("ico"), orvek::STR("image/vnd.microsoft.icon")},
    {orvek::STR("bmp"), orvek::STR("image/bmp")},
    {orvek::STR("woff"), orvek::STR("font/woff")},
    {orvek::STR("woff2"), orvek::STR("font/woff2")},
    {orvek::STR("ttf"), orvek::STR("font/ttf")},
    {orvek::STR("otf"), orvek::STR("font/otf")},
    {orvek::STR("mp4"), orvek::STR("video/mp4")},
    {orvek::STR("webm"), orvek::STR("video/webm")},
    {orvek::STR("mp3"), orvek::STR("audio/mpeg")},
    {orvek::STR("ogg"), orvek::STR("audio/ogg")},
    {orvek::STR("wav"), orvek::STR("audio/wav")},
};

// A newline is not a space here, since httpMimeTypesParse splits the lines itself. '\r' is one, so
// a CRLF line end does not stick to the last extension.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated word of `line` from `*at`; empty at its end.
orvek::string nextWord(orvek::string line, size_t* at) {
    while (*at < line.length && isSpace(line.str[*at])) (*at)++;
    size_t start = *at;
    while (*at < line.length && !isSpace(line.str[*at])) (*at)++;
    return orvek::string{line.str + start, *at - start};
}

// Gives the slot that holds the extension, or the free slot where it would go; callers tell them
// apart by extension.str. The probe has no other way out, so the table needs a power-of-two
// capacity and at least one free slot.
HttpMimeEntry* slotFor(const HttpMimeTypes* t, orvek::string extension) {
    size_t mask = t->capacity - 1;
    for (size_t i = hashLower(extension) & mask;; i = (i + 1) & mask) {
        HttpMimeEntry* e = &t->slots[i];
        if (!e->extension.str || equalsLower(e->extension, extension)) return e;
    }
}

}  // namespace

HttpMimeTypes httpMimeTypesParse(orvek::Arena* arena, orvek::string text) {
    HttpMimeTypes table = {};
    // One slot at least per word, at most half full: every extension fits.
    size_t words = 0;
    // Counts word starts, those of types and comment text included, so the total is never below
    // the number of extensions.
    for (size_t i = 0; i < text.length; i++)
        words += !isSpace(text.str[i]) && (i == 0 || isSpace(text.str[i - 1]) || text.str[i - 1] == '\n');
    // A power of two lets slotFor wrap with a mask. For example, 9 words ask for 18 slots, so 16
    // doubles to 32.
    size_t capacity = 16;
    while (capacity < 2 * words) capacity *= 2;
    // A null extension.str marks a free slot, so the slots must start out zeroed.
    table.slots = ORVEK_PUSH_ARRAY_ZERO(arena, HttpMimeEntry, capacity);
    if (!table.slots) return HttpMimeTypes{};
    table.capacity = capacity;
    for (size_t start = 0; start < text.length;) {
        const void* nl = memchr(text.str + start, '\n', text.length - start);
        size_t end = nl ? (size_t)((const char*)nl - text.str) : text.length;
        orvek::string line = {text.str + start, end - start};
        // After a last line without a newline this is one past the length, which ends the loop.
        start = end + 1;
        const void* hash = memchr(line.str, '#', line.length);
        if (hash) line.length = (size_t)((const char*)hash - line.str);
        size_t at = 0;
        orvek::string type = nextWord(line, &at);
        // Blank and comment lines give an empty type here; a first word without '/' is no type
        // either, and its line is skipped.
        if (type.length == 0 || !memchr(type.str, '/', type.length)) continue;
        if (orvek::strStartsWith(type, orvek::STR("text/"))) {
            type = orvek::strPrintf(arena, "%S; charset=utf-8", type);
            // Gives up the whole table rather than returning one that is partly filled.
            if (!type.str) return HttpMimeTypes{};
        }
        for (orvek::string ext = nextWord(line, &at); ext.length; ext = nextWord(line, &at)) {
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

HttpMimeTypes httpMimeTypesLoad(orvek::Arena* arena, orvek::string path) {
    orvek::string text = orvek::os_readEntireFile(arena, path);
    // The text stays in the arena because the table points into it, so the arena's memory has to
    // last as long as the table.
    return text.length ? httpMimeTypesParse(arena, text) : HttpMimeTypes{};
}

orvek::string httpMimeType(const HttpMimeTypes* table, orvek::string name) {
    size_t dot = name.length;
    while (dot > 0 && name.str[dot - 1] != '.' && name.str[dot - 1] != '/') dot--;
    // Rules out a leading dot (".profile" stops at 1, "docs/.profile" has '/' before the dot) and
    // a name ending in a dot. For "docs/a.tar.gz" the scan stops at 11, which leaves "gz".
    if (dot > 1 && name.str[dot - 1] == '.' && name.str[dot - 2] != '/' && dot < name.length) {
        orvek::string extension = orvek::strChopStart(name, dot);
        // An empty table has no slots to probe, so slotFor must not be called on it.
        if (table && table->capacity) {
            HttpMimeEntry* e = slotFor(table, extension);
            if (e->extension.str) return e->type;
        }
        for (const HttpMimeEntry& e : BUILT_IN) {
            if (equalsLower(e.extension, extension)) return e.type;
        }
    }
    return orvek::STR("application/octet-stream");
}
