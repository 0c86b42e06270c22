// The file server's production features, straight from tables: entity tags
// and conditional requests, content types, precompressed-file choice,
// multiple ranges, directory listing pages, access-log lines and extra
// headers; and, against a real directory, file identity and listing entries.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/access_log.h"
#include "http/conditional.h"
#include "http/encoding.h"
#include "http/extra_headers.h"
#include "http/files.h"
#include "http/listing.h"
#include "http/log_buffer.h"
#include "http/mime.h"
#include "http/protocol.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

// Formats a tag into a buffer of the required size. A refusal, which is length 0, comes back as an
// empty string.
std::string etagOf(HttpFileIdentity id, const std::string& encoding = "") {
    char out[HTTP_ETAG_MAX];
    size_t n = httpFormatEtag(out, sizeof out, id, view(encoding));
    return std::string(out, n);
}

TEST(HttpEtag, IdentitySizeAndTimeAllCount) {
    // The parts appear in hexadecimal in this order, so the size 1048576 shows as 100000.
    HttpFileIdentity id = {0x803, 0x1234, 1048576, 1700000000123456789ull};
    EXPECT_EQ(etagOf(id), "\"803-1234-100000-17979cfe3d85cd15\"");
    EXPECT_EQ(etagOf(id, "br"), "\"803-1234-100000-17979cfe3d85cd15-br\"");
    // Numbers are not padded: a zero is one digit.
    EXPECT_EQ(etagOf(HttpFileIdentity{0, 0, 0, 0}), "\"0-0-0-0\"");
    const uint64 max = UINT64_MAX;
    // The longest case: two quotes, four numbers of 16 digits, three dashes between them and
    // "-gzip", 74 characters in all.
    EXPECT_EQ(etagOf(HttpFileIdentity{max, max, max, max}, "gzip").size(), 2u + 4 * 16 + 3 + 5);
    // A change of one nanosecond, or of any other part, is a new tag.
    std::string base = etagOf(id);
    // Each entry differs from id by one in a single field.
    for (HttpFileIdentity other : {HttpFileIdentity{0x804, 0x1234, 1048576, 1700000000123456789ull},
                                   HttpFileIdentity{0x803, 0x1235, 1048576, 1700000000123456789ull},
                                   HttpFileIdentity{0x803, 0x1234, 1048577, 1700000000123456789ull},
                                   HttpFileIdentity{0x803, 0x1234, 1048576, 1700000000123456790ull}}) {
        EXPECT_NE(etagOf(other), base);
    }
    // The tag itself has 34 characters and would fit, but a buffer below HTTP_ETAG_MAX is refused
    // whatever the tag's length, so a caller finds a small buffer at once and not on the first
    // long tag.
    char small[HTTP_ETAG_MAX - 1];
    EXPECT_EQ(httpFormatEtag(small, sizeof small, id, STR("")), 0u);
}

