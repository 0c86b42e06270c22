// Combined-format access log lines (see access_log.h).
#include "access_log.h"

#include <string.h>

#include "protocol.h"

namespace {

struct Line {
    byte* at;
    byte* end;
    bool failed;
};

void put(Line* l, string s) {
    if (s.length == 0) return;
    if (l->failed || (size_t)(l->end - l->at) < s.length) {
        l->failed = true;
        return;
    }
    memcpy(l->at, s.str, s.length);
    l->at += s.length;
}

void putNumber(Line* l, uint64 value, size_t width) {
    char digits[HTTP_DECIMAL_MAX];
    put(l, httpDecimal(digits, value, width));
}

void putQuoted(Line* l, string s) {
    put(l, STR("\""));
    if (s.length == 0) put(l, STR("-"));
    byte* start = l->at;
    for (size_t i = 0; i < s.length && !l->failed; i++) {
        if ((size_t)(l->at - start) > HTTP_LOG_FIELD_MAX - 7) {
            put(l, STR("..."));
            break;
        }
        unsigned char c = (unsigned char)s.str[i];
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char escaped[4] = {'\\', 'x', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
            put(l, string{escaped, 4});
        } else {
            put(l, string{(char*)&s.str[i], 1});
        }
    }
    put(l, STR("\""));
}

}  // namespace

size_t httpFormatLogLine(byte* out, size_t capacity, const HttpLogFields* f) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    Line l = {out, out + capacity, false};
    put(&l, f->client.length ? f->client : STR("-"));
    put(&l, STR(" - - ["));
    UnixTimestamp time = f->time;
    Timestamp t = timestampFromUnixTime(&time);
    putNumber(&l, (uint64)t.tm_mday, 2);
    put(&l, STR("/"));
    put(&l, string{(char*)months + 3 * (t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0), 3});
    put(&l, STR("/"));
    putNumber(&l, (uint64)(t.tm_year + 1900), 4);
    put(&l, STR(":"));
    putNumber(&l, (uint64)t.tm_hour, 2);
    put(&l, STR(":"));
    putNumber(&l, (uint64)t.tm_min, 2);
    put(&l, STR(":"));
    putNumber(&l, (uint64)t.tm_sec, 2);
    put(&l, STR(" +0000] "));
    putQuoted(&l, f->requestLine);
    put(&l, STR(" "));
    putNumber(&l, (uint64)f->status, 3);
    put(&l, STR(" "));
    if (f->bytes) {
        putNumber(&l, f->bytes, 1);
    } else {
        put(&l, STR("-"));
    }
    put(&l, STR(" "));
    putQuoted(&l, f->referer);
    put(&l, STR(" "));
    putQuoted(&l, f->userAgent);
    put(&l, STR("\n"));
    return l.failed ? 0 : (size_t)(l.at - out);
}
