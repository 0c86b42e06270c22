// HTTP/1.x request parsing, ranges and response heads (see protocol.h).
#include "protocol.h"

#include <stdint.h>
#include <string.h>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// A token character: the bytes a method or a header name may hold.
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(orvek::string s) {
    if (s.length == 0) return false;
    for (size_t i = 0; i < s.length; i++) {
        if (!isTokenChar((unsigned char)s.str[i])) return false;
    }
    return true;
}

orvek::string trimSpaces(orvek::string s) {
    size_t start = 0, end = s.length;
    while (start < end && (s.str[start] == ' ' || s.str[start] == '\t')) start++;
    while (end > start && (s.str[end - 1] == ' ' || s.str[end - 1] == '\t')) end--;
    return orvek::string{s.str + start, end - start};
}

// Index of the first `c` in s at or after `from`; s.length when there is none.
size_t find(orvek::string s, char c, size_t from) {
    if (from >= s.length) return s.length;
    const void* at = memchr(s.str + from, c, s.length - from);
    return at ? (size_t)((const char*)at - s.str) : s.length;
}

// Whether any comma-separated element of a header value is `token`.
bool listHasToken(orvek::string value, orvek::string token) {
    size_t start = 0;
    while (start <= value.length) {
        size_t comma = find(value, ',', start);
        if (orvek::strEqualIgnoreCase(trimSpaces(orvek::string{value.str + start, comma - start}), token)) return true;
        start = comma + 1;
    }
    return false;
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool isKnownMethod(orvek::string method) {
    static const orvek::string known[] = {orvek::STR("POST"),    orvek::STR("PUT"),     orvek::STR("DELETE"),
                                          orvek::STR("OPTIONS"), orvek::STR("CONNECT"), orvek::STR("TRACE"),
                                          orvek::STR("PATCH")};
    for (const orvek::string& k : known) {
        if (orvek::strEql(method, k)) return true;
    }
    return false;
}

// Decodes the path part of an origin-form target into `out` and normalises it:
// empty and "." segments dropped, ".." taking back the segment before it. A
// decoded '/' (from %2F) separates segments like any other, since the file
// system reads it so. Returns 0 when servable, 400 for a bad escape or a NUL,
// 403 for a ".." with nothing left to take back.
orvek::int32 normalisePath(orvek::string raw, orvek::byte* out, size_t capacity, orvek::string* path, bool* directory) {
    size_t length = 0;
    for (size_t i = 0; i < raw.length; i++) {
        char c = raw.str[i];
        if (c == '%') {
            int high = i + 2 < raw.length ? hexValue(raw.str[i + 1]) : -1;
            int low = high >= 0 ? hexValue(raw.str[i + 2]) : -1;
            if (low < 0) return 400;
            c = (char)(high * 16 + low);
            if (c == 0) return 400;
            i += 2;
        }
        if (length == capacity) return 400;
        out[length++] = c;
    }

    // Segment by segment, in place: `w` never passes the segment being read.
    size_t w = 0;
    size_t r = 0;
    bool endsAsDirectory = true;  // the root, or a last segment that is empty, "." or ".."
    while (r < length) {
        size_t end = r;
        while (end < length && out[end] != '/') end++;
        size_t segment = end - r;
        if (segment == 0 || (segment == 1 && out[r] == '.')) {
            endsAsDirectory = true;
        } else if (segment == 2 && out[r] == '.' && out[r + 1] == '.') {
            if (w == 0) return 403;
            while (w > 0 && out[w - 1] != '/') w--;
            if (w > 0) w--;  // the separator before the dropped segment
            endsAsDirectory = true;
        } else {
            if (w > 0) out[w++] = '/';
            memmove(out + w, out + r, segment);
            w += segment;
            endsAsDirectory = false;
        }
        r = end + 1;
    }
    if (length > 0 && out[length - 1] == '/') endsAsDirectory = true;
    *path = orvek::string{out, w};
    *directory = endsAsDirectory;
    return 0;
}

// The path of a request target: origin form "/p?q", or absolute form
// "http://host/p" (scheme case-insensitive), whose authority is not used.
// Null when the target has neither form.
orvek::string pathOfTarget(orvek::string target) {
    orvek::string path = target;
    static const orvek::string schemes[] = {orvek::STR("http://"), orvek::STR("https://")};
    for (const orvek::string& scheme : schemes) {
        if (target.length >= scheme.length &&
            orvek::strEqualIgnoreCase(orvek::string{target.str, scheme.length}, scheme)) {
            size_t slash = find(target, '/', scheme.length);
            size_t query = find(target, '?', scheme.length);
            if (slash == scheme.length || query < slash) return orvek::string{nullptr, 0};  // empty authority, or none
            if (slash == target.length) return orvek::STR("/");
            path = orvek::string{target.str + slash, target.length - slash};
            break;
        }
    }
    if (path.length == 0 || path.str[0] != '/') return orvek::string{nullptr, 0};
    size_t end = find(path, '?', 0);
    size_t hash = find(path, '#', 0);
    if (hash < end) end = hash;
    return orvek::string{path.str, end};
}

// A request that stops here: `status` and the input it took. `keep` says the
// framing is intact, so the connection may go on by the usual rules.
HttpRequest refused(HttpRequest request, orvek::int32 status, bool keep = false) {
    request.complete = true;
    request.status = status;
    request.keepAlive = keep && request.keepAlive;
    return request;
}

// Layer 1, framing: where the request line and the header section lie, before
// anything inside them is looked at.
struct Framing {
    bool complete;  // false: more input is needed (status 0), or a limit broke (status set)
    orvek::int32 status;
    orvek::string line;  // the request line without its line end
    size_t headersStart;
    size_t headersEnd;  // one past the empty line's LF
};

Framing frameRequest(orvek::string input) {
    Framing f = {};
    // Empty lines before a request are skipped, as RFC 9112 advises, a bounded number of them.
    size_t at = 0;
    for (int skipped = 0; skipped < 64 && at < input.length; skipped++) {
        if (input.str[at] == '\n') {
            at++;
        } else if (input.str[at] == '\r' && at + 1 < input.length && input.str[at + 1] == '\n') {
            at += 2;
        } else {
            break;
        }
    }
    size_t lineEnd = find(input, '\n', at);
    if (lineEnd == input.length) {
        if (input.length - at > HTTP_MAX_REQUEST_LINE + 1) f.status = 414;
        return f;
    }
    size_t lineLength = lineEnd - at;
    if (lineLength > 0 && input.str[lineEnd - 1] == '\r') lineLength--;
    f.line = orvek::string{input.str + at, lineLength};
    if (lineLength > HTTP_MAX_REQUEST_LINE) {
        f.status = 414;
        return f;
    }
    f.headersStart = lineEnd + 1;
    for (size_t p = f.headersStart;;) {
        size_t lf = find(input, '\n', p);
        if (lf == input.length) {
            if (input.length - f.headersStart > HTTP_MAX_HEADER_BYTES) f.status = 431;
            return f;
        }
        if (lf == p || (lf == p + 1 && input.str[p] == '\r')) {
            f.headersEnd = lf + 1;
            break;
        }
        p = lf + 1;
    }
    if (f.headersEnd - f.headersStart > HTTP_MAX_HEADER_BYTES) f.status = 431;
    f.complete = true;
    return f;
}

// Layer 2, the request line: METHOD SP TARGET SP HTTP/d.d, single spaces.
// Sets target and version; gives the method's text, and 0 or a refusal.
orvek::int32 parseRequestLine(orvek::string line, HttpRequest* request, orvek::string* method) {
    size_t firstSpace = find(line, ' ', 0);
    size_t secondSpace = find(line, ' ', firstSpace + 1);
    if (firstSpace == line.length || secondSpace == line.length || find(line, ' ', secondSpace + 1) != line.length) {
        return 400;
    }
    *method = orvek::string{line.str, firstSpace};
    request->target = orvek::string{line.str + firstSpace + 1, secondSpace - firstSpace - 1};
    orvek::string version = {line.str + secondSpace + 1, line.length - secondSpace - 1};
    if (!isToken(*method) || request->target.length == 0) return 400;
    for (size_t i = 0; i < request->target.length; i++) {
        unsigned char c = (unsigned char)request->target.str[i];
        if (c <= 0x20 || c >= 0x7F) return 400;
    }
    if (version.length != 8 || !orvek::strStartsWith(version, orvek::STR("HTTP/")) || !isDigit(version.str[5]) ||
        version.str[6] != '.' || !isDigit(version.str[7])) {
        return 400;
    }
    if (version.str[5] != '1') return 505;
    // Any later 1.x is answered as the highest minor this server speaks.
    request->minorVersion = version.str[7] == '0' ? 0 : 1;
    return 0;
}

// Layer 3, the header lines, and the table of the headers acted on.
struct HeaderState {
    HttpRequest* request;
    int hosts;
    bool closeAsked;
    bool keepAliveAsked;
    bool body;  // a Content-Length above 0
};

orvek::int32 takeHost(HeaderState* h, orvek::string value) {
    (void)value;
    h->hosts++;
    return 0;
}

orvek::int32 takeConnection(HeaderState* h, orvek::string value) {
    h->closeAsked = h->closeAsked || listHasToken(value, orvek::STR("close"));
    h->keepAliveAsked = h->keepAliveAsked || listHasToken(value, orvek::STR("keep-alive"));
    return 0;
}

orvek::int32 takeContentLength(HeaderState* h, orvek::string value) {
    if (value.length == 0) return 400;
    bool zero = true;
    for (size_t i = 0; i < value.length; i++) {
        if (!isDigit(value.str[i])) return 400;
        zero = zero && value.str[i] == '0';
    }
    h->body = h->body || !zero;
    return 0;
}

orvek::int32 refuseTransferEncoding(HeaderState* h, orvek::string value) {
    (void)h;
    (void)value;
    return 501;
}

// A header is acted on by a function, or its value kept in a field of the
// request (the first occurrence), or both.
struct HeaderRule {
    orvek::string name;
    orvek::int32 (*take)(HeaderState*, orvek::string value);  // 0 or the refusal; null: keep only
    orvek::string HttpRequest::*field;                        // null: not kept
};

const HeaderRule HEADER_RULES[] = {
    {orvek::STR("Host"), takeHost, nullptr},
    {orvek::STR("Connection"), takeConnection, nullptr},
    {orvek::STR("Content-Length"), takeContentLength, nullptr},
    {orvek::STR("Transfer-Encoding"), refuseTransferEncoding, nullptr},
    {orvek::STR("Range"), nullptr, &HttpRequest::range},
    {orvek::STR("If-Range"), nullptr, &HttpRequest::ifRange},
    {orvek::STR("If-None-Match"), nullptr, &HttpRequest::ifNoneMatch},
    {orvek::STR("If-Modified-Since"), nullptr, &HttpRequest::ifModifiedSince},
    {orvek::STR("Accept-Encoding"), nullptr, &HttpRequest::acceptEncoding},
    {orvek::STR("Referer"), nullptr, &HttpRequest::referer},
    {orvek::STR("User-Agent"), nullptr, &HttpRequest::userAgent},
};

// NAME ":" OWS VALUE OWS. No folding, no space before the colon, no control
// byte but HT in a value.
orvek::int32 parseHeaderLine(orvek::string line, orvek::string* name, orvek::string* value) {
    size_t colon = find(line, ':', 0);
    if (colon == line.length) return 400;
    *name = orvek::string{line.str, colon};
    if (!isToken(*name)) return 400;
    *value = trimSpaces(orvek::string{line.str + colon + 1, line.length - colon - 1});
    for (size_t i = 0; i < value->length; i++) {
        unsigned char c = (unsigned char)value->str[i];
        if ((c < 0x20 && c != '\t') || c == 0x7F) return 400;
    }
    return 0;
}

orvek::int32 parseHeaders(orvek::string section, HeaderState* state) {
    for (size_t p = 0; p < section.length;) {
        size_t lf = find(section, '\n', p);
        size_t end = lf;
        if (end > p && section.str[end - 1] == '\r') end--;
        orvek::string line = {section.str + p, end - p};
        p = lf + 1;
        if (line.length == 0) break;
        orvek::string name, value;
        orvek::int32 status = parseHeaderLine(line, &name, &value);
        if (status) return status;
        for (const HeaderRule& rule : HEADER_RULES) {
            if (!orvek::strEqualIgnoreCase(name, rule.name)) continue;
            if (rule.field && !(state->request->*rule.field).str) state->request->*rule.field = value;
            if (rule.take && (status = rule.take(state, value)) != 0) return status;
            break;
        }
    }
    return 0;
}

}  // namespace

