// Directory listing pages (see listing.h).
#include "listing.h"

#include <stdlib.h>
#include <string.h>

#include "protocol.h"

namespace {

// Builds an HTML table of directory entries in one arena block. httpListingPage sorts the entries,
// reserves a worst-case size up front, then appends fixed text, escaped names, sizes and times
// through a shared write cursor. The add helpers advance that cursor without checking for room, so
// their output has to stay within the reserved bound. Once the page is complete, the unused tail
// goes back to the arena.
int compareEntries(const void* a, const void* b) {
    const HttpListingEntry* x = (const HttpListingEntry*)a;
    const HttpListingEntry* y = (const HttpListingEntry*)b;
    size_t n = x->name.length < y->name.length ? x->name.length : y->name.length;
    int c = memcmp(x->name.str, y->name.str, n);
    if (c) return c;
    // When one name is a prefix of the other, the shorter sorts first: "ab" comes before "abc".
    return x->name.length < y->name.length ? -1 : x->name.length > y->name.length;
}

struct Page {
    orvek::byte* at;
};

void add(Page* p, orvek::string s) {
    memcpy(p->at, s.str, s.length);
    p->at += s.length;
}

void addEscaped(Page* p, orvek::string s) {
    p->at += httpEscapeHtml(p->at, s);
}

// httpDecimal returns a view into the local array, so the digits are copied to the page before the
// array goes out of scope.
void addNumber(Page* p, orvek::uint64 value) {
    char digits[HTTP_DECIMAL_MAX];
    add(p, httpDecimal(digits, value, 0));
}

void addTwo(Page* p, int value) {
    *p->at++ = (char)('0' + value / 10 % 10);
    *p->at++ = (char)('0' + value % 10);
}

// "2024-01-31 23:59" in UTC.
void addTime(Page* p, orvek::UnixTimestamp time) {
    orvek::Timestamp t = orvek::timestampFromUnixTime(&time);
    int year = t.tm_year + 1900;
    // Keeps the year within four digits; one outside 0 to 9999 shows as 0000.
    if (year < 0 || year > 9999) year = 0;
    addTwo(p, year / 100);
    addTwo(p, year % 100);
    *p->at++ = '-';
    addTwo(p, t.tm_mon + 1);
    *p->at++ = '-';
    addTwo(p, t.tm_mday);
    *p->at++ = ' ';
    addTwo(p, t.tm_hour);
    *p->at++ = ':';
    addTwo(p, t.tm_min);
}

}  // namespace

size_t httpEscapeHtml(orvek::byte* out, orvek::string s) {
    size_t n = 0;
    for (size_t i = 0; i < s.length; i++) {
        const char* entity = nullptr;
        switch (s.str[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&#39;"; break;
            // The continue belongs to the for loop, so a plain byte skips the entity copy below.
            default: out[n++] = s.str[i]; continue;
        }
        size_t length = strlen(entity);
        memcpy(out + n, entity, length);
        n += length;
    }
    return n;
}

size_t httpPercentEncode(orvek::byte* out, orvek::string s) {
    size_t n = 0;
    for (size_t i = 0; i < s.length; i++) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes of 0x80 and
        // above too: 0xC3 becomes %C3.
        unsigned char c = (unsigned char)s.str[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out[n++] = (char)c;
        } else {
            out[n++] = '%';
            out[n++] = "0123456789ABCDEF"[c >> 4];
            out[n++] = "0123456789ABCDEF"[c & 15];
        }
    }
    return n;
}

orvek::string httpListingPage(orvek::Arena* arena, orvek::string path, HttpListingEntry* entries, size_t count) {
    if (count) qsort(entries, count, sizeof *entries, compareEntries);
    // Bound: the fixed text, the path twice escaped, and per entry its name
    // encoded once and escaped once with the row's fixed text.
    size_t bound = 512 + 12 * path.length;
    // Each name byte takes up to 3 bytes encoded and 6 escaped, hence 9. With a 20-digit size, a
    // file's row has 90 bytes besides its name, within the 128; a new column or longer markup has
    // to be counted in here.
    for (size_t i = 0; i < count; i++) bound += 9 * entries[i].name.length + 128;
    orvek::byte* start = (orvek::byte*)orvek::pushSize(arena, bound);
    if (!start) return orvek::string{nullptr, 0};
    Page p = {start};
    add(&p, orvek::STR("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of /"));
    addEscaped(&p, path);
    add(&p, orvek::STR("</title></head>\n<body><h1>Index of /"));
    addEscaped(&p, path);
    add(&p, orvek::STR("</h1>\n<table>\n<tr><th>Name</th><th>Size</th><th>Modified (UTC)</th></tr>\n"));
    if (path.length) add(&p, orvek::STR("<tr><td><a href=\"../\">../</a></td><td></td><td></td></tr>\n"));
    for (size_t i = 0; i < count; i++) {
        const HttpListingEntry* e = &entries[i];
        // The links are relative, so they resolve correctly only when the page's own URL ends in
        // '/'.
        add(&p, orvek::STR("<tr><td><a href=\"./"));
        p.at += httpPercentEncode(p.at, e->name);  // plain ASCII: needs no escaping in the attribute
        if (e->directory) add(&p, orvek::STR("/"));
        add(&p, orvek::STR("\">"));
        addEscaped(&p, e->name);
        if (e->directory) add(&p, orvek::STR("/"));
        add(&p, orvek::STR("</a></td><td>"));
        if (!e->directory) addNumber(&p, e->size);
        add(&p, orvek::STR("</td><td>"));
        addTime(&p, e->modified);
        add(&p, orvek::STR("</td></tr>\n"));
    }
    add(&p, orvek::STR("</table>\n</body></html>\n"));
    size_t length = (size_t)(p.at - start);
    // Works because nothing else is pushed to the arena while the page is written: the block is
    // still the last one.
    orvek::arenaPopTo(arena, start + length);
    return orvek::string{start, length};
}
