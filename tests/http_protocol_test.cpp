// The file server's HTTP rules, straight from tables: what a request parses to
// (or which status refuses it), which bytes a Range asks for, dates and
// response heads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/protocol.h"
#include "orveklib/core.h"
#include "support.h"

namespace {

// `path` is an owned copy, so it stays valid after a later parse reuses the shared buffer. The
// text views inside `request` have no such protection.
struct Parsed {
    HttpRequest request;
    std::string path;
};

// Header values and other views in the returned request may point into `input` or into the buffer.
// Read them while the input is still alive and before the next call; `path`, the flags and the
// numbers can be kept.
Parsed parse(const std::string& input) {
    // Static so that whatever the request refers to in here outlives the return. All calls share
    // it, so two parsed requests cannot both rely on its bytes.
    static char buffer[65536];
    Parsed p;
    p.request = httpParseRequest(view(input), buffer, sizeof buffer);
    p.path = str(p.request.path);
    return p;
}

// `headers` must bring its own line ends, because what is added after it is just the empty line
// that closes the section. The default carries a Host since HTTP/1.1 is refused with 400 without
// one, which `get("/", "")` shows.
std::string get(const std::string& target, const std::string& headers = "Host: x\r\n") {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

// `count` empty lines, LF and CR LF in turn.
std::string emptyLines(int count) {
    std::string lines;
    // Even turns add LF and odd turns CR LF, so a count of 3 gives LF, CR LF, LF. The tests use
    // 64, which the parser still skips, and 65, which it refuses with 400.
    for (int i = 0; i < count; i++) lines += i % 2 ? "\r\n" : "\n";
    return lines;
}

// Requests that must parse with status 0, with the fields derived from them. Nothing here touches
// a file system: the paths are judged as text alone.
TEST(HttpParse, ServableRequests) {
    struct Case {
        std::string input;
        HttpMethod method;
        // Decoded and normalised, relative to the root with no slash at either end. For
        // "/a/./b/../c" the dot segment goes and ".." takes "b" with it, leaving "a/c"; the root
        // itself is the empty string.
        std::string path;
        std::string rawPath;
        // Keeps what normalising loses: "/a/b" and "/a/b/" both give the path "a/b", and this flag
        // tells them apart. It is also set for the root and for a target ending in "..", as
        // "/a/b/.." names the directory "a".
        bool directory;
        // HTTP/1.1 stays open unless Connection lists "close"; HTTP/1.0 closes unless it lists
        // "keep-alive". The option is found in any letter case and among others, as in "Upgrade,
        // CLOSE".
        bool keepAlive;
    };
    const Case cases[] = {
        {get("/"), HttpMethod_Get, "", "/", true, true},
        {get("/index.html"), HttpMethod_Get, "index.html", "/index.html", false, true},
        {"HEAD /a/b.css HTTP/1.1\r\nHost: x\r\n\r\n", HttpMethod_Head, "a/b.css", "/a/b.css", false, true},
        {get("/a/b/"), HttpMethod_Get, "a/b", "/a/b/", true, true},
        {get("/a/./b/../c"), HttpMethod_Get, "a/c", "/a/./b/../c", false, true},
        {get("/a/b/.."), HttpMethod_Get, "a", "/a/b/..", true, true},
        {get("//a///b"), HttpMethod_Get, "a/b", "//a///b", false, true},
        {get("/a%20b%2Fc"), HttpMethod_Get, "a b/c", "/a%20b%2Fc", false, true},
        {get("/x?y=../../z#f"), HttpMethod_Get, "x", "/x", false, true},
        {get("/x#f?g"), HttpMethod_Get, "x", "/x", false, true},
        {get("/%7euser/%41"), HttpMethod_Get, "~user/A", "/%7euser/%41", false, true},
        {get("http://example.org/a/b?q"), HttpMethod_Get, "a/b", "/a/b", false, true},
        {get("HTTP://example.org:8080"), HttpMethod_Get, "", "/", true, true},
        {get("/", "Host: x\r\nConnection: close\r\n"), HttpMethod_Get, "", "/", true, false},
        {get("/", "Host: x\r\nconnection: Upgrade, CLOSE\r\n"), HttpMethod_Get, "", "/", true, false},
        {"GET / HTTP/1.0\r\n\r\n", HttpMethod_Get, "", "/", true, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", HttpMethod_Get, "", "/", true, true},
        {"GET /a HTTP/1.1\nHost: x\n\n", HttpMethod_Get, "a", "/a", false, true},
        {"\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", HttpMethod_Get, "a", "/a", false, true},
        {get("/", "Host: x\r\nContent-Length: 0\r\nX-Y:\t v \t\r\n"), HttpMethod_Get, "", "/", true, true},
        {get("/", "Host: x\r\nContent-Length: 00\r\n"), HttpMethod_Get, "", "/", true, true},
        {emptyLines(64) + get("/a"), HttpMethod_Get, "a", "/a", false, true},
        // A later 1.x minor is taken as 1.1, the highest this server speaks.
        {"GET /a HTTP/1.2\r\nHost: x\r\n\r\n", HttpMethod_Get, "a", "/a", false, true},
        {"GET /a HTTP/1.9\r\nHost: x\r\nConnection: close\r\n\r\n", HttpMethod_Get, "a", "/a", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Parsed p = parse(c.input);
        EXPECT_TRUE(p.request.complete);
        EXPECT_EQ(p.request.status, 0);
        // The length covers the whole input, skipped empty lines included. A caller steps to the
        // next request by this number, so leaving those lines out would make it reread the tail of
        // this one.
        EXPECT_EQ(p.request.length, c.input.size());
        EXPECT_EQ(p.request.method, c.method);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(str(p.request.rawPath), c.rawPath);
        EXPECT_EQ(p.request.directory, c.directory);
        EXPECT_EQ(p.request.keepAlive, c.keepAlive);
        // Expects 0 for HTTP/1.0 and 1 for the rest, so the 1.2 and 1.9 rows must also report 1.
        // The search covers the whole input, so a new row must not mention "HTTP/1.0" in a header.
        EXPECT_EQ(p.request.minorVersion, c.input.find("HTTP/1.0") == std::string::npos ? 1 : 0);
    }
}

// A target that makes "GET target HTTP/1.1" `total` bytes long.
std::string targetOfLineLength(size_t total) {
    std::string target = "/";
    // The other 14 bytes are "GET " (4), the leading "/" (1) and " HTTP/1.1" (9); the line end is
    // not counted. For a total of 20, six letters are added and 4 + 7 + 9 = 20. A total below 14
    // would wrap around to a huge count.
    target.append(total - 14, 'a');
    return target;
}

// "Host: x" and one more header line, so that the header section with its
// empty line takes `total` bytes.
std::string hostAndLongHeader(size_t total) {
    std::string lines = "Host: x\r\nA: ";
    // The 4 bytes held back are the CR LF ending this header and the CR LF of the empty line that
    // `get` adds. For a total of 100 the start takes 12, so 84 letters follow: 12 + 84 + 4 = 100.
    // The total must be at least 16.
    lines.append(total - lines.size() - 4, 'v');
    lines += "\r\n";
    return lines;
}

// Pairs bad requests with the status that refuses them. Some rows break several rules and so pin
// which answer wins: a POST with a body gets 405, not 413, and "PRI * HTTP/2.0" gets 505, not 501.
TEST(HttpParse, RefusedRequests) {
    struct Case {
        std::string input;
        // 0 marks a request that is accepted, used by the rows that sit exactly on a limit.
        int32 status;
        bool keeps = false;  // the framing is intact: the connection may carry the next request
    };
    // Escapes are decoded before the climb is judged, so "%2e%2e" and "..%2f" count as "..". An
    // intact refusal still follows the usual connection rules: the 403 with "Connection: close"
    // and the 405 for HTTP/1.0 do not keep the connection.
    const Case cases[] = {
        // Paths that climb out of the root, however they are spelled.
        {get("/../etc/passwd"), 403, true},
        {get("/a/../../etc/passwd"), 403, true},
        {get("/%2e%2e/etc/passwd"), 403, true},
        {get("/%2E%2e%2fetc%2fpasswd"), 403, true},
        {get("/..%2f..%2fetc"), 403, true},
        {get("http://h/../../etc/passwd"), 403, true},
        {get("/../x", "Host: x\r\nConnection: close\r\n"), 403, false},
        // Malformed line, target or escape.
        {"GET /\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", 400},
        {"GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/1\r\nHost: x\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {get("etc/passwd"), 400},
        {get("*"), 400},
        {get("http:///etc/passwd"), 400},
        {get("/a\x01"), 400},
        {get("/a\x80"), 400},
        {get("/a%2"), 400},
        {get("/a%zz"), 400},
        {get("/a%00b"), 400},
        // Malformed headers.
        {get("/", "Host: x\r\nNo colon here\r\n"), 400},
        {get("/", "Host: x\r\nName : v\r\n"), 400},
        {get("/", "Host: x\r\n folded\r\n"), 400},
        {get("/", "Host: x\r\nA: b\rc\r\n"), 400},
        {get("/", "Host: x\r\nA: b\x7f\r\n"), 400},
        {get("/", "Host: x\r\n: v\r\n"), 400},
        {get("/", ""), 400},
        {get("/", "Host: x\r\nHost: y\r\n"), 400},
        {get("/", "Host: x\r\nContent-Length: 1x\r\n"), 400},
        // Bodies and encodings that a GET of a file has no use for.
        {get("/", "Host: x\r\nContent-Length: 5\r\n"), 413},
        {get("/", "Host: x\r\nTransfer-Encoding: chunked\r\n"), 501},
        // Methods and versions.
        {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", 405, true},
        {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405, true},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 405, true},
        {"POST / HTTP/1.0\r\n\r\n", 405, false},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405},  // the body is not skipped
        {"BREW / HTTP/1.1\r\nHost: x\r\n\r\n", 501, true},
        {"get / HTTP/1.1\r\nHost: x\r\n\r\n", 501, true},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"GET / HTTP/0.9\r\n\r\n", 505},
        // Limits: the longest line and header section pass, one byte more does not.
        {get(targetOfLineLength(HTTP_MAX_REQUEST_LINE)), 0},
        {get(targetOfLineLength(HTTP_MAX_REQUEST_LINE + 1)), 414},
        {get("/", hostAndLongHeader(HTTP_MAX_HEADER_BYTES)), 0},
        {get("/", hostAndLongHeader(HTTP_MAX_HEADER_BYTES + 1)), 431},
        {emptyLines(65) + get("/a"), 400},
    };
    for (const Case& c : cases) {
        // Shortened because the limit rows carry very long lines that would swamp a failure
        // message.
        SCOPED_TRACE(c.input.substr(0, 80));
        Parsed p = parse(c.input);
        // A refusal counts as complete too: the verdict is final and no further bytes are awaited.
        EXPECT_TRUE(p.request.complete);
        EXPECT_EQ(p.request.status, c.status);
        // The accepted rows leave `keeps` at its default of false although their requests do keep
        // the connection, so comparing them would fail.
        if (c.status != 0) {
            EXPECT_EQ(p.request.keepAlive, c.keeps);
        }
    }
}

// A request that has not fully arrived waits for more, unless what has
// arrived already breaks a limit.
TEST(HttpParse, IncompleteInput) {
    struct Case {
        std::string input;
        // False with status 0 means wait for more input. True comes with a refusal in this table,
        // since none of the inputs holds a whole request.
        bool complete;
        int32 status;
    };
    // A lone CR at the end may be the first half of the empty line, so it still waits. The last
    // two rows have no line end at all, yet are refused at once; otherwise a peer could make the
    // server buffer without bound.
    const Case cases[] = {
        {"", false, 0},
        {"GET / HT", false, 0},
        {"GET / HTTP/1.1\r\n", false, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n", false, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", false, 0},
        {"\r\n\r\n", false, 0},
        {"GET /" + std::string(HTTP_MAX_REQUEST_LINE, 'a'), true, 414},
        {"GET / HTTP/1.1\r\nA: " + std::string(HTTP_MAX_HEADER_BYTES, 'v'), true, 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        Parsed p = parse(c.input);
        EXPECT_EQ(p.request.complete, c.complete);
        EXPECT_EQ(p.request.status, c.status);
    }
}

// Pipelined requests: each parse takes exactly its own bytes.
TEST(HttpParse, PipelinedRequestsAreTakenOneAtATime) {
    // Three whole requests and the start of a fourth. The first takes 28 bytes and the second 20,
    // so the third starts at offset 48. The second and third ask for the connection to close,
    // which the parser reports but does not act on.
    std::string input =
        get("/a") + "HEAD /b HTTP/1.0\r\n\r\n" + get("/c", "Host: x\r\nConnection: close\r\n") + "GET /d";
    std::vector<std::string> paths;
    size_t at = 0;
    // Three rounds take the whole requests and the fourth meets the unfinished tail. The fixed
    // bound also ends the test if a parse ever reports length 0.
    for (int i = 0; i < 4; i++) {
        // The substring is gone after this statement, so the lines below use just the copied path,
        // the flag and the length.
        Parsed p = parse(input.substr(at));
        if (!p.request.complete) break;
        paths.push_back(p.path);
        at += p.request.length;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "c"}));
    // The incomplete request was not consumed, so its bytes are still there to be joined with what
    // arrives next.
    EXPECT_EQ(input.substr(at), "GET /d");
}

// The values of the headers acted on later are kept (the first of each), and
// the request line for the log.
TEST(HttpParse, HeaderValuesAreKeptForLater) {
    // Mixes what the parser must cope with: names in any letter case, blanks around a value, and a
    // repeated If-None-Match.
    std::string input = get("/f",
                            "Host: x\r\nrange:  bytes=1-2 \r\nIf-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                            "If-None-Match: \"a\", W/\"b\"\r\nIf-None-Match: \"c\"\r\n"
                            "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nACCEPT-ENCODING: br;q=1, gzip\r\n"
                            "Referer: http://r/\r\nUser-Agent: t/1\r\n");
    Parsed p = parse(input);  // the values point into the input
    EXPECT_EQ(p.request.status, 0);
    EXPECT_EQ(str(p.request.range), "bytes=1-2");
    EXPECT_EQ(str(p.request.ifRange), "Wed, 21 Oct 2015 07:28:00 GMT");
    // The list is kept as sent, quotes and W/ prefix included, and the second header's "c" is
    // neither joined on nor put in its place.
    EXPECT_EQ(str(p.request.ifNoneMatch), "\"a\", W/\"b\"");
    EXPECT_EQ(str(p.request.ifModifiedSince), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(str(p.request.acceptEncoding), "br;q=1, gzip");
    EXPECT_EQ(str(p.request.referer), "http://r/");
    EXPECT_EQ(str(p.request.userAgent), "t/1");
    EXPECT_EQ(str(p.request.line), "GET /f HTTP/1.1");
    // The line is available for a refused request as well, here a 501, and leaves out the empty
    // line before it. The temporary input lives until the end of the statement, so `str` copies
    // the text in time.
    EXPECT_EQ(str(parse("\r\nBREW / HTTP/1.1\r\nHost: x\r\n\r\n").request.line), "BREW / HTTP/1.1");
}

TEST(HttpRange, Resolution) {
    struct Case {
        std::string value;
        uint64 size;
        HttpRangeKind kind;
        // Both ends are inclusive offsets, so the last byte of a 10-byte file is 9.
        uint64 first;
        uint64 last;
    };
    // An end past the file is cut to it: "5-100" of 10 gives 5 to 9. A suffix counts from the end,
    // so "-3" gives 10 - 3 = 7 to 9, and "-30" stops at 0. Numbers too big for 64 bits must not
    // wrap: as an end they are cut to 9, as a start they lie beyond the file.
    const Case cases[] = {
        {"bytes=0-0", 10, HttpRange_Part, 0, 0},
        {"bytes=2-5", 10, HttpRange_Part, 2, 5},
        {"bytes=2-", 10, HttpRange_Part, 2, 9},
        {"bytes=5-100", 10, HttpRange_Part, 5, 9},
        {"bytes=-3", 10, HttpRange_Part, 7, 9},
        {"bytes=-30", 10, HttpRange_Part, 0, 9},
        {"BYTES = 1-1", 10, HttpRange_Whole, 0, 9},  // no space before '=' in the grammar
        {"Bytes=1-1", 10, HttpRange_Part, 1, 1},
        {"bytes=9-99999999999999999999999", 10, HttpRange_Part, 9, 9},
        {"bytes=10-", 10, HttpRange_Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 10, HttpRange_Unsatisfiable, 0, 0},
        {"bytes=-0", 10, HttpRange_Unsatisfiable, 0, 0},
        {"bytes=0-", 0, HttpRange_Unsatisfiable, 0, 0},
        {"bytes=-5", 0, HttpRange_Unsatisfiable, 0, 0},
        // Ignored: the whole file is served instead.
        {"", 10, HttpRange_Whole, 0, 9},
        {"bytes=5-2", 10, HttpRange_Whole, 0, 9},
        {"bytes=0-1,4-5", 10, HttpRange_Whole, 0, 9},
        {"bytes=a-b", 10, HttpRange_Whole, 0, 9},
        {"bytes=-", 10, HttpRange_Whole, 0, 9},
        {"bytes=1", 10, HttpRange_Whole, 0, 9},
        {"items=1-2", 10, HttpRange_Whole, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + " of " + std::to_string(c.size));
        HttpRange r = httpResolveRange(view(c.value), c.size);
        EXPECT_EQ(r.kind, c.kind);
        // An unsatisfiable range has no bytes to name, so its offsets are left unchecked.
        if (c.kind != HttpRange_Unsatisfiable) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.last, c.last);
        }
    }
}

TEST(HttpDate, Format) {
    TestArena a(4096);
    struct Case {
        UnixTimestamp time;
        std::string text;
    };
    // The rows cover the epoch, a leap day in a century year that does have one (2000 is divisible
    // by 400), and the last second that a four-digit year can express.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {253402300799ull, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case& c : cases) EXPECT_EQ(str(httpDate(a.arena, c.time)), c.text);
    // Beyond year 9999 there is no valid date to send.
    EXPECT_EQ(httpDate(a.arena, 253402300800ull).str, nullptr);
}

TEST(HttpResponseHead, Lines) {
    struct Case {
        HttpResponseHead head;
        std::string text;
    };
    const string date = STR("Thu, 01 Jan 1970 00:00:00 GMT");
    // The heads are filled by position, so a member added or moved in the struct shifts the values
    // here. Empty texts leave their header out, while Content-Length is written even when 0. Of
    // the first three flags, the second being false yields "Connection: close"; "keep-alive" is
    // spelled out when the second and third are both true.
    const Case cases[] = {
        {{200, STR("text/plain"), 5, 0, 0, 0, date, date, {}, true, true, false, {}, {}, false, false, {}},
         "HTTP/1.1 200 OK\r\nServer: orveklib-http\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
         "Content-Type: text/plain\r\nContent-Length: 5\r\nLast-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
         "Accept-Ranges: bytes\r\n\r\n"},
        {{206, {}, 2, 3, 4, 10, date, {}, {}, true, true, true, {}, {}, false, false, {}},
         "HTTP/1.1 206 Partial Content\r\nServer: orveklib-http\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
         "Content-Length: 2\r\nContent-Range: bytes 3-4/10\r\nAccept-Ranges: bytes\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {{416, {}, 0, 0, 0, 10, {}, {}, {}, false, false, false, {}, {}, false, false, {}},
         "HTTP/1.1 416 Range Not Satisfiable\r\nServer: orveklib-http\r\nContent-Length: 0\r\n"
         "Content-Range: bytes */10\r\nConnection: close\r\n\r\n"},
        {{405, {}, 0, 0, 0, 0, {}, {}, {}, false, false, false, {}, {}, false, false, {}},
         "HTTP/1.1 405 Method Not Allowed\r\nServer: orveklib-http\r\nContent-Length: 0\r\n"
         "Allow: GET, HEAD\r\nConnection: close\r\n\r\n"},
        {{301, {}, 0, 0, 0, 0, {}, {}, STR("/d/"), false, true, false, {}, {}, false, false, {}},
         "HTTP/1.1 301 Moved Permanently\r\nServer: orveklib-http\r\nContent-Length: 0\r\n"
         "Location: /d/\r\n\r\n"},
        {{200, {}, 18446744073709551615ull, 0, 0, 0, {}, {}, {}, false, true, false, {}, {}, false, false, {}},
         "HTTP/1.1 200 OK\r\nServer: orveklib-http\r\nContent-Length: 18446744073709551615\r\n\r\n"},
    };
    for (const Case& c : cases) {
        char out[1024];
        size_t n = httpWriteResponseHead(out, sizeof out, &c.head);
        // The text is taken by its returned length, as the writer is not relied on to end it with
        // a zero byte.
        EXPECT_EQ(std::string(out, n), c.text);
        // One byte short of the whole head writes nothing usable.
        EXPECT_EQ(httpWriteResponseHead(out, c.text.size() - 1, &c.head), 0u);
        // An exact fit must succeed, so the writer may not ask for room beyond the head itself.
        EXPECT_EQ(httpWriteResponseHead(out, c.text.size(), &c.head), c.text.size());
    }
}

// The redirect's Location: one leading '/', every byte but the unreserved
// ones and the separators escaped, so no target can make it name another host.
TEST(HttpDirectoryLocation, EncodesTheNormalisedPath) {
    struct Case {
        std::string path;
        std::string location;
    };
    // The root must give "/" and not "//", which a browser would read as the start of a host name.
    // Escaping works on bytes: the two bytes of one UTF-8 letter become "%C3%A9". A "%" in the
    // decoded path becomes "%25", so it is not taken for an escape when the client sends it back.
    const Case cases[] = {
        {"", "/"},
        {"sub", "/sub/"},
        {"a/b", "/a/b/"},
        {"a b", "/a%20b/"},
        {"\\evil.example", "/%5Cevil.example/"},
        {"x?y#z%", "/x%3Fy%23z%25/"},
        {"A-z_0.9~", "/A-z_0.9~/"},
        {"\xc3\xa9", "/%C3%A9/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char out[64];
        size_t n = httpDirectoryLocation(out, sizeof out, view(c.path));
        EXPECT_EQ(std::string(out, n), c.location);
        // One byte short of the whole text writes nothing usable.
        EXPECT_EQ(httpDirectoryLocation(out, c.location.size() - 1, view(c.path)), 0u);
    }
}

}  // namespace
