// What the file server answers, request by request, against a small site on
// disk: the whole response (head and the body its plan describes) checked.
// Revalidation, precompressed variants, multiple ranges, listing, redirects
// and which answers keep the connection.
#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "http/answer.h"
#include "http/conditional.h"
#include "http/protocol.h"
#include "orveklib/os.h"
#include "support.h"

namespace {

// One answer taken apart for the checks. If httpAnswer returns false, ask hands this back with its
// defaults, and status 0 matches no expected status.
struct Reply {
    int status = 0;
    bool keepAlive = false;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Kept beside the body because an empty body could also come from a piece of length 0; a 304
    // or a HEAD has to plan no pieces at all.
    size_t pieces = 0;
};

class HttpAnswerTest : public TempDirTest {
protected:
    std::string root;
    // SetUp may skip before it opens the root, and TearDown runs even then, so the handle needs a
    // defined closed state from the start.
    OS_File rootFile = {-1, false, 0};
    TestArena arena{1 << 22};
    HttpDateCache modified = {};
    // The context holds just a pointer to this buffer, so it is a member and lives as long as the
    // context does.
    byte text[HTTP_ANSWER_TEXT];
    // Zeroed, so listing is off and there are no extra headers until a test turns them on.
    HttpSite site = {};
    HttpAnswerContext context = {};

    void SetUp() override {
        TempDirTest::SetUp();
        SKIP_WITHOUT_OPENAT2();
        root = dir + "/www";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/plain").c_str(), 0755);
        mkdir((root + "/with index").c_str(), 0755);
        writeFile(root + "/f.txt", "0123456789abcdefghij");
        // The three app.js files hold different text, so the body alone shows which of them was
        // served.
        writeFile(root + "/app.js", "console.log('plain')\n");
        writeFile(root + "/app.js.br", "BROTLI-BYTES");
        writeFile(root + "/app.js.gz", "GZIP-BYTES-HERE");
        writeFile(root + "/only.css.gz", "GZ");  // no only.css: the variant alone is not served
        // The name has characters that need escaping both as HTML text and in a link, which the
        // listing test relies on.
        writeFile(root + "/plain/<a&b>.txt", "x");
        writeFile(root + "/with index/index.html", "<p>index</p>");
        mkfifo((root + "/fifo").c_str(), 0644);
        rootFile = os_openDirectory(view(root));
        // The site borrows the handle; it is closed once, through rootFile, in TearDown.
        site.root = rootFile;
        context.arena = arena.arena;
        context.date = STR("Thu, 01 Jan 1970 00:00:00 GMT");
        context.modified = &modified;
        context.text = text;
    }
    void TearDown() override {
        // Closed before the base class tears down, the reverse of the order in SetUp.
        os_closeFile(rootFile);
        TempDirTest::TearDown();
    }

    // Takes one request the whole way: parses it, has httpAnswer plan the response, carries out
    // the plan piece by piece into the body, then splits the head into status and headers. The
    // consistency checks in here therefore run for each request of each test.
    Reply ask(const std::string& request) {
        // Shared by all calls, so what the parser leaves here lasts until the next ask; nothing
        // that points into it may be kept in a Reply.
        static char pathBuffer[16384];
        HttpRequest parsed = httpParseRequest(view(request), pathBuffer, sizeof pathBuffer);
        EXPECT_TRUE(parsed.complete);
        byte head[16384];
        HttpAnswer answer;
        Reply r;
        if (!httpAnswer(&site, &context, &parsed, head, sizeof head, &answer)) return r;
        std::string headText(head, answer.headLength);
        // Adds up the planned piece lengths, which must come to the bodyLength that the answer
        // announces.
        uint64 total = 0;
        for (size_t i = 0; i < answer.pieceCount; i++) {
            const HttpPiece& p = answer.pieces[i];
            if (p.kind == HttpPiece_Bytes) {
                r.body.append(p.bytes, p.length);
            } else {
                std::string part(p.length, 0);
                int64 n = os_readFileAt(answer.file, part.data(), p.length, p.offset);
                // A short read would mean that the plan names bytes past the end of the file.
                EXPECT_EQ(n, (int64)p.length);
                r.body += part;
            }
            total += p.length;
        }
        EXPECT_EQ(total, answer.bodyLength);
        // The file stays open until the pieces that refer to it have been read, and closing it is
        // the caller's part.
        os_closeFile(answer.file);
        r.pieces = answer.pieceCount;
        r.status = answer.status;
        r.keepAlive = answer.keepAlive;
        // The prefix is 9 characters long, so the status number starts at offset 9, and atoi stops
        // at the space after it.
        EXPECT_EQ(headText.compare(0, 9, "HTTP/1.1 "), 0);
        EXPECT_EQ(atoi(headText.c_str() + 9), r.status);
        size_t at = headText.find("\r\n") + 2;
        while (at < headText.size()) {
            size_t end = headText.find("\r\n", at);
            std::string line = headText.substr(at, end - at);
            at = end + 2;
            // The position has already moved past the blank line here, so it should now equal the
            // length of the head; the check after the loop relies on that.
            if (line.empty()) break;
            size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = (char)tolower((unsigned char)c);
            // Skips the colon and the one space that the server writes after it.
            r.headers[name] = line.substr(colon + 2);
        }
        EXPECT_EQ(at, headText.size());
        // A HEAD or a 304 answer may state the length of a body that is not sent, so the two are
        // compared for the other answers only.
        if (r.headers.count("content-length") && parsed.method != HttpMethod_Head && r.status != 304) {
            EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
        }
        return r;
    }

