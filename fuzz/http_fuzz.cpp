// Fuzzing of the file server's request parser (examples/http/protocol.cpp):
// the input is the bytes a client has sent so far, parsed as the server does,
// with a path buffer as large as the input (the least the parser is promised).
// Both the input and the path buffer end just before a PROT_NONE page, so a
// read or write of even one byte past either faults.
//
// Checked for every input:
// - an incomplete result says nothing (status 0, length 0); a complete one
//   takes at most the input and a refusal never keeps the connection;
// - a request that took `length` bytes parses the same from exactly those
//   bytes, and without its last byte is incomplete (or refused by a limit):
//   nothing after a request, or missing from it, changes how it reads;
// - a servable request is GET or HEAD of version 1.0 or 1.1, its raw path a
//   piece of the input starting with '/' (or "/" for "http://host"), and its path what a plain model
//   makes of that raw path: percent escapes decoded, split at every '/',
//   empty and "." segments dropped, ".." taking back one segment;
// - its path's redirect Location starts with exactly one '/', holds only
//   unreserved bytes, '/' and escapes, decodes to "/" + path + "/", and is
//   refused by a buffer one byte short;
// - its Range value resolves inside a file of a size taken from the input;
// - wherever Debian's http_parser (an independent parser) accepts it too,
//   both read the same method, target, version (a later 1.x as 1.1),
//   keep-alive, request length and values of the headers acted on (see the
//   README for where the two deliberately differ).
#include <http_parser.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "http/protocol.h"
#include "orveklib/core.h"

namespace {

// A region of `bytes` followed by an unmapped page; `place` puts data so that
// it ends at the page.
struct Guarded {
    char* space;
    size_t bytes;

    explicit Guarded(size_t n) : bytes(n) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        space = (char*)mmap(nullptr, n + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (space == MAP_FAILED || mprotect(space + n, page, PROT_NONE) != 0) abort();
    }
    char* end(size_t n) const {
        FUZZ_CHECK(n <= bytes);
        return space + bytes - n;
    }
    char* place(const std::string& data) const {
        char* at = end(data.size());
        memcpy(at, data.data(), data.size());
        return at;
    }
};

const size_t SPACE = 1u << 16;

Guarded& inputSpace() {
    static Guarded g(SPACE);
    return g;
}
Guarded& pathSpace() {
    static Guarded g(SPACE);
    return g;
}
Guarded& locationSpace() {
    static Guarded g(4 * SPACE);
    return g;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The model of path normalisation; false for a bad escape, a NUL or a climb above the root.
bool modelPath(const std::string& raw, std::string* path, bool* directory) {
    std::string decoded;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) return false;
            c = (char)(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
            i += 2;
        }
        if (c == 0) return false;
        decoded += c;
    }
    std::vector<std::string> segments;
    bool lastIsDirectory = true;
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t slash = decoded.find('/', start);
        if (slash == std::string::npos) slash = decoded.size();
        std::string segment = decoded.substr(start, slash - start);
        if (segment.empty() || segment == ".") {
            lastIsDirectory = true;
        } else if (segment == "..") {
            if (segments.empty()) return false;
            segments.pop_back();
            lastIsDirectory = true;
        } else {
            segments.push_back(segment);
            lastIsDirectory = false;
        }
        start = slash + 1;
    }
    path->clear();
    for (size_t i = 0; i < segments.size(); i++) *path += (i ? "/" : "") + segments[i];
    *directory = lastIsDirectory;
    return true;
}

bool unreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void checkLocation(const std::string& path) {
    string p = {pathSpace().place(path), path.size()};
    size_t most = 3 * path.size() + 2;
    byte* out = locationSpace().end(most);
    size_t n = httpDirectoryLocation(out, most, p);
    FUZZ_CHECK(n > 0 && n <= most);
    std::string location(out, n);
    FUZZ_CHECK(location[0] == '/');
    FUZZ_CHECK(n == 1 || (location[1] != '/' && location[1] != '\\'));
    std::string decoded;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)location[i];
        if (c == '%') {
            FUZZ_CHECK(i + 2 < n && hexValue(location[i + 1]) >= 0 && hexValue(location[i + 2]) >= 0);
            decoded += (char)(hexValue(location[i + 1]) * 16 + hexValue(location[i + 2]));
            i += 2;
        } else {
            FUZZ_CHECK(unreserved(c) || c == '/');
            decoded += (char)c;
        }
    }
    FUZZ_CHECK(decoded == (path.empty() ? "/" : "/" + path + "/"));
    FUZZ_CHECK(httpDirectoryLocation(locationSpace().end(n - 1), n - 1, p) == 0);
}

struct Result {
    HttpRequest request;
    std::string path;
};

Result parse(const std::string& input) {
    string in = {inputSpace().place(input), input.size()};
    byte* pathBuffer = pathSpace().end(input.size());
    Result r;
    r.request = httpParseRequest(in, pathBuffer, input.size());
    const HttpRequest& q = r.request;
    if (q.complete && q.status == 0) {
        FUZZ_CHECK(q.path.length == 0 ||
                   (q.path.str >= pathBuffer && q.path.str + q.path.length <= pathBuffer + input.size()));
        r.path = text(q.path);
        // An absolute-form target with no path ("http://host") reads as "/".
        bool inInput = q.rawPath.str >= in.str && q.rawPath.str + q.rawPath.length <= in.str + in.length;
        FUZZ_CHECK(inInput || text(q.rawPath) == "/");
    }
    return r;
}

// What http_parser makes of the input: the first request it completes.
struct Independent {
    bool accepted = false;  // a whole request without error
    size_t length = 0;
    http_method method = HTTP_DELETE;
    int major = 0, minor = 0;
    bool keepAlive = false;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool inValue = false;
};