TEST(HttpDateParse, TheThreeFormsAndWhatIsRefused) {
    struct Case {
        std::string text;
        bool valid;
        UnixTimestamp time;
    };
    // The first three rows are one moment in the three forms HTTP allows. Two-digit years turn
    // over at 70: 70 is 1970 and 69 is 2069. Among the refused are a zone other than GMT, a
    // trailing space, a one-digit day, a month in lower case, hour 24, years before 1970, and 29
    // February 2100, since 2100 is not a leap year while 2000 is.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
        {"Thursday, 01-Jan-70 00:00:00 GMT", true, 0},
        {"Friday, 31-Dec-69 23:59:59 GMT", true, 3155759999ull},  // two-digit 69 is 2069
        {"Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799ull},
        {"Sun Nov 16 08:49:37 1994", true, 784975777},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", false, 0},
        {"Mon, 29 Feb 2100 00:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1969 08:49:37 GMT", false, 0},
        {"\"abc\"", false, 0},
        {"", false, 0},
        {"1994-11-06T08:49:37Z", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HttpDateResult r = httpParseDate(view(c.text));
        EXPECT_EQ(r.valid, c.valid);
        // The time has a meaning only when valid is set.
        if (c.valid) {
            EXPECT_EQ(r.time, c.time);
        }
    }
    // What this server writes, it reads back.
    TestArena a(4096);
    // The last value is the final second of the year 9999, the end of what a four-digit year can
    // show.
    for (UnixTimestamp t : {0ull, 784111777ull, 1700000000ull, 253402300799ull}) {
        EXPECT_EQ(httpParseDate(httpDate(a.arena, t)).time, t);
    }
}

TEST(HttpConditional, IfNoneMatchLists) {
    const std::string tag = "\"1-2-3-4\"";
    struct Case {
        std::string value;
        bool hits;
    };
    // The list is read from the left and an element that is no tag ends the reading, so the good
    // tag after the bare 1-2-3-4 is not reached. Empty elements between commas are passed over,
    // and a star counts only when it stands alone.
    const Case cases[] = {
        {"\"1-2-3-4\"", true},
        {"W/\"1-2-3-4\"", true},  // the weak comparison
        {"\"x\", \"1-2-3-4\"", true},
        {"\"x\",W/\"y\" ,  \"1-2-3-4\"", true},
        {",,\"1-2-3-4\",", true},
        {"*", true},
        {" * ", true},
        {"\"1-2-3-4-br\"", false},
        {"\"1-2-3\"", false},
        {"1-2-3-4", false},
        {"\"x\" \"1-2-3-4\"", false},  // not a list: ends unmatched
        {"\"x\", 1-2-3-4, \"1-2-3-4\"", false},
        {"\"1-2-3-4", false},
        {"*, \"x\"", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(httpNoneMatchHits(view(c.value), view(tag)), c.hits) << c.value;
    }
}

TEST(HttpConditional, NotModifiedAnswers) {
    const string tag = STR("\"a\"");
    const UnixTimestamp modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    // A header that the request does not have is a null pointer, not a string of length 0.
    const string absent = {nullptr, 0};
    struct Case {
        string ifNoneMatch;
        string ifModifiedSince;
        // Either 304, or 0 when the conditions do not settle the answer and the file is sent as
        // usual.
        int32 status;
    };
    // The date row one second before the modification time gives 0, while the same second or a
    // later one gives 304. A date that cannot be parsed is ignored, as if the header were absent.
    const Case cases[] = {
        {absent, absent, 0},
        {STR("\"a\""), absent, 304},
        {STR("\"b\""), absent, 0},
        {absent, STR("Sun, 06 Nov 1994 08:49:37 GMT"), 304},
        {absent, STR("Mon, 07 Nov 1994 08:49:37 GMT"), 304},
        {absent, STR("Sun, 06 Nov 1994 08:49:36 GMT"), 0},
        {absent, STR("yesterday"), 0},
        // If-None-Match decides alone when it is there.
        {STR("\"b\""), STR("Mon, 07 Nov 1994 08:49:37 GMT"), 0},
        {STR("\"a\""), STR("Sun, 06 Nov 1990 08:49:37 GMT"), 304},
        {STR(""), STR("Mon, 07 Nov 1994 08:49:37 GMT"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ifNoneMatch.str ? str(c.ifNoneMatch) : "(none)") + " / " +
                     (c.ifModifiedSince.str ? str(c.ifModifiedSince) : "(none)"));
        EXPECT_EQ(httpEvaluateConditions(c.ifNoneMatch, c.ifModifiedSince, tag, modified), c.status);
    }
}

TEST(HttpConditional, IfRange) {
    const string tag = STR("\"a\"");
    const UnixTimestamp modified = 784111777;
    struct Case {
        std::string value;
        bool holds;
    };
    // Parts of two versions must not be joined, so this is stricter than If-None-Match: the tag
    // has to match strongly, and a date has to equal the modification time to the second.
    const Case cases[] = {
        {"", true},
        {"\"a\"", true},
        {"W/\"a\"", false},  // a weak tag never allows a range
        {"\"b\"", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},  // exactly the date, not later
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"garbage", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(httpIfRangeHolds(view(c.value), tag, modified), c.holds) << c.value;
    }
}

TEST(HttpMime, SystemTableThenBuiltInThenOctetStream) {
    TestArena a(1 << 20);
    // The table mixes tabs and spaces, upper case, comments, an extension listed twice, a type
    // without extensions, and a line whose first word has no slash and so is no type.
    std::string text =
        "# comment line\n"
        "text/html\t\thtml htm\n"
        "image/x-own   OWN own2 # a trailing comment\n"
        "application/first dup\n"
        "application/second dup\n"
        "application/no-extensions\n"
        "notatype ext\r\n";
    HttpMimeTypes table = httpMimeTypesParse(a.arena, view(text));
    struct Case {
        std::string name;
        std::string type;
    };
    // The lookup ignores case, the first of two entries for an extension wins, and text types get
    // a charset that the table does not give. An extension is what follows the last dot of the
    // last path part; a leading dot, a dot in a directory name or a dot at the end does not make
    // one.
    const Case cases[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"A.HTM", "text/html; charset=utf-8"},
        {"p.own", "image/x-own"},
        {"p.Own2", "image/x-own"},
        {"x.dup", "application/first"},
        {"x.ext", "application/octet-stream"},
        {"f.woff2", "font/woff2"},  // not in this table: the built-in one
        {"s.css", "text/css; charset=utf-8"},
        {"noext", "application/octet-stream"},
        {".own", "application/octet-stream"},
        {"dir.own/file", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(httpMimeType(&table, view(c.name))), c.type) << c.name;
    }
    // Counts extensions, not lines: html, htm, own, own2 and dup once.
    EXPECT_EQ(table.count, 5u);
    // The empty table (no mime.types) and a null one use the built-in table.
    HttpMimeTypes none = httpMimeTypesLoad(a.arena, STR("/nonexistent/mime.types"));
    // A file that cannot be opened gives an empty table and no error, so the lookups go on with
    // the built-in types.
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(str(httpMimeType(&none, STR("i.webp"))), "image/webp");
    EXPECT_EQ(str(httpMimeType(nullptr, STR("m.mp4"))), "video/mp4");
}

TEST(HttpMime, DebiansTable) {
    if (access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types (the media-types package)";
    TestArena a(8 << 20);
    HttpMimeTypes table = httpMimeTypesLoad(a.arena, STR("/etc/mime.types"));
    // A lower bound only, since the number of entries differs between releases of the package.
    EXPECT_GT(table.count, 500u);
    const std::pair<const char*, const char*> cases[] = {
        {"f.woff2", "font/woff2"},
        {"i.avif", "image/avif"},
        {"i.webp", "image/webp"},
        {"d.pdf", "application/pdf"},
        {"v.mp4", "video/mp4"},
        {"a.js", "text/javascript; charset=utf-8"},
        {"x.html", "text/html; charset=utf-8"},
        {"w.wasm", "application/wasm"},
    };
    for (auto& c : cases) {
        // The names are C strings here, so the library's string is built by hand; its pointer is
        // not const, hence the cast.
        EXPECT_EQ(str(httpMimeType(&table, string{(char*)c.first, strlen(c.first)})), c.second) << c.first;
    }
}

TEST(HttpEncoding, QualitiesAndChoice) {
    struct Quality {
        std::string accept;
        std::string coding;
        // The rating in thousandths, so 0.25 is 250 and three decimals fit exactly.
        int32 q;
    };
    // A coding named in the header takes its own rating, and the star covers those not named.
    // Identity is acceptable without being named, unless it or the star is given q=0. An element
    // with a bad weight, such as one above 1 or with four decimals, does not count at all.
    const Quality qualities[] = {
        {"gzip, br", "br", 1000},
        {"gzip;q=0.5, br;q=0.25", "gzip", 500},
        {"gzip;q=0.5, br;q=0.25", "br", 250},
        {"GZIP ; Q=0.5", "gzip", 500},
        {"x-gzip", "gzip", 1000},
        {"br;q=0", "br", 0},
        {"*;q=0.3", "br", 300},
        {"br;q=0.8, *;q=0.3", "br", 800},
        {"gzip", "br", 0},
        {"gzip", "identity", 1000},
        {"identity;q=0", "identity", 0},
        {"*;q=0", "identity", 0},
        {"br;q=2", "br", 0},  // not a qvalue: the element counts as absent
        {"br;q=0.1234", "br", 0},
        {"br;level=1", "br", 0},
        {"br;q=1.000", "br", 1000},
    };
    for (const Quality& c : qualities) {
        EXPECT_EQ(httpEncodingQuality(view(c.accept), view(c.coding)), c.q) << c.accept << " / " << c.coding;
    }
    struct Choice {
        std::string accept;
        // Whether the precompressed file exists beside the plain one.
        bool br, gz;
        HttpEncoding encoding;
    };
    // A coding is chosen only if its file exists. Identity has to be named to outrank a coding
    // with a lower rating: "gzip;q=0.5, identity" gives the plain file, and equal ratings give
    // gzip.
    const Choice choices[] = {
        {"gzip, deflate, br", true, true, HttpEncoding_Brotli},  // br first at equal q
        {"gzip, deflate, br", false, true, HttpEncoding_Gzip},
        {"gzip, deflate, br", false, false, HttpEncoding_Identity},
        {"gzip;q=1, br;q=0.5", true, true, HttpEncoding_Gzip},
        {"br;q=0, gzip", true, true, HttpEncoding_Gzip},
        {"br", false, true, HttpEncoding_Identity},
        {"*", true, true, HttpEncoding_Brotli},
        {"gzip;q=0.5, identity", true, true, HttpEncoding_Identity},  // identity rated higher
        {"gzip;q=0.5, identity;q=0.5", true, true, HttpEncoding_Gzip},
        {"identity;q=0", false, false, HttpEncoding_Identity},  // the file itself all the same
        {"", true, true, HttpEncoding_Identity},
    };
    for (const Choice& c : choices) {
        EXPECT_EQ(httpChooseEncoding(view(c.accept), c.br, c.gz), c.encoding) << c.accept;
    }
    EXPECT_EQ(httpChooseEncoding(string{nullptr, 0}, true, true), HttpEncoding_Identity);  // no header
}

// Turns a result into text, so that one string column in the table can expect ranges, the whole
// file or a 416.
std::string rangesText(const HttpRanges& r) {
    if (r.kind == HttpRange_Whole) return "whole";
    if (r.kind == HttpRange_Unsatisfiable) return "416";
    std::string text;
    for (size_t i = 0; i < r.count; i++) {
        if (i) text += ',';
        text += std::to_string(r.parts[i].first);
        text += '-';
        text += std::to_string(r.parts[i].last);
    }
    return text;
}

// Builds ranges of equal length at equal distance: count 2, step 10 and length 5 give
// "bytes=0-4,10-14". With step equal to length each range touches the next.
std::string manyRanges(int count, int step, int length) {
    std::string value = "bytes=";
    for (int i = 0; i < count; i++) {
        if (i) value += ',';
        value += std::to_string(i * step);
        value += '-';
        value += std::to_string(i * step + length - 1);
    }
    return value;
}

TEST(HttpRanges, SetsAreMergedAndBounded) {
    struct Case {
        std::string value;
        uint64 size;
        std::string parts;
    };
    // Parts come out sorted, with overlapping and adjacent ones joined: of 1000 bytes, "900-,-200"
    // is 900-999 and 800-999, so 800-999. A range beyond the end is dropped alone, but one
    // malformed element makes the whole header ignored. The bound of 16 parts applies after
    // merging, which is why seventeen touching ranges pass as 0-84, while a larger bound holds for
    // the ranges as they are read.
    const Case cases[] = {
        {"bytes=0-99,200-299", 1000, "0-99,200-299"},
        {"bytes=200-299,0-99", 1000, "0-99,200-299"},
        {"bytes=0-99,50-149", 1000, "0-149"},
        {"bytes=0-99,100-199", 1000, "0-199"},  // adjacent
        {"bytes=0-0,2-2,1-1", 1000, "0-2"},
        {"bytes=-100,0-99", 1000, "0-99,900-999"},
        {"bytes=900-,-200", 1000, "800-999"},
        {"bytes=0-,5-10", 1000, "0-999"},
        {"bytes=5-10, 2000-3000", 1000, "5-10"},  // the unsatisfiable one dropped
        {"bytes=2000-3000,5000-", 1000, "416"},
        {"bytes=0-1,,4-5", 10, "0-1,4-5"},
        {"bytes= 0-1 , 4-5 ", 10, "0-1,4-5"},
        {"bytes=0-1,x", 10, "whole"},
        {"bytes=0-1,5-2", 10, "whole"},
        {"bytes=,", 10, "whole"},
        {manyRanges(16, 10, 5), 1000,
         "0-4,10-14,20-24,30-34,40-44,50-54,60-64,70-74,80-84,90-94,100-104,110-114,"
         "120-124,130-134,140-144,150-154"},
        {manyRanges(17, 10, 5), 1000, "whole"},
        {manyRanges(40, 10, 5) + ",0-999", 1000, "0-999"},   // many on the way, one after merging
        {manyRanges(100, 10, 5) + ",0-999", 1000, "whole"},  // too many on the way
        {manyRanges(17, 5, 5), 1000, "0-84"},
    };
    for (const Case& c : cases) {
        // Some values run to a hundred ranges, so the trace shows just the beginning.
        SCOPED_TRACE(c.value.substr(0, 60));
        EXPECT_EQ(rangesText(httpResolveRanges(view(c.value), c.size)), c.parts);
    }
}

// The multipart body as the server assembles it: each part's head and bytes,
// then the closing delimiter; its length is known before it is written.
TEST(HttpRanges, MultipartBodyByteForByte) {
    std::string file = "0123456789abcdefghij";
    // The open range 15- ends at the last byte, 19.
    HttpRanges r = httpResolveRanges(STR("bytes=0-2,15-"), file.size());
    ASSERT_EQ(r.count, 2u);
    string boundary = STR("b0undary");
    string type = STR("text/plain; charset=utf-8");
    std::string body;
    char head[512];
    for (size_t i = 0; i < r.count; i++) {
        // Each part head begins with the CRLF that ends the bytes before it, so nothing is to be
        // added between the parts.
        size_t n = httpWriteMultipartHead(head, sizeof head, boundary, type, &r.parts[i], file.size(), false);
        body.append(head, n);
        // The last offset is inclusive, hence the one added.
        body += file.substr(r.parts[i].first, r.parts[i].last - r.parts[i].first + 1);
    }
    // The closing delimiter belongs to no part, so the part is null and the size 0.
    body.append(head, httpWriteMultipartHead(head, sizeof head, boundary, type, nullptr, 0, true));
    EXPECT_EQ(body,
              "\r\n--b0undary\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-2/20\r\n\r\n012"
              "\r\n--b0undary\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 15-19/20\r\n\r\n"
              "fghij\r\n--b0undary--\r\n");
    // The length is worked out from the ranges alone. It goes into Content-Length before a byte of
    // the body is sent, so one byte of difference would break the framing of a kept connection.
    EXPECT_EQ(httpMultipartLength(&r, boundary, type, file.size()), body.size());
    // A buffer that is too small gives 0 and not a head cut short.
    EXPECT_EQ(httpWriteMultipartHead(head, 20, boundary, type, &r.parts[0], file.size(), false), 0u);
    TestArena a(4096);
    EXPECT_EQ(str(httpMultipartType(a.arena, boundary)), "multipart/byteranges; boundary=b0undary");
}

TEST(HttpResponseHead, RevalidationEncodingAndExtraLines) {
    // Fields left at zero produce no line, so the expected text has no Date and no Content-Type.
    HttpResponseHead h = {};
    h.status = 304;
    h.etag = STR("\"1-2-3-4-br\"");
    h.lastModified = STR("Thu, 01 Jan 1970 00:00:00 GMT");
    h.contentEncoding = STR("br");
    h.varyEncoding = true;
    h.keepAlive = true;
    // These lines are copied as they stand, so each must already end in CRLF; the blank line of
    // the head follows them.
    h.extraHeaders = STR("Cache-Control: max-age=60\r\nX-A: b\r\n");
    char out[1024];
    // Both arguments, the pointer and the returned length, are ready before the string is built,
    // so it copies what the call has just written.
    EXPECT_EQ(std::string(out, httpWriteResponseHead(out, sizeof out, &h)),
              "HTTP/1.1 304 Not Modified\r\nServer: orveklib-http\r\n"
              "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\nETag: \"1-2-3-4-br\"\r\nContent-Encoding: br\r\n"
              "Vary: Accept-Encoding\r\nCache-Control: max-age=60\r\nX-A: b\r\n\r\n");
    HttpResponseHead m = {};
    m.status = 206;
    // Marks a 206 whose ranges are stated inside the body, so the head must do without a
    // Content-Range.
    m.multipart = true;
    m.contentType = STR("multipart/byteranges; boundary=b");
    m.contentLength = 7;
    m.keepAlive = true;
    EXPECT_EQ(std::string(out, httpWriteResponseHead(out, sizeof out, &m)),
              "HTTP/1.1 206 Partial Content\r\nServer: orveklib-http\r\nContent-Type: multipart/byteranges; "
              "boundary=b\r\nContent-Length: 7\r\n\r\n");
}

TEST(HttpListing, NamesEscapedLinksEncodedSorted) {
    TestArena a(1 << 20);
    // Given out of order on purpose of the sorting check, with characters special to HTML, to
    // links or to both, and with letters outside ASCII.
    std::vector<std::string> names = {"b&c.txt", "<script>", "say \"hi\" 'x'", "a b", "\xc3\xa9t\xc3\xa9", "dir"};
    std::vector<HttpListingEntry> entries;
    for (const std::string& n : names) {
        // The entry's name refers to the string in names, so that vector must stay unchanged until
        // the page is built.
        entries.push_back(HttpListingEntry{view(n), n == "dir", n == "dir" ? 0u : 42u, 1700000000});
    }
    std::string page = str(httpListingPage(a.arena, STR("sub/<x>"), entries.data(), entries.size()));
    EXPECT_NE(page.find("<title>Index of /sub/&lt;x&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"../\">"), std::string::npos);
    // The link encodes each UTF-8 byte while the text keeps the letters. A directory gets a slash
    // in both and an empty size. The accented name comes last because its first byte, 0xC3, is
    // compared as unsigned.
    const char* rows[] = {
        "<a href=\"./%3Cscript%3E\">&lt;script&gt;</a></td><td>42</td><td>2023-11-14 22:13</td>",
        "<a href=\"./a%20b\">a b</a>",
        "<a href=\"./b%26c.txt\">b&amp;c.txt</a>",
        "<a href=\"./dir/\">dir/</a></td><td></td>",
        "<a href=\"./say%20%22hi%22%20%27x%27\">say &quot;hi&quot; &#39;x&#39;</a>",
        "<a href=\"./%C3%A9t%C3%A9\">\xc3\xa9t\xc3\xa9</a>",
    };
    // Each search starts where the previous row was found, so a row that stands too early on the
    // page is not found. After a miss the position stays, and the remaining rows are still
    // checked.
    size_t at = 0;
    for (const char* row : rows) {  // in this order: byte order of the names
        size_t found = page.find(row, at);
        EXPECT_NE(found, std::string::npos) << row;
        if (found != std::string::npos) at = found;
    }
    // No name may reach the page unescaped, or a file name could run as script.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // The root has no parent link; an empty directory is a page all the same.
    std::string root = str(httpListingPage(a.arena, STR(""), nullptr, 0));
    EXPECT_EQ(root.find("../"), std::string::npos);
    EXPECT_NE(root.find("</html>"), std::string::npos);
}

TEST(HttpAccessLog, CombinedFormatLines) {
    struct Case {
        HttpLogFields fields;
        std::string line;
    };
    const std::string longAgent(20000, 'a');
    // A field without a value is a dash, and so is a size of 0. Quotes, backslashes, control bytes
    // and bytes such as 0xFF are written as \x and two hexadecimal digits, so a request cannot end
    // its field early or forge a line.
    const Case cases[] = {
        {{STR("::1"), 971186136, STR("GET /a.html HTTP/1.1"), 200, 2326, STR("http://r/"), STR("curl/7.88")},
         "::1 - - [10/Oct/2000:13:55:36 +0000] \"GET /a.html HTTP/1.1\" 200 2326 \"http://r/\" \"curl/7.88\"\n"},
        {{STR("127.0.0.1"), 0, {}, 400, 0, {}, {}},
         "127.0.0.1 - - [01/Jan/1970:00:00:00 +0000] \"-\" 400 - \"-\" \"-\"\n"},
        {{STR("::1"), 0, STR("GET /\"x\\y\x01\xff HTTP/1.1"), 404, 10, {}, STR("a \"b\"")},
         "::1 - - [01/Jan/1970:00:00:00 +0000] \"GET /\\x22x\\x5Cy\\x01\\xFF HTTP/1.1\" 404 10 \"-\" "
         "\"a \\x22b\\x22\"\n"},
        // A field past its bound is cut, so that every line has a bounded length.
        {{STR("::1"), 0, view(longAgent), 200, 1, {}, {}},
         "::1 - - [01/Jan/1970:00:00:00 +0000] \"" + std::string(HTTP_LOG_FIELD_MAX - 6, 'a') +
             "...\" 200 1 \"-\" "
             "\"-\"\n"},
    };
    for (const Case& c : cases) {
        char out[HTTP_LOG_LINE_MAX];
        size_t n = httpFormatLogLine(out, sizeof out, &c.fields);
        EXPECT_EQ(std::string(out, n), c.line);
        // One byte less than the line gives 0, so the log does not receive half a line.
        EXPECT_EQ(httpFormatLogLine(out, c.line.size() - 1, &c.fields), 0u);
    }
}

TEST(HttpExtraHeaders, CheckedAtStart) {
    struct Case {
        std::string argument;
        bool accepted;
    };
    // CR and LF would begin a header line of their own, so control characters are refused, apart
    // from the tab. A name must not be empty or hold a space. The names in the last three rows
    // govern framing and the connection, which the server decides itself; their case does not
    // matter.
    const Case cases[] = {
        {"Cache-Control: max-age=3600", true},
        {"X-Empty:", true},
        {"X-Tabs:\t a \t", true},
        {"X-Ctl: a\rb", false},
        {"X-Ctl: a\nb", false},
        {std::string("X-Ctl: a\0b", 10), false},
        {"X-Ctl: a\x01", false},
        {"Bad Name: v", false},
        {": v", false},
        {"no colon", false},
        {"content-length: 5", false},
        {"Transfer-Encoding: chunked", false},
        {"Connection: close", false},
    };
    TestArena a(1 << 16);
    for (const Case& c : cases) {
        string lines = {};
        // Null means accepted; otherwise the result is the reason as text.
        const char* why = httpAddExtraHeader(a.arena, &lines, view(c.argument));
        EXPECT_EQ(why == nullptr, c.accepted) << c.argument << ": " << (why ? why : "");
    }
    // Successive calls add to the same string. The space around a value is trimmed and one space
    // put after the colon, so the result can go into a response head as it is.
    string lines = {};
    ASSERT_EQ(httpAddExtraHeader(a.arena, &lines, STR("Cache-Control:  no-cache ")), nullptr);
    ASSERT_EQ(httpAddExtraHeader(a.arena, &lines, STR("X-Frame-Options: DENY")), nullptr);
    EXPECT_EQ(str(lines), "Cache-Control: no-cache\r\nX-Frame-Options: DENY\r\n");
}

class HttpLog : public TempDirTest {};

// One line's fields, kept where a pointer to them can be taken.
const HttpLogFields* logFields(int32 status) {
    // The next call overwrites it, so a caller can use only one result at a time.
    static HttpLogFields fields;
    fields = HttpLogFields{STR("::1"), 0, STR("GET / HTTP/1.1"), status, 5, {}, {}};
    return &fields;
}

TEST_F(HttpLog, LinesReachAFile) {
    TestArena a(1 << 16);
    std::string path = dir + "/access.log";
    writeFile(path, "earlier line\n");
    int32 fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A line from logFields with a three-digit status is 68 bytes, so 100 of them make 6800 and
    // cannot all wait in 4096.
    HttpLogBuffer log = httpLogBuffer(a.arena, fd, 4096);
    for (int i = 0; i < 100; i++) EXPECT_TRUE(httpLogAdd(&log, logFields(200 + i)));  // several flushes on the way
    // The lines added last are still in the buffer and reach the file only through this flush.
    EXPECT_TRUE(httpLogFlush(&log));
    EXPECT_EQ(log.length, 0u);
    EXPECT_EQ(log.dropped, 0u);
    close(fd);
    std::string text = readFile(path);
    EXPECT_EQ(text.compare(0, 13, "earlier line\n"), 0);  // appended, not replaced
    // The hundred new lines and the one that was there before.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 101);
    EXPECT_NE(text.find("\"GET / HTTP/1.1\" 299 5 \"-\" \"-\"\n"), std::string::npos);
}

// A reader that stops reading never holds the writer up: what does not fit
// is dropped and counted; a reader that goes away fails the log once.
TEST_F(HttpLog, AStalledReaderCostsLinesNotTime) {
    TestArena a(1 << 16);
    int fds[2];
    // With both ends non-blocking, a write to the full pipe returns at once, and the read loop
    // further down ends when the pipe is empty.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    HttpLogBuffer log = httpLogBuffer(a.arena, fds[1], 8192);
    int kept = 0;
    // Some 1.3 MB of lines, far more than a pipe of the usual 64 KB and the 8 KB buffer can take
    // while nobody reads.
    for (int i = 0; i < 20000; i++) kept += httpLogAdd(&log, logFields(200));
    EXPECT_GT(log.dropped, 0u);
    // A line is either kept or counted as dropped, never both and never neither.
    EXPECT_EQ(log.dropped + (uint64)kept, 20000u);
    // A full pipe is a stall and not a failure, so the flush still reports success with lines left
    // waiting.
    EXPECT_TRUE(httpLogFlush(&log));
    // Reading resumes: lines are taken again.
    char sink[65536];
    // Ends when read returns -1 on the empty pipe; the write end is still open, so there is no end
    // of file.
    while (read(fds[0], sink, sizeof sink) > 0) {}
    EXPECT_TRUE(httpLogAdd(&log, logFields(200)));
    EXPECT_TRUE(httpLogFlush(&log));
    close(fds[0]);
    struct sigaction ignore = {}, previous;
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process;
    // ignored, it lets the write fail with EPIPE.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    // Still accepted, because the line only goes into the buffer; the loss of the reader shows at
    // the flush.
    EXPECT_TRUE(httpLogAdd(&log, logFields(200)));
    EXPECT_FALSE(httpLogFlush(&log));
    EXPECT_TRUE(log.failed);
    EXPECT_EQ(log.error, EPIPE);
    // Once failed, the log takes no more lines.
    EXPECT_FALSE(httpLogAdd(&log, logFields(200)));
    // Put back, since the setting belongs to the whole process and would carry over into later
    // tests.
    sigaction(SIGPIPE, &previous, nullptr);
    close(fds[1]);
}

class HttpFiles : public TempDirTest {};

TEST_F(HttpFiles, IdentityFollowsTheFile) {
    SKIP_WITHOUT_OPENAT2();
    std::string root = dir + "/www";
    mkdir(root.c_str(), 0755);
    writeFile(root + "/f", "abc");
    OS_File rootFile = os_openDirectory(view(root));
    ASSERT_TRUE(rootFile.valid);
    // Looks the file up by name each time, so that it sees a replacement and not the file first
    // opened.
    auto identity = [&] {
        OS_File f = httpReferenceBeneath(rootFile, STR("f"));
        OS_FileStatus status = os_fileStatus(f);
        EXPECT_TRUE(status.valid);
        os_closeFile(f);
        return httpFileIdentity(&status);
    };
    HttpFileIdentity first = identity();
    EXPECT_EQ(first.size, 3u);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/f").c_str(), times, 0), 0);
    HttpFileIdentity touched = identity();
    // Seconds and nanoseconds in one number: 1700000000 times 10^9 plus 123456789.
    EXPECT_EQ(touched.modifiedNanoseconds, 1700000000123456789ull);
    EXPECT_EQ(touched.inode, first.inode);
    // Replaced by rename: a new inode.
    writeFile(root + "/g", "abc");
    // Both files exist until the rename, so they cannot share an inode number. Size and content
    // are equal, and the inode still tells them apart.
    ASSERT_EQ(rename((root + "/g").c_str(), (root + "/f").c_str()), 0);
    EXPECT_NE(identity().inode, first.inode);
    os_closeFile(rootFile);
}

TEST_F(HttpFiles, ListingStaysBeneathTheRoot) {
    SKIP_WITHOUT_OPENAT2();
    std::string root = dir + "/www";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    writeFile(root + "/sub/a.txt", "hello");
    writeFile(root + "/sub/<&>.txt", "");
    writeFile(dir + "/secret", "do not list");
    mkdir((root + "/sub/inner").c_str(), 0755);
    // From www/sub this leads to the secret file, which exists, so the link is left out because it
    // leaves the root and not because it is broken.
    symlink("../../secret", (root + "/sub/out-link").c_str());
    symlink("a.txt", (root + "/sub/in-link").c_str());
    mkfifo((root + "/sub/fifo").c_str(), 0644);
    OS_File rootFile = os_openDirectory(view(root));
    ASSERT_TRUE(rootFile.valid);
    TestArena a(1 << 20);
    // Starts at 0 and is passed to each call; the failed ones at the end must leave it at 0 too.
    size_t count = 0;
    HttpListingEntry* entries = httpListDirectory(a.arena, rootFile, STR("sub"), &count);
    ASSERT_NE(entries, nullptr);
    std::map<std::string, std::pair<bool, uint64>> seen;
    // Keyed by name, because the order of the entries is not part of this check.
    for (size_t i = 0; i < count; i++) seen[str(entries[i].name)] = {entries[i].directory, entries[i].size};
    // Names come back raw, as escaping is left to the page. The link inside the root shows the
    // size of its target, a directory shows 0, and the fifo and the outward link are missing.
    std::map<std::string, std::pair<bool, uint64>> expected = {
        {"a.txt", {false, 5}}, {"<&>.txt", {false, 0}}, {"inner", {true, 0}}, {"in-link", {false, 5}}};
    EXPECT_EQ(seen, expected);
    // A plain file is not a directory and gives null, the same as a missing name.
    EXPECT_EQ(httpListDirectory(a.arena, rootFile, STR("sub/a.txt"), &count), nullptr);
    EXPECT_EQ(httpListDirectory(a.arena, rootFile, STR("missing"), &count), nullptr);
    EXPECT_EQ(count, 0u);
    os_closeFile(rootFile);
}

}  // namespace