    // Each header passed in must bring its own CRLF; the last CRLF added here is the blank line
    // that ends the request. HTTP/1.1 without a Connection header means the connection is kept.
    static std::string get(const std::string& target, const std::string& headers = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n";
    }
};

TEST_F(HttpAnswerTest, FilesCarryTheirValidators) {
    Reply r = ask(get("/f.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789abcdefghij");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["accept-ranges"], "bytes");
    // There is no f.txt.br or f.txt.gz, so the answer does not depend on Accept-Encoding.
    EXPECT_EQ(r.headers.count("vary"), 0u);
    std::string etag = r.headers["etag"];
    // The tag depends on the file's inode and time, so it is read from a real answer and not
    // written down; more than two characters means more than the bare quotes.
    ASSERT_GT(etag.size(), 2u);
    EXPECT_EQ(etag.front(), '"');
    std::string lastModified = r.headers["last-modified"];
    EXPECT_TRUE(httpParseDate(view(lastModified)).valid) << lastModified;

    // Revalidation: the tag or the date gives 304 with no body; a stale tag the file.
    struct Case {
        std::string headers;
        int status;
    };
    // In the last row the date alone would give 304, but If-None-Match is present and does not
    // match, so the date is not consulted and the file is sent. The W/ row passes because
    // revalidation uses the weak comparison.
    const Case cases[] = {
        {"If-None-Match: " + etag + "\r\n", 304},
        {"If-None-Match: \"other\", W/" + etag + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: \"other\"\r\n", 200},
        {"If-Modified-Since: " + lastModified + "\r\n", 304},
        {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + lastModified + "\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        for (const char* method : {"GET", "HEAD"}) {
            std::string request = std::string(method) + " /f.txt HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n";
            Reply v = ask(request);
            EXPECT_EQ(v.status, c.status);
            EXPECT_TRUE(v.keepAlive);
            EXPECT_EQ(v.headers["etag"], etag);
            if (c.status == 304 || std::string(method) == "HEAD") {
                EXPECT_EQ(v.body, "");
                EXPECT_EQ(v.pieces, 0u);
            }
        }
    }
    // A rewrite with a new time is a new tag.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
    // UTIME_OMIT leaves the access time alone and the second entry sets the modification time.
    // Content, size and inode stay the same, so only the time can change the tag.
    utimensat(AT_FDCWD, (root + "/f.txt").c_str(), times, 0);
    EXPECT_NE(ask(get("/f.txt")).headers["etag"], etag);
}

TEST_F(HttpAnswerTest, Ranges) {
    std::string etag = ask(get("/f.txt")).headers["etag"];
    // Both ends are inclusive, so 2-4 is three bytes.
    Reply one = ask(get("/f.txt", "Range: bytes=2-4\r\n"));
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one.body, "234");
    EXPECT_EQ(one.headers["content-range"], "bytes 2-4/20");

    // Of the 20 bytes, 0-1, 2-2 and 3-3 join into 0-3 although they are out of order, and 15- runs
    // to 19, which leaves two parts.
    Reply multi = ask(get("/f.txt", "Range: bytes=0-1,15-,3-3,2-2\r\n"));
    EXPECT_EQ(multi.status, 206);
    std::string type = multi.headers["content-type"];
    // The server picks the boundary, so it is cut out of the header after the 31-character prefix
    // and used to build the expected body.
    ASSERT_EQ(type.compare(0, 31, "multipart/byteranges; boundary="), 0) << type;
    std::string b = type.substr(31);
    EXPECT_EQ(multi.body, "\r\n--" + b +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-3/20\r\n\r\n" +
                              "0123" + "\r\n--" + b +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 15-19/20\r\n\r\n" +
                              "fghij" + "\r\n--" + b + "--\r\n");
    // With several parts each carries its own Content-Range, so the head has none.
    EXPECT_EQ(multi.headers.count("content-range"), 0u);