HttpRequest httpParseRequest(orvek::string input, orvek::byte* pathBuffer, size_t pathCapacity) {
    HttpRequest request = {};
    Framing framing = frameRequest(input);
    request.line = framing.line;
    if (framing.status) return refused(request, framing.status);
    if (!framing.complete) return request;
    request.length = framing.headersEnd;

    orvek::string method;
    orvek::int32 status = parseRequestLine(framing.line, &request, &method);
    if (status) return refused(request, status);

    HeaderState headers = {&request, 0, false, false, false};
    orvek::string section = {input.str + framing.headersStart, framing.headersEnd - framing.headersStart};
    status = parseHeaders(section, &headers);
    if (status) return refused(request, status);
    request.keepAlive = request.minorVersion == 1 ? !headers.closeAsked : headers.keepAliveAsked && !headers.closeAsked;

    // From here on the framing is intact, unless a body follows: it is not
    // read, so the next request cannot be found after it.
    if (orvek::strEql(method, orvek::STR("GET"))) {
        request.method = HttpMethod_Get;
    } else if (orvek::strEql(method, orvek::STR("HEAD"))) {
        request.method = HttpMethod_Head;
    } else {
        request.method = HttpMethod_Other;
        return refused(request, isKnownMethod(method) ? 405 : 501, !headers.body);
    }
    if (headers.body) return refused(request, 413);
    if (request.minorVersion == 1 ? headers.hosts != 1 : headers.hosts > 1) return refused(request, 400);

    orvek::string rawPath = pathOfTarget(request.target);
    if (!rawPath.str) return refused(request, 400);
    request.rawPath = rawPath;
    status = normalisePath(rawPath, pathBuffer, pathCapacity, &request.path, &request.directory);
    if (status) return refused(request, status, status == 403);

    request.complete = true;
    return request;
}

