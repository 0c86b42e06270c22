// Combined-format access log lines (see access_log.h).
#include "access_log.h"

#include <string.h>

#include "protocol.h"

namespace {

// Builds one log line by appending pieces to a caller's buffer through a cursor. httpFormatLogLine
// sets up the cursor and calls the append helpers in field order. They share a sticky failure
// flag, so it needs just one check at the end.
struct Line {
    orvek::byte* at;
    orvek::byte* end;
    bool failed;
};

void put(Line* l, orvek::string s) {
    if (s.length == 0) return;
    // Compares against the room left instead of advancing first, so the cursor never passes the
    // end. Once one piece fails, shorter later ones are dropped too.
    if (l->failed || (size_t)(l->end - l->at) < s.length) {
        l->failed = true;
        return;
    }
    memcpy(l->at, s.str, s.length);
    l->at += s.length;
}

void putNumber(Line* l, orvek::uint64 value, size_t width) {
    char digits[HTTP_DECIMAL_MAX];
    put(l, httpDecimal(digits, value, width));
}

void putQuoted(Line* l, orvek::string s) {
    put(l, orvek::STR("\""));
    if (s.length == 0) put(l, orvek::STR("-"));
    orvek::byte* start = l->at;
    for (size_t i = 0; i < s.length && !l->failed; i++) {
        // An escape adds up to 4 bytes: from 2041 the text can reach 2045, and the dots then end
        // it at 2048.
        if ((size_t)(l->at - start) > HTTP_LOG_FIELD_MAX - 7) {
            put(l, orvek::STR("..."));
            break;
        }
        unsigned char c = (unsigned char)s.str[i];
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char escaped[4] = {'\\', 'x', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
            put(l, orvek::string{escaped, 4});
        } else {
            put(l, orvek::string{(char*)&s.str[i], 1});
        }
    }
    put(l, orvek::STR("\""));
}

}  // namespace

size_t httpFormatLogLine(orvek::byte* out, size_t capacity, const HttpLogFields* f) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    Line l = {out, out + capacity, false};
    put(&l, f->client.length ? f->client : orvek::STR("-"));
    put(&l, orvek::STR(" - - ["));
    orvek::UnixTimestamp time = f->time;
    orvek::Timestamp t = orvek::timestampFromUnixTime(&time);
    putNumber(&l, (orvek::uint64)t.tm_mday, 2);
    put(&l, orvek::STR("/"));
    // tm_mon counts from 0, so October is 9 and starts at offset 27. An out-of-range month reads
    // as Jan instead of reading outside the table.
    put(&l, orvek::string{(char*)months + 3 * (t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0), 3});
    put(&l, orvek::STR("/"));
    putNumber(&l, (orvek::uint64)(t.tm_year + 1900), 4);
    put(&l, orvek::STR(":"));
    putNumber(&l, (orvek::uint64)t.tm_hour, 2);
    put(&l, orvek::STR(":"));
    putNumber(&l, (orvek::uint64)t.tm_min, 2);
    put(&l, orvek::STR(":"));
    putNumber(&l, (orvek::uint64)t.tm_sec, 2);
    put(&l, orvek::STR(" +0000] "));
    putQuoted(&l, f->requestLine);
    put(&l, orvek::STR(" "));
    putNumber(&l, (orvek::uint64)f->status, 3);
    put(&l, orvek::STR(" "));
    if (f->bytes) {
        putNumber(&l, f->bytes, 1);
    } else {
        put(&l, orvek::STR("-"));
    }
    put(&l, orvek::STR(" "));
    putQuoted(&l, f->referer);
    put(&l, orvek::STR(" "));
    putQuoted(&l, f->userAgent);
    put(&l, orvek::STR("\n"));
    // On failure the buffer may already hold the start of a line, which the caller must ignore.
    return l.failed ? 0 : (size_t)(l.at - out);
}