    // The ranges 0-0, 1-1 and so on to 16-16 are adjacent and merge into the single range 0-16.
    std::string seventeen = "Range: bytes=0-0";
    for (int i = 1; i < 17; i++) {
        seventeen += ',';
        seventeen += std::to_string(i);  // single bytes, none touching the next
        seventeen += '-';
        seventeen += std::to_string(i);
    }
    EXPECT_EQ(ask(get("/f.txt", seventeen + "\r\n")).status, 206);  // touching: one part after merging
    // Gives 0, 2, 4 and so on to 18, then 19 for each i from 10 up. 18 and 19 merge, which leaves
    // nine single bytes and 18-19.
    std::string apart = "Range: bytes=0-0";
    for (int i = 1; i < 17; i++) {
        apart += ',';
        apart += std::to_string(i * 2 > 19 ? 19 : i * 2);
        apart += '-';
        apart += std::to_string(i * 2 > 19 ? 19 : i * 2);
    }
    EXPECT_EQ(ask(get("/f.txt", apart + "\r\n")).status, 206);  // 10 apart after merging: within the bound
    // Seventeen ranges that do not touch need at least 33 bytes, more than f.txt has.
    writeFile(root + "/hundred.bin", std::string(100, 'h'));
    std::string many = "Range: bytes=0-0";
    for (int i = 1; i < 17; i++) {
        many += ',';
        many += std::to_string(i * 3);
        many += '-';
        many += std::to_string(i * 3);
    }
    EXPECT_EQ(ask(get("/hundred.bin", many + "\r\n")).status, 200);  // 17 parts: the whole file

    // The last byte of the file is at offset 19, so a range from 20 selects nothing; the answer
    // states the size in place of a range.
    Reply unsatisfiable = ask(get("/f.txt", "Range: bytes=20-\r\n"));
    EXPECT_EQ(unsatisfiable.status, 416);
    EXPECT_EQ(unsatisfiable.headers["content-range"], "bytes */20");
    EXPECT_TRUE(unsatisfiable.keepAlive);
    // If-Range: the current tag allows the range, another gives the whole file.
    EXPECT_EQ(ask(get("/f.txt", "Range: bytes=0-0\r\nIf-Range: " + etag + "\r\n")).status, 206);
    EXPECT_EQ(ask(get("/f.txt", "Range: bytes=0-0\r\nIf-Range: \"old\"\r\n")).status, 200);
    // HEAD ignores a range.
    EXPECT_EQ(ask("HEAD /f.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-0\r\n\r\n").status, 200);
}