int onUrl(http_parser* p, const char* at, size_t n) {
    ((Independent*)p->data)->url.append(at, n);
    return 0;
}
int onField(http_parser* p, const char* at, size_t n) {
    Independent* r = (Independent*)p->data;
    if (r->headers.empty() || r->inValue) r->headers.emplace_back();
    r->inValue = false;
    r->headers.back().first.append(at, n);
    return 0;
}
int onValue(http_parser* p, const char* at, size_t n) {
    Independent* r = (Independent*)p->data;
    r->inValue = true;
    r->headers.back().second.append(at, n);
    return 0;
}
int onComplete(http_parser* p) {
    Independent* r = (Independent*)p->data;
    r->accepted = true;
    r->method = (http_method)p->method;
    r->major = p->http_major;
    r->minor = p->http_minor;
    r->keepAlive = http_should_keep_alive(p) != 0;
    http_parser_pause(p, 1);  // the first request only
    return 0;
}

Independent independent(const std::string& input) {
    Independent r;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &r;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = onUrl;
    settings.on_header_field = onField;
    settings.on_header_value = onValue;
    settings.on_message_complete = onComplete;
    r.length = http_parser_execute(&parser, &settings, input.data(), input.size());
    enum http_errno e = HTTP_PARSER_ERRNO(&parser);
    if (e != HPE_OK && e != HPE_PAUSED) r.accepted = false;
    return r;
}

std::string lowered(std::string s) {
    for (char& c : s) c = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

std::string trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) b--;
    return s.substr(a, b - a);
}

// The two parsers agree on a request both accept.
void compareWithIndependent(const std::string& input, const HttpRequest& q) {
    Independent r = independent(input);
    if (!r.accepted) return;
    FUZZ_CHECK(r.method == (q.method == HttpMethod_Head ? HTTP_HEAD : HTTP_GET));
    FUZZ_CHECK(r.url == text(q.target));
    FUZZ_CHECK(r.major == 1 && (r.minor == 0 ? 0 : 1) == q.minorVersion);
    // Keep-alive is compared where Connection, if sent, is one line of one
    // plain token: http_parser reads token lists its own way (see the README).
    int connections = 0;
    bool plain = true;
    for (const auto& h : r.headers) {
        if (lowered(h.first) != "connection") continue;
        connections++;
        std::string v = lowered(trimmed(h.second));
        plain = plain && h.second == trimmed(h.second) && (v == "close" || v == "keep-alive");
    }
    if (connections <= 1 && plain) FUZZ_CHECK(r.keepAlive == q.keepAlive);
    FUZZ_CHECK(r.length == q.length);
    const std::pair<const char*, string> kept[] = {
        {"range", q.range},
        {"if-range", q.ifRange},
        {"if-none-match", q.ifNoneMatch},
        {"if-modified-since", q.ifModifiedSince},
        {"accept-encoding", q.acceptEncoding},
        {"referer", q.referer},
        {"user-agent", q.userAgent},
    };
    for (const auto& k : kept) {
        const std::string* first = nullptr;
        for (const auto& h : r.headers) {
            if (lowered(h.first) == k.first) {
                first = &h.second;
                break;
            }
        }
        FUZZ_CHECK((first != nullptr) == (k.second.str != nullptr));
        if (first) FUZZ_CHECK(trimmed(*first) == text(k.second));
    }
}

bool same(const Result& a, const Result& b) {
    const HttpRequest &x = a.request, &y = b.request;
    return x.complete == y.complete && x.status == y.status && x.length == y.length && x.method == y.method &&
           x.minorVersion == y.minorVersion && x.keepAlive == y.keepAlive && x.directory == y.directory &&
           a.path == b.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > SPACE) return 0;
    std::string input((const char*)data, size);
    Result r = parse(input);
    const HttpRequest& q = r.request;
    if (!q.complete) {
        FUZZ_CHECK(q.status == 0 && q.length == 0);
        return 0;
    }
    FUZZ_CHECK(q.length <= size);
    static const int32 statuses[] = {0, 400, 403, 405, 413, 414, 431, 501, 505};
    bool known = false;
    for (int32 s : statuses) known = known || s == q.status;
    FUZZ_CHECK(known);
    // Only a refusal that leaves the framing intact may keep the connection.
    if (q.status != 0 && q.keepAlive) FUZZ_CHECK(q.status == 403 || q.status == 405 || q.status == 501);

    if (q.length > 0) {
        FUZZ_CHECK(same(parse(input.substr(0, q.length)), r));
        Result cut = parse(input.substr(0, q.length - 1));
        FUZZ_CHECK(!cut.request.complete || cut.request.status == 414 || cut.request.status == 431);
        r = parse(input);  // the spaces were reused: parse again for the checks below
    }
    if (q.status != 0) return 0;

    FUZZ_CHECK(q.method == HttpMethod_Get || q.method == HttpMethod_Head);
    FUZZ_CHECK(q.minorVersion == 0 || q.minorVersion == 1);
    compareWithIndependent(input, q);
    std::string raw = text(q.rawPath);
    FUZZ_CHECK(!raw.empty() && raw[0] == '/');
    std::string modelled;
    bool directory = false;
    FUZZ_CHECK(modelPath(raw, &modelled, &directory));
    FUZZ_CHECK(modelled == r.path);
    FUZZ_CHECK(directory == q.directory);
    checkLocation(r.path);

    uint64 fileSize = size * 37u % 1000u;
    HttpRange range = httpResolveRange(q.range, fileSize);
    if (range.kind == HttpRange_Part) FUZZ_CHECK(range.first <= range.last && range.last < fileSize);
    return 0;
}