// ---------------------------------------------------------------------------

namespace {

// Digits only, at least one; saturates at UINT64_MAX rather than wrapping.
bool parseRangeNumber(orvek::string s, orvek::uint64* out) {
    if (s.length == 0) return false;
    orvek::uint64 value = 0;
    for (size_t i = 0; i < s.length; i++) {
        if (!isDigit(s.str[i])) return false;
        orvek::uint64 digit = (orvek::uint64)(s.str[i] - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    *out = value;
    return true;
}

}  // namespace

namespace {

// One range of a set, resolved against `size`: 1 satisfiable (in *part),
// 0 unsatisfiable, -1 malformed.
int resolveOne(orvek::string piece, orvek::uint64 size, HttpRange* part) {
    piece = trimSpaces(piece);
    size_t dash = find(piece, '-', 0);
    if (dash == piece.length) return -1;
    orvek::string firstText = trimSpaces(orvek::string{piece.str, dash});
    orvek::string lastText = trimSpaces(orvek::strChopStart(piece, dash + 1));
    orvek::uint64 first = 0, last = 0;
    if (firstText.length == 0) {
        orvek::uint64 suffix = 0;
        if (!parseRangeNumber(lastText, &suffix)) return -1;
        if (suffix == 0 || size == 0) return 0;
        *part = HttpRange{HttpRange_Part, suffix >= size ? 0 : size - suffix, size - 1};
        return 1;
    }
    if (!parseRangeNumber(firstText, &first)) return -1;
    if (lastText.length == 0) {
        last = UINT64_MAX;
    } else if (!parseRangeNumber(lastText, &last) || last < first) {
        return -1;
    }
    if (first >= size) return 0;
    *part = HttpRange{HttpRange_Part, first, last >= size ? size - 1 : last};
    return 1;
}

// Adds [part] to the ascending, disjoint set `set` of `*count`, merging what
// overlaps or touches it. False when the set would exceed `capacity`.
bool addRange(HttpRange* set, size_t* count, size_t capacity, HttpRange part) {
    size_t i = 0;
    while (i < *count && set[i].last != UINT64_MAX && set[i].last + 1 < part.first) i++;
    size_t j = i;  // [i, j) merge with part
    while (j < *count && (part.last == UINT64_MAX || set[j].first <= part.last + 1)) {
        if (set[j].first < part.first) part.first = set[j].first;
        if (set[j].last > part.last) part.last = set[j].last;
        j++;
    }
    if (i == j && *count == capacity) return false;
    size_t after = *count - j;
    memmove(set + i + 1, set + j, after * sizeof *set);
    set[i] = part;
    *count = i + 1 + after;
    return true;
}

}  // namespace

HttpRanges httpResolveRanges(orvek::string value, orvek::uint64 size) {
    HttpRanges result = {};
    HttpRanges whole = {};
    whole.kind = HttpRange_Whole;
    value = trimSpaces(value);
    if (value.length < 6 || !orvek::strEqualIgnoreCase(orvek::string{value.str, 6}, orvek::STR("bytes="))) return whole;
    orvek::string set = orvek::strChopStart(value, 6);
    HttpRange work[4 * HTTP_MAX_RANGES];
    size_t count = 0;
    bool any = false;
    for (size_t start = 0; start <= set.length;) {
        size_t comma = find(set, ',', start);
        orvek::string piece = trimSpaces(orvek::string{set.str + start, comma - start});
        start = comma + 1;
        if (piece.length == 0) continue;  // empty list elements are allowed
        any = true;
        HttpRange part;
        int got = resolveOne(piece, size, &part);
        if (got < 0) return whole;
        if (got > 0 && !addRange(work, &count, sizeof work / sizeof *work, part)) return whole;
    }
    if (!any) return whole;
    if (count == 0) {
        result.kind = HttpRange_Unsatisfiable;
        return result;
    }
    if (count > HTTP_MAX_RANGES) return whole;
    result.kind = HttpRange_Part;
    result.count = count;
    memcpy(result.parts, work, count * sizeof *work);
    return result;
}

HttpRange httpResolveRange(orvek::string value, orvek::uint64 size) {
    HttpRanges r = httpResolveRanges(value, size);
    if (r.kind == HttpRange_Part && r.count == 1) return r.parts[0];
    if (r.kind == HttpRange_Unsatisfiable) return HttpRange{HttpRange_Unsatisfiable, 0, 0};
    return HttpRange{HttpRange_Whole, 0, size ? size - 1 : 0};
}

orvek::string httpReason(orvek::int32 status) {
    switch (status) {
        case 200: return orvek::STR("OK");
        case 206: return orvek::STR("Partial Content");
        case 301: return orvek::STR("Moved Permanently");
        case 304: return orvek::STR("Not Modified");
        case 400: return orvek::STR("Bad Request");
        case 403: return orvek::STR("Forbidden");
        case 404: return orvek::STR("Not Found");
        case 405: return orvek::STR("Method Not Allowed");
        case 408: return orvek::STR("Request Timeout");
        case 413: return orvek::STR("Content Too Large");
        case 414: return orvek::STR("URI Too Long");
        case 416: return orvek::STR("Range Not Satisfiable");
        case 431: return orvek::STR("Request Header Fields Too Large");
        case 500: return orvek::STR("Internal Server Error");
        case 501: return orvek::STR("Not Implemented");
        case 503: return orvek::STR("Service Unavailable");
        case 505: return orvek::STR("HTTP Version Not Supported");
        default: return orvek::STR("Unknown");
    }
}

orvek::string httpDecimal(char (&buffer)[HTTP_DECIMAL_MAX], orvek::uint64 value, size_t width) {
    size_t n = 0;
    do {
        buffer[HTTP_DECIMAL_MAX - ++n] = (char)('0' + value % 10);
        value /= 10;
    } while (value || (n < width && n < HTTP_DECIMAL_MAX));
    return orvek::string{buffer + HTTP_DECIMAL_MAX - n, n};
}

size_t httpWriteDate(orvek::byte* out, orvek::UnixTimestamp time) {
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    orvek::Timestamp c = orvek::timestampFromUnixTime(&time);
    int year = c.tm_year + 1900;
    if (year < 1000 || year > 9999 || c.tm_wday < 0 || c.tm_wday > 6 || c.tm_mon < 0 || c.tm_mon > 11) return 0;
    auto two = [&](size_t at, int value) {
        out[at] = (char)('0' + value / 10);
        out[at + 1] = (char)('0' + value % 10);
    };
    memcpy(out, days + 3 * c.tm_wday, 3);
    memcpy(out + 3, ", ", 2);
    two(5, c.tm_mday);
    out[7] = ' ';
    memcpy(out + 8, months + 3 * c.tm_mon, 3);
    out[11] = ' ';
    two(12, year / 100);
    two(14, year % 100);
    out[16] = ' ';
    two(17, c.tm_hour);
    out[19] = ':';
    two(20, c.tm_min);
    out[22] = ':';
    two(23, c.tm_sec);
    memcpy(out + 25, " GMT", 4);
    return HTTP_DATE_LENGTH;
}

orvek::string httpDate(orvek::Arena* arena, orvek::UnixTimestamp time) {
    orvek::byte text[HTTP_DATE_LENGTH];
    size_t length = httpWriteDate(text, time);
    orvek::byte* out = length ? (orvek::byte*)orvek::pushSize(arena, length + 1) : nullptr;
    if (!out) return orvek::string{nullptr, 0};
    memcpy(out, text, length);
    out[length] = 0;
    return orvek::string{out, length};
}

size_t httpDirectoryLocation(orvek::byte* out, size_t capacity, orvek::string path) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    auto put = [&](char c) {
        if (n < capacity) out[n] = c;
        n++;
    };
    put('/');
    for (size_t i = 0; i < path.length; i++) {
        unsigned char c = (unsigned char)path.str[i];
        bool plain = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' ||
                     c == '_' || c == '~' || c == '/';
        if (plain) {
            put((char)c);
        } else {
            put('%');
            put(hex[c >> 4]);
            put(hex[c & 15]);
        }
    }
    if (path.length) put('/');
    return n <= capacity ? n : 0;
}

namespace {

// Appends to a fixed buffer; once something does not fit, nothing more is
// written and `failed` stays set.
struct HeadWriter {
    orvek::byte* at;
    orvek::byte* end;
    bool failed;
};

void put(HeadWriter* w, orvek::string s) {
    if (s.length == 0) return;
    if (w->failed || (size_t)(w->end - w->at) < s.length) {
        w->failed = true;
        return;
    }
    memcpy(w->at, s.str, s.length);
    w->at += s.length;
}

void putNumber(HeadWriter* w, orvek::uint64 value) {
    char digits[HTTP_DECIMAL_MAX];
    put(w, httpDecimal(digits, value, 0));
}

void putHeader(HeadWriter* w, orvek::string name, orvek::string value) {
    put(w, name);
    put(w, orvek::STR(": "));
    put(w, value);
    put(w, orvek::STR("\r\n"));
}

}  // namespace

size_t httpWriteResponseHead(orvek::byte* out, size_t capacity, const HttpResponseHead* head) {
    HeadWriter w = {out, out + capacity, false};
    put(&w, orvek::STR("HTTP/1.1 "));
    putNumber(&w, (orvek::uint64)head->status);
    put(&w, orvek::STR(" "));
    put(&w, httpReason(head->status));
    put(&w, orvek::STR("\r\nServer: orveklib-http\r\n"));
    if (head->date.length) putHeader(&w, orvek::STR("Date"), head->date);
    if (head->contentType.length) putHeader(&w, orvek::STR("Content-Type"), head->contentType);
    if (head->status != 304) {  // a 304 has no body, and says nothing of one
        put(&w, orvek::STR("Content-Length: "));
        putNumber(&w, head->contentLength);
        put(&w, orvek::STR("\r\n"));
    }
    if (head->lastModified.length) putHeader(&w, orvek::STR("Last-Modified"), head->lastModified);
    if (head->etag.length) putHeader(&w, orvek::STR("ETag"), head->etag);
    if (head->contentEncoding.length) putHeader(&w, orvek::STR("Content-Encoding"), head->contentEncoding);
    if (head->varyEncoding) put(&w, orvek::STR("Vary: Accept-Encoding\r\n"));
    if (head->status == 206 && head->multipart) {
        // Each part says its own range.
    } else if (head->status == 206) {
        put(&w, orvek::STR("Content-Range: bytes "));
        putNumber(&w, head->rangeFirst);
        put(&w, orvek::STR("-"));
        putNumber(&w, head->rangeLast);
        put(&w, orvek::STR("/"));
        putNumber(&w, head->totalSize);
        put(&w, orvek::STR("\r\n"));
    } else if (head->status == 416) {
        put(&w, orvek::STR("Content-Range: bytes */"));
        putNumber(&w, head->totalSize);
        put(&w, orvek::STR("\r\n"));
    }
    if (head->status == 405) put(&w, orvek::STR("Allow: GET, HEAD\r\n"));
    if (head->location.length) putHeader(&w, orvek::STR("Location"), head->location);
    if (head->acceptRanges) put(&w, orvek::STR("Accept-Ranges: bytes\r\n"));
    if (!head->keepAlive) {
        put(&w, orvek::STR("Connection: close\r\n"));
    } else if (head->http10) {
        put(&w, orvek::STR("Connection: keep-alive\r\n"));
    }
    put(&w, head->extraHeaders);
    put(&w, orvek::STR("\r\n"));
    return w.failed ? 0 : (size_t)(w.at - out);
}

orvek::string httpMultipartType(orvek::Arena* arena, orvek::string boundary) {
    return orvek::strPrintf(arena, "multipart/byteranges; boundary=%S", boundary);
}

size_t httpWriteMultipartHead(orvek::byte* out, size_t capacity, orvek::string boundary, orvek::string type,
                              const HttpRange* part, orvek::uint64 totalSize, bool closing) {
    orvek::byte measured[1024];  // a part head of any type a table holds fits
    if (!out) {
        out = measured;
        capacity = sizeof measured;
    }
    HeadWriter w = {out, out + capacity, false};
    put(&w, orvek::STR("\r\n--"));
    put(&w, boundary);
    if (closing) {
        put(&w, orvek::STR("--\r\n"));
    } else {
        put(&w, orvek::STR("\r\nContent-Type: "));
        put(&w, type);
        put(&w, orvek::STR("\r\nContent-Range: bytes "));
        putNumber(&w, part->first);
        put(&w, orvek::STR("-"));
        putNumber(&w, part->last);
        put(&w, orvek::STR("/"));
        putNumber(&w, totalSize);
        put(&w, orvek::STR("\r\n\r\n"));
    }
    return w.failed ? 0 : (size_t)(w.at - out);
}

orvek::uint64 httpMultipartLength(const HttpRanges* ranges, orvek::string boundary, orvek::string type,
                                  orvek::uint64 totalSize) {
    orvek::uint64 length = httpWriteMultipartHead(nullptr, 0, boundary, type, nullptr, 0, true);
    for (size_t i = 0; i < ranges->count; i++) {
        const HttpRange* part = &ranges->parts[i];
        length += httpWriteMultipartHead(nullptr, 0, boundary, type, part, totalSize, false);
        length += part->last - part->first + 1;
    }
    return length;
}