TEST_F(HttpAnswerTest, PrecompressedVariants) {
    struct Case {
        std::string acceptEncoding;  // empty: no header
        std::string body;
        std::string encoding;
    };
    // An equal rating goes to br, while in "br;q=0.5, gzip" the unrated gzip counts as 1 and wins.
    const Case cases[] = {
        {"", "console.log('plain')\n", ""},         {"gzip, deflate, br", "BROTLI-BYTES", "br"},
        {"gzip", "GZIP-BYTES-HERE", "gzip"},        {"br;q=0.5, gzip", "GZIP-BYTES-HERE", "gzip"},
        {"identity", "console.log('plain')\n", ""},
    };
    std::map<std::string, std::string> tags;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.acceptEncoding);
        Reply r = ask(get("/app.js", c.acceptEncoding.empty() ? "" : "Accept-Encoding: " + c.acceptEncoding + "\r\n"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers["content-type"], "text/javascript; charset=utf-8");
        EXPECT_EQ(r.headers["vary"], "Accept-Encoding");  // on every answer for such a file
        EXPECT_EQ(r.headers.count("content-encoding") ? r.headers["content-encoding"] : "", c.encoding);
        tags[c.encoding] = r.headers["etag"];
    }
    // Five rows but three keys: the rows without a header and with identity both store the plain
    // file's tag.
    EXPECT_EQ(tags.size(), 3u);
    EXPECT_NE(tags["br"], tags[""]);
    EXPECT_NE(tags["gzip"], tags["br"]);
    // Revalidation and ranges work on the encoded bytes.
    EXPECT_EQ(ask(get("/app.js", "Accept-Encoding: br\r\nIf-None-Match: " + tags["br"] + "\r\n")).status, 304);
    // The br tag does not revalidate the gzip bytes, or a client could go on using a body in the
    // wrong encoding.
    EXPECT_EQ(ask(get("/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + tags["br"] + "\r\n")).status, 200);
    // The range counts in the 12 bytes of app.js.br, not in the plain file.
    Reply range = ask(get("/app.js", "Accept-Encoding: br\r\nRange: bytes=0-5\r\n"));
    EXPECT_EQ(range.body, "BROTLI");
    EXPECT_EQ(range.headers["content-range"], "bytes 0-5/12");
    Reply notModified = ask(get("/app.js", "Accept-Encoding: br\r\nIf-None-Match: " + tags["br"] + "\r\n"));
    EXPECT_EQ(notModified.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(notModified.headers["content-encoding"], "br");
    // The variant is not served without its file; a file without variants says no Vary.
    EXPECT_EQ(ask(get("/only.css", "Accept-Encoding: gzip\r\n")).status, 404);
    EXPECT_EQ(ask(get("/f.txt", "Accept-Encoding: gzip, br\r\n")).headers.count("vary"), 0u);
}

TEST_F(HttpAnswerTest, DirectoriesIndexesAndListing) {
    // The directory has no index and listing is still off, so it is refused.
    EXPECT_EQ(ask(get("/plain/")).status, 403);
    EXPECT_EQ(ask(get("/with%20index/")).body, "<p>index</p>");
    // Without the trailing slash, relative links in the index would resolve against the parent
    // directory. The location keeps the space percent-encoded.
    Reply redirect = ask(get("/with%20index"));
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.headers["location"], "/with%20index/");
    EXPECT_TRUE(redirect.keepAlive);
    // ask passes the site by pointer, so this holds from the next request on.
    site.list = true;
    Reply page = ask(get("/plain/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    // The same name is percent-encoded in the link and HTML-escaped in the text.
    EXPECT_NE(page.body.find("<a href=\"./%3Ca%26b%3E.txt\">&lt;a&amp;b&gt;.txt</a>"), std::string::npos) << page.body;
    // An index wins over the listing.
    EXPECT_EQ(ask(get("/with%20index/")).body, "<p>index</p>");
    Reply rootPage = ask(get("/"));
    EXPECT_NE(rootPage.body.find("href=\"./plain/\""), std::string::npos);
    EXPECT_NE(rootPage.body.find("href=\"./with%20index/\""), std::string::npos);
    EXPECT_EQ(ask("HEAD /plain/ HTTP/1.1\r\nHost: t\r\n\r\n").body, "");
}

TEST_F(HttpAnswerTest, ErrorsAndWhichKeepTheConnection) {
    struct Case {
        std::string request;
        int status;
        bool keepAlive;
    };
    // An ordinary refusal leaves the connection usable. It ends when the client asks for that,
    // when HTTP/1.0 does not ask to keep it, when the request has a transfer coding, and when the
    // target cannot be decoded.
    const Case cases[] = {
        {get("/missing"), 404, true},
        {get("/../x"), 403, true},
        {get("/fifo"), 403, true},  // referred to, never opened
        {"POST /f.txt HTTP/1.1\r\nHost: t\r\n\r\n", 405, true},
        {"BREW /f.txt HTTP/1.1\r\nHost: t\r\n\r\n", 501, true},
        {get("/missing", "Connection: close\r\n"), 404, false},
        {"GET /missing HTTP/1.0\r\n\r\n", 404, false},
        {get("/", "Transfer-Encoding: chunked\r\n"), 501, false},
        {get("/a%zz"), 400, false},
    };
    // Set before the loop, so that the missing header in each error answer means something; the
    // request for f.txt afterwards shows that it is in force.
    site.extraHeaders = STR("Cache-Control: max-age=60\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Reply r = ask(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.keepAlive, c.keepAlive);
        // The body of an error is its status line in short, such as "404 Not Found" and a newline.
        EXPECT_EQ(r.body, std::to_string(c.status) + " " + str(httpReason(c.status)) + "\n");
        EXPECT_EQ(r.headers.count("cache-control"), 0u);  // extra headers go on successes only
    }
    EXPECT_EQ(ask(get("/f.txt")).headers["cache-control"], "max-age=60");
    EXPECT_EQ(ask("POST / HTTP/1.1\r\nHost: t\r\n\r\n").headers["allow"], "GET, HEAD");
}

}  // namespace
