// The file server end to end: the built http_server on a port it picks,
// fetched from with curl (a client written elsewhere) over ::1 and 127.0.0.1,
// and with raw sockets for what curl would never send: pipelined requests,
// hostile and malformed requests, a client that trickles bytes, and one that
// stops reading a large body while another is served.
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <functional>
#include <set>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "net_support.h"
#include "orveklib/core.h"
#include "server_process.h"
#include "support.h"
#include "tls_certificates.h"

#ifndef ORVEK_HTTP_SERVER_PATH
#define ORVEK_HTTP_SERVER_PATH ""
#endif

using namespace net;

namespace {

const char* const CURL = "/usr/bin/curl";
const size_t MIB = 1024 * 1024;

// The site every test serves, made once: files of 0 B, 1 B and 1 MiB (and
// of 100 MiB for the tests that ask), an index in the root and in a
// subdirectory, a FIFO, links that point inside and outside, and a secret
// beside the root that must never be served.
struct Site {
    std::string base = makeTempDir();
    std::string root = base + "/www";
    std::string big;  // the 1 MiB file's bytes
    Site() {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        writeFile(root + "/empty.txt", "");
        writeFile(root + "/one.txt", "x");
        big = pattern(MIB, 3);
        writeFile(root + "/big.bin", big);
        writeFile(root + "/index.html", "<h1>root</h1>\n");
        writeFile(root + "/sub/index.html", "<h1>sub</h1>\n");
        writeFile(root + "/sub/style.css", "body{}\n");
        writeFile(base + "/secret", "do not serve\n");
        symlink("../secret", (root + "/out-link").c_str());
        symlink("sub/style.css", (root + "/in-link.css").c_str());
        mkfifo((root + "/fifo").c_str(), 0644);
        mkdir((root + "/a b").c_str(), 0755);
        mkdir((root + "/\\evil.example").c_str(), 0755);
        writeFile(root + "/16k.bin", pattern(16000, 7));
        // Precompressed variants: app.js with a real gzip beside it (for curl
        // to decode); style.css with both (bytes only compared).
        mkdir((root + "/pre").c_str(), 0755);
        std::string script;
        for (int i = 0; i < 200; i++) script += "console.log('line " + std::to_string(i) + "');\n";
        writeFile(root + "/pre/app.js", script);
        runProgram("/usr/bin/gzip", {"-kn9", root + "/pre/app.js"}, "/");
        writeFile(root + "/pre/style.css", "body { color: red }\n");
        writeFile(root + "/pre/style.css.br", "BR-BYTES");
        writeFile(root + "/pre/style.css.gz", "GZ-BYTES");
        // A directory without an index, for --list: names that need escaping.
        mkdir((root + "/list").c_str(), 0755);
        for (const char* name : {"a&b.txt", "<tag>.txt", "q\"uote's.txt", "sp ace.txt", "\xc3\xbcn\xc3\xaf.txt"}) {
            writeFile(root + "/list/" + name, name);
        }
        mkdir((root + "/list/d").c_str(), 0755);
    }
    ~Site() { std::system(("rm -rf '" + base + "'").c_str()); }

    // huge.bin, 100 MiB, made on first use: only two tests need it.
    void makeHuge() {
        std::string path = root + "/huge.bin";
        if (access(path.c_str(), F_OK) == 0) return;
        std::string block = pattern(4 * MIB, 5);
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 25; i++) out.write(block.data(), (std::streamsize)block.size());
    }
};

// Kept to the end of the process (every test serves it), then removed by the
// process that made it, never by a forked child that exits. Each test case runs
// in a process of its own, so a site left behind costs up to 100 MiB each time.
Site& site() {
    static Site* s = new Site();
    static pid_t owner = getpid();
    static int removal = atexit([] {
        if (getpid() == owner) delete s;
    });
    (void)removal;
    return *s;
}

// http_server in a child process with `args` before the directory. Every wait
// on it is bounded; a test that leaves it running has it killed.
struct HttpServer : ServerProcess {
    explicit HttpServer(std::vector<std::string> args = {}, rlim_t descriptors = 0)
        : ServerProcess(ORVEK_HTTP_SERVER_PATH, "http_server: listening on [::]:", withRoot(std::move(args)),
                        descriptors) {}

    std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(port) + path;
    }

    // The status line SIGUSR1 asks for ("" if none came within 3 s).
    std::string status() {
        kill(pid, SIGUSR1);
        std::string got;
        auto deadline = Clock::now() + std::chrono::seconds(3);
        char c;
        while (got.find('\n') == std::string::npos && waitReadable(out, msLeft(deadline)) && read(out, &c, 1) == 1) {
            got += c;
        }
        return got;
    }

private:
    static std::vector<std::string> withRoot(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", "0"});
        args.push_back(site().root);
        return args;
    }
};

RunResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sS", "--max-time", "60"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(CURL, all, "/");
}

std::string sha256(const std::string& path) {
    RunResult r = runProgram("/usr/bin/sha256sum", {path}, "/");
    return r.out.substr(0, 64);
}

// A connection to 127.0.0.1 (the server's IPv6 socket takes IPv4 too).
int connectIpv4(uint16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Response {
    int status = 0;                              // 0: no complete head arrived
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Reads one response from `buffered` (what has arrived and is not yet used)
// and the socket. `head` true: the request was HEAD, no body follows.
Response readResponse(int fd, std::string& buffered, bool head = false, int timeoutMs = 5000) {
    Response r;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
        std::string more = receive(fd, 1, msLeft(deadline));
        if (more.empty()) return r;
        buffered += more;
        std::string rest = receive(fd, 1 << 20, 5);  // and whatever else is waiting
        buffered += rest;
    }
    std::string text = buffered.substr(0, end);
    buffered.erase(0, end + 4);
    size_t lineEnd = text.find("\r\n");
    std::string statusLine = text.substr(0, lineEnd);
    if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return r;
    for (size_t at = lineEnd; at != std::string::npos && at < text.size();) {
        size_t next = text.find("\r\n", at + 2);
        std::string h = text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
            std::string name = h.substr(0, colon);
            for (char& c : name) c = (char)tolower((unsigned char)c);
            r.headers[name] = h.substr(colon + 2);
        }
        at = next;
    }
    size_t length =
        head ? 0 : (size_t)std::stoull(r.headers.count("content-length") ? r.headers["content-length"] : "0");
    while (buffered.size() < length) {
        std::string more = receive(fd, length - buffered.size(), msLeft(deadline));
        if (more.empty()) return r;
        buffered += more;
    }
    r.body = buffered.substr(0, length);
    buffered.erase(0, length);
    r.status = atoi(statusLine.c_str() + 9);
    return r;
}

// Whether the server ends the connection (end of stream or reset) within
// `timeoutMs`, whatever else it still sends.
bool closedWithin(int fd, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (msLeft(deadline) > 0) {
        if (!waitReadable(fd, msLeft(deadline))) return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

TEST(HttpServer, ListensOnOneLineAndEndsCleanlyOnSignals) {
    ASSERT_STRNE(ORVEK_HTTP_SERVER_PATH, "");
    for (int signal : {SIGTERM, SIGINT}) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string("threads ") + threads + ", signal " + std::to_string(signal));
            HttpServer server({"--threads", threads});
            ASSERT_NE(server.port, 0) << server.line;
            int fd = connectLoopback(server.port);  // a client still connected at the stop
            ASSERT_GE(fd, 0);
            EXPECT_EQ(server.stop(signal), 0);
            close(fd);
        }
    }
}

// Several loops share the port: many connections at once, each answered whole.
TEST(HttpServer, LoopsOnOnePortServeManyConnections) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({"--threads", "4"});
    ASSERT_NE(server.port, 0) << server.line;
    std::vector<int> fds;
    for (int i = 0; i < 64; i++) {
        int fd = i % 2 ? connectLoopback(server.port) : connectIpv4(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, get("/big.bin") + get("/one.txt")));
        fds.push_back(fd);
    }
    for (int fd : fds) {
        std::string buffered;
        Response big = readResponse(fd, buffered, false, 30000);
        EXPECT_EQ(big.status, 200);
        EXPECT_TRUE(big.body == site().big);
        EXPECT_EQ(readResponse(fd, buffered).body, "x");
        close(fd);
    }
}

TEST(HttpServer, RefusesBadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--port", "65536", "/tmp"},
        {"--threads", "0", "/tmp"},
        {"--threads", "x", "/tmp"},
        {"--idle-timeout", "-1", "/tmp"},
        {"--port", "80", "--bogus", "/tmp"},
        {"--header-timeout", "0", "/tmp"},
        {"--buffers", "0", "/tmp"},
        {"--max-clients", "many", "/tmp"},
        {"/tmp", "/var"},
        {"--port"},
    };
    for (const auto& args : cases) {
        RunResult r = runProgram(ORVEK_HTTP_SERVER_PATH, args, "/");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.find("usage: http_server"), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
    RunResult missing = runProgram(ORVEK_HTTP_SERVER_PATH, {"--port", "0", site().base + "/none"}, "/");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot open directory"), std::string::npos) << missing.err;
}

// Whole files byte for byte over both address families; the 100 MiB one by checksum.
TEST(HttpServer, CurlGetsFilesWhole) {
    SKIP_WITHOUT_OPENAT2();
    ASSERT_EQ(access(CURL, X_OK), 0) << "curl is missing: run scripts/install-deps.sh test";
    site().makeHuge();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    struct Case {
        std::string path;
        std::string file;  // under the root
        std::string type;
    };
    const Case cases[] = {
        {"/empty.txt", "empty.txt", "text/plain; charset=utf-8"},
        {"/one.txt", "one.txt", "text/plain; charset=utf-8"},
        {"/big.bin", "big.bin", "application/octet-stream"},
        {"/huge.bin", "huge.bin", "application/octet-stream"},
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/sub/", "sub/index.html", "text/html; charset=utf-8"},
        {"/in-link.css", "sub/style.css", "text/css; charset=utf-8"},
        {"/sub/%73tyle.css?v=1", "sub/style.css", "text/css; charset=utf-8"},
    };
    std::string downloaded = site().base + "/downloaded";
    for (const char* host : {"[::1]", "127.0.0.1"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(host) + c.path);
            unlink(downloaded.c_str());
            RunResult r = curl({"-o", downloaded, "-w", "%{http_code} %{content_type}", server.url(host, c.path)});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "200 " + c.type);
            if (c.file == "huge.bin") {
                EXPECT_EQ(sha256(downloaded), sha256(site().root + "/huge.bin"));
            } else {
                EXPECT_EQ(readFile(downloaded), readFile(site().root + "/" + c.file));
            }
        }
    }
    unlink(downloaded.c_str());
}

TEST(HttpServer, CurlHeadAndRanges) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    RunResult head = curl({"-I", server.url("[::1]", "/big.bin")});
    EXPECT_EQ(head.status, 0) << head.err;
    EXPECT_EQ(head.out.find("HTTP/1.1 200 OK\r\n"), 0u) << head.out;
    EXPECT_NE(head.out.find("Content-Length: 1048576\r\n"), std::string::npos);
    EXPECT_NE(head.out.find("\r\nLast-Modified: "), std::string::npos);
    EXPECT_NE(head.out.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(head.out.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos);

    struct Case {
        std::string range;
        std::string code;
        size_t first;
        size_t length;
    };
    const Case cases[] = {
        {"100-199", "206", 100, 100},
        {"1048000-", "206", 1048000, 576},
        {"-10", "206", MIB - 10, 10},
        {"2000000-", "416", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        RunResult r = curl({"-r", c.range, "-w", "\n%{http_code}", server.url("127.0.0.1", "/big.bin")});
        size_t split = r.out.rfind('\n');
        ASSERT_NE(split, std::string::npos);
        EXPECT_EQ(r.out.substr(split + 1), c.code);
        if (c.code == "206") {
            EXPECT_EQ(r.out.substr(0, split), site().big.substr(c.first, c.length));
        }
    }

    // A resumed download: the first 300,000 bytes are there, curl asks for the rest.
    std::string partial = site().base + "/partial";
    writeFile(partial, site().big.substr(0, 300000));
    RunResult resumed = curl({"-C", "-", "-o", partial, server.url("[::1]", "/big.bin")});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(readFile(partial), site().big);
}

// The range rules curl does not exercise: If-Range, HEAD, lists of ranges.
TEST(HttpServer, RangeRules) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    int fd = connectLoopback(server.port);
    ASSERT_GE(fd, 0);
    std::string buffered;
    ASSERT_TRUE(sendAll(fd, "HEAD /big.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string modified = readResponse(fd, buffered, true).headers["last-modified"];
    ASSERT_FALSE(modified.empty());
    struct Case {
        std::string headers;
        bool head;
        int status;
        std::string body;  // compared when not empty
    };
    const Case cases[] = {
        {"Range: bytes=1-2\r\nIf-Range: " + modified + "\r\n", false, 206, site().big.substr(1, 2)},
        {"Range: bytes=1-2\r\nIf-Range: \"some-tag\"\r\n", false, 200, site().big},
        {"Range: bytes=1-2\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n", false, 200, site().big},
        {"Range: bytes=1-2, 5-6, 3-3\r\n", false, 206, ""},  // multipart: byte for byte in the listing tests
        {"Range: bytes=1-2\r\n", true, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        ASSERT_TRUE(sendAll(
            fd, std::string(c.head ? "HEAD" : "GET") + " /big.bin HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n"));
        Response r = readResponse(fd, buffered, c.head);
        EXPECT_EQ(r.status, c.status);
        if (!c.body.empty()) {
            EXPECT_TRUE(r.body == c.body);
        }
    }
    close(fd);
}

TEST(HttpServer, CurlReusesTheConnectionForTwoUrls) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    for (const char* host : {"[::1]", "127.0.0.1"}) {
        RunResult r = curl(
            {"-v", "-o", "/dev/null", "-o", "/dev/null", server.url(host, "/one.txt"), server.url(host, "/big.bin")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
    }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    int fd = connectLoopback(server.port);
    ASSERT_GE(fd, 0);
    // Many requests in one send, the last asking to close; a body-sized one in the middle.
    std::string requests;
    std::vector<std::string> expected;
    for (int i = 0; i < 50; i++) {
        requests += get(i % 2 ? "/one.txt" : "/sub/style.css");
        expected.push_back(i % 2 ? "x" : "body{}\n");
    }
    requests +=
        get("/big.bin") + "HEAD /index.html HTTP/1.1\r\nHost: t\r\n\r\n" + get("/index.html", "Connection: close\r\n");
    ASSERT_TRUE(sendAll(fd, requests));
    std::string buffered;
    for (size_t i = 0; i < expected.size(); i++) {
        Response r = readResponse(fd, buffered);
        ASSERT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.body, expected[i]) << i;
    }
    Response big = readResponse(fd, buffered);
    EXPECT_EQ(big.status, 200);
    EXPECT_TRUE(big.body == site().big);
    Response head = readResponse(fd, buffered, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], "14");
    Response last = readResponse(fd, buffered);
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.body, "<h1>root</h1>\n");
    EXPECT_EQ(last.headers["connection"], "close");
    EXPECT_TRUE(closedWithin(fd, 5000));
    EXPECT_EQ(buffered, "");
    close(fd);
}

TEST(HttpServer, KeepAliveRules) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    struct Case {
        std::string request;
        std::string connectionHeader;  // "" when absent
        bool staysOpen;
    };
    const Case cases[] = {
        {get("/one.txt"), "", true},
        {get("/one.txt", "Connection: close\r\n"), "close", false},
        {"GET /one.txt HTTP/1.0\r\n\r\n", "close", false},
        {"GET /one.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
        {get("/sub"), "", true},  // a redirect to "/sub/" keeps the connection
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int fd = connectIpv4(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.request));
        std::string buffered;
        Response r = readResponse(fd, buffered);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.headers.count("connection") ? r.headers["connection"] : "", c.connectionHeader);
        if (r.status == 301) {
            EXPECT_EQ(r.headers["location"], "/sub/");
        }
        if (c.staysOpen) {
            // The same connection serves another request.
            ASSERT_TRUE(sendAll(fd, get("/one.txt")));
            EXPECT_EQ(readResponse(fd, buffered).body, "x");
        } else {
            EXPECT_TRUE(closedWithin(fd, 5000));
        }
        close(fd);
    }
}

// Hostile and malformed requests: the status and no byte from outside the
// root. An answer after which the next request can still be found (the
// framing intact) keeps the connection, and the request pipelined behind it
// is answered; after any other the connection closes, the request behind
// unanswered.
TEST(HttpServer, BadAndHostileRequests) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    struct Case {
        std::string request;
        int status;
        bool keeps = false;
    };
    const Case cases[] = {
        {get("/../secret"), 403, true},
        {get("/sub/../../secret"), 403, true},
        {get("/%2e%2e/secret"), 403, true},
        {get("/%2E%2E%2Fsecret"), 403, true},
        {get("/sub/..%2f..%2fsecret"), 403, true},
        {get("http://t/../secret"), 403, true},
        {get("/out-link"), 403, true},
        {get("/fifo"), 403, true},
        {get("/missing.html"), 404, true},
        {get("/one.txt/x"), 404, true},
        {get(site().base + "/secret"), 404, true},  // an absolute path is taken as under the root
        {"POST /index.html HTTP/1.1\r\nHost: t\r\n\r\n", 405, true},
        {"BREW /x HTTP/1.1\r\nHost: t\r\n\r\n", 501, true},
        {get("/big.bin", "Range: bytes=5000000-\r\n"), 416, true},
        {get("/missing.html", "Connection: close\r\n"), 404},
        {get("secret"), 400},
        {get("/a%zz"), 400},
        {get("/a%00"), 400},
        {"GET / HTTP/1.1\r\nHost: t\r\nBad header\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},
        {"\x16\x03\x01\x02\x01\x01\x01\x01\xfc\x03\x03\r\n\r\n", 400},  // a TLS hello
        {"POST /index.html HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 405},
        {get("/", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", 501},
        {get("/", "Content-Length: 4\r\n") + "body", 413},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
        {get("/", "X: " + std::string(17000, 'v') + "\r\n"), 431},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
        {"GET / HTTP/3.0\r\nHost: t\r\n\r\n", 505},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        int fd = connectLoopback(server.port);
        ASSERT_GE(fd, 0);
        // A good request behind the bad one: answered only when the framing is intact.
        ASSERT_TRUE(sendAll(fd, c.request + get("/one.txt")));
        std::string buffered;
        Response r = readResponse(fd, buffered);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.count("connection") ? r.headers["connection"] : "", c.keeps ? "" : "close");
        if (r.status == 405) {
            EXPECT_EQ(r.headers["allow"], "GET, HEAD");
        }
        if (r.status == 416) {
            EXPECT_EQ(r.headers["content-range"], "bytes */1048576");
        }
        EXPECT_EQ(r.body.find("do not serve"), std::string::npos);
        if (c.keeps) {
            EXPECT_EQ(readResponse(fd, buffered).body, "x");
        } else {
            EXPECT_TRUE(closedWithin(fd, 5000));
            EXPECT_EQ(buffered.find("HTTP/1.1"), std::string::npos);
        }
        close(fd);
    }
    // And after all of that it still serves.
    RunResult r = curl({server.url("[::1]", "/one.txt")});
    EXPECT_EQ(r.out, "x");
}

// A client that sends one byte a second never completes its request: it is
// closed at the idle timeout, unanswered, while another is served meanwhile.
TEST(HttpServer, TricklingClientIsClosedAtTheIdleTimeout) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({"--idle-timeout", "2"});
    ASSERT_NE(server.port, 0) << server.line;
    int slow = connectLoopback(server.port);
    ASSERT_GE(slow, 0);
    auto start = Clock::now();
    std::string request = get("/one.txt");
    bool closed = false;
    std::string got;
    for (size_t i = 0; i < request.size() && !closed; i++) {
        send(slow, &request[i], 1, MSG_NOSIGNAL);
        if (i == 1) {
            RunResult other = curl({server.url("127.0.0.1", "/one.txt")});
            EXPECT_EQ(other.out, "x");
        }
        // About a second until the next byte, watching for the close.
        auto next = Clock::now() + std::chrono::seconds(1);
        while (!closed && msLeft(next) > 0 && waitReadable(slow, msLeft(next))) {
            char buffer[256];
            ssize_t n = recv(slow, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, (size_t)n);
            closed = n == 0 || (n < 0 && errno != EAGAIN);
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    // The sweep runs once a second: closed within about a second of the timeout.
    EXPECT_GE(seconds, 1.0);
    EXPECT_LE(seconds, 6.0);
    close(slow);
}

// A client that stops reading a 100 MiB body holds only its own connection:
// another client gets the same file whole meanwhile, and the stalled one then
// gets every byte of its own once it reads again.
TEST(HttpServer, StalledReaderDoesNotHoldUpOthers) {
    SKIP_WITHOUT_OPENAT2();
    site().makeHuge();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    int stalled = connectLoopback(server.port);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(sendAll(stalled, get("/huge.bin")));
    ASSERT_TRUE(waitUnread(stalled, 1));  // its response has started

    std::string downloaded = site().base + "/while-stalled";
    RunResult other = curl({"-o", downloaded, "-w", "%{http_code}", server.url("[::1]", "/huge.bin")});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "200");
    EXPECT_EQ(sha256(downloaded), sha256(site().root + "/huge.bin"));
    unlink(downloaded.c_str());

    // Now the stalled one reads: all of its body, intact.
    std::string buffered;
    Response r = readResponse(stalled, buffered, false, 60000);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 100 * MIB);
    std::string expected = pattern(4 * MIB, 5);
    bool same = true;
    for (size_t at = 0; at < r.body.size() && same; at += expected.size()) {
        same = r.body.compare(at, expected.size(), expected) == 0;
    }
    EXPECT_TRUE(same);
    close(stalled);
}

// A directory's redirect names this server whatever the target looked like:
// built from the normalised path, percent-encoded, one leading '/'.
TEST(HttpServer, DirectoryRedirectStaysOnThisServer) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    struct Case {
        std::string target;
        std::string location;
    };
    const Case cases[] = {
        {"/sub", "/sub/"},
        {"//evil.example/../sub", "/sub/"},
        {"///evil.example/../sub", "/sub/"},
        {"/./sub", "/sub/"},
        {"/%73ub", "/sub/"},
        {"http://t//sub", "/sub/"},
        {"/a%20b", "/a%20b/"},
        {"/%5Cevil.example", "/%5Cevil.example/"},
    };
    int fd = connectLoopback(server.port);
    ASSERT_GE(fd, 0);
    std::string buffered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(sendAll(fd, get(c.target)));
        Response r = readResponse(fd, buffered);
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.headers["location"], c.location);
    }
    close(fd);
}

// A FIFO or socket under the root is refused without being opened: a local
// writer blocked in opening the FIFO stays blocked.
TEST(HttpServer, NonRegularFilesAreNeverOpened) {
    SKIP_WITHOUT_OPENAT2();
    std::string fifo = site().root + "/waiting-fifo";
    std::string socketPath = site().root + "/unix-socket";
    unlink(fifo.c_str());
    unlink(socketPath.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int unixSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(unixSocket, (sockaddr*)&address, sizeof address), 0);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);  // blocks until a reader opens it
        _exit(fd >= 0 ? 0 : 1);
    }
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    for (const char* path : {"/waiting-fifo", "/unix-socket"}) {
        SCOPED_TRACE(path);
        int fd = connectLoopback(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, get(path)));
        std::string buffered;
        EXPECT_EQ(readResponse(fd, buffered).status, 403);
        close(fd);
    }
    usleep(300 * 1000);
    EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the FIFO's writer was let go";
    int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    waitpid(writer, nullptr, 0);
    close(release);
    close(unixSocket);
    unlink(fifo.c_str());
    unlink(socketPath.c_str());
}

// With few descriptors, connections queued behind a failed accept are not
// stranded: each is answered or closed at once, and once the clients leave
// the server serves again.
TEST(HttpServer, NoQueuedConnectionWaitsWhenDescriptorsRunOut) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({}, 24);
    ASSERT_NE(server.port, 0) << server.line;
    std::vector<int> fds;
    for (int i = 0; i < 40; i++) {
        int fd = connectLoopback(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, get("/one.txt")));
        fds.push_back(fd);
    }
    int answered = 0, closed = 0;
    for (int fd : fds) {
        std::string buffered;
        Response r = readResponse(fd, buffered, false, 3000);
        if (r.status != 0) {
            answered++;
        } else if (closedWithin(fd, 100)) {
            closed++;
        }
    }
    EXPECT_EQ(answered + closed, 40) << answered << " answered, " << closed << " closed";
    EXPECT_GT(answered, 0);
    EXPECT_GT(closed, 0);
    for (int fd : fds) close(fd);
    usleep(200 * 1000);
    RunResult r = curl({server.url("[::1]", "/one.txt")});
    EXPECT_EQ(r.out, "x");
}

// "buffers in use U of B" from a status line.
// `count` connections that each send `half` (a request without its end) and
// hold it, after time for the server to read them; -1 in place of a
// connection that could not be made or sent on.
std::vector<int> holdHalfRequests(uint16 port, int count, const std::string& half) {
    std::vector<int> holders;
    for (int i = 0; i < count; i++) {
        int fd = connectLoopback(port);
        if (fd >= 0 && !sendAll(fd, half)) {
            close(fd);
            fd = -1;
        }
        holders.push_back(fd);
    }
    usleep(200 * 1000);
    return holders;
}

size_t buffersInUse(const std::string& status) {
    size_t at = status.find("buffers in use ");
    return at == std::string::npos ? (size_t)-1 : (size_t)atol(status.c_str() + at + 15);
}

// Clients holding half requests take every chunk; they hurt nobody but
// themselves: the next half request is answered 503, complete requests are
// served, an answer the kernel does not take at once waits in the output
// reserve, the holders themselves finish normally, and past the header
// timeout a holder is answered 408 and closed.
TEST(HttpServer, HalfRequestsCannotDrainThePool) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({"--buffers", "4", "--max-clients", "64", "--header-timeout", "3"});
    ASSERT_NE(server.port, 0) << server.line;
    const std::string half = "GET /one.txt HTTP/1.1\r\nHost: x\r\n";
    std::vector<int> holders = holdHalfRequests(server.port, 4, half);
    ASSERT_EQ(std::count(holders.begin(), holders.end(), -1), 0);
    EXPECT_EQ(buffersInUse(server.status()), 4u);

    struct Case {
        const char* name;
        std::string first, second;  // sent in two parts, 100 ms apart ("" second: one part)
        int status;
        bool closes;
    };
    const Case cases[] = {
        {"a half request", half, "", 503, true},
        {"a request in two reads", half, "\r\n", 503, true},
        {"a whole request", get("/one.txt"), "", 200, false},
        {"a redirect", get("/sub"), "", 301, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectLoopback(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.first));
        if (!c.second.empty()) {
            usleep(100 * 1000);
            sendAll(fd, c.second);
        }
        std::string buffered;
        Response r = readResponse(fd, buffered, false, 2000);
        EXPECT_EQ(r.status, c.status);
        if (c.closes) {
            EXPECT_TRUE(closedWithin(fd, 2000));
        }
        close(fd);
    }

    // A reader with a small receive buffer that pipelines more than the
    // kernel takes at once: the rest, and the requests behind it, wait in the
    // reserve, and everything arrives whole.
    int slow = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 2048;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in6 address = loopback(server.port);
    ASSERT_EQ(connect(slow, (sockaddr*)&address, sizeof address), 0);
    std::string requests;
    // More than the send buffer's largest size (4 MiB here) and the receive buffer.
    for (int i = 0; i < 320; i++) requests += get("/16k.bin");
    ASSERT_TRUE(sendAll(slow, requests));
    usleep(300 * 1000);
    std::string reserveStatus = server.status();
    std::string buffered;
    for (int i = 0; i < 320; i++) {
        Response r = readResponse(slow, buffered);
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_TRUE(r.body == pattern(16000, 7)) << i;
    }
    close(slow);
    EXPECT_NE(reserveStatus.find("output reserve 2 of 2"), std::string::npos) << reserveStatus;

    // The holders were kept: the first two finish their requests and are served.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(sendAll(holders[i], "\r\n"));
        std::string rest;
        Response r = readResponse(holders[i], rest);
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.body, "x");
    }
    // The others time out: 408, then the close, within the header timeout
    // (3 s from their first byte) and a sweep.
    for (size_t i = 2; i < holders.size(); i++) {
        std::string rest;
        Response r = readResponse(holders[i], rest, false, 6000);
        EXPECT_EQ(r.status, 408) << i;
        EXPECT_TRUE(closedWithin(holders[i], 3000)) << i;
    }
    for (int fd : holders) close(fd);
    EXPECT_EQ(buffersInUse(server.status()), 0u);
}

// A full client list makes room for a newcomer by closing the connection idle
// longest with nothing in progress; a connection with a request in progress
// is never the one closed.
TEST(HttpServer, AFullClientListAdmitsANewcomer) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({"--max-clients", "4", "--header-timeout", "20"});
    ASSERT_NE(server.port, 0) << server.line;
    // In order of their last request: two idle keep-alive connections, then
    // two holders of half requests.
    std::vector<int> idle, holders;
    for (int i = 0; i < 2; i++) {
        int fd = connectLoopback(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, get("/one.txt")));
        std::string buffered;
        ASSERT_EQ(readResponse(fd, buffered).status, 200);
        idle.push_back(fd);
        usleep(1100 * 1000);  // the loop's clock counts seconds
    }
    for (int fd : holdHalfRequests(server.port, 2, "GET /one.txt HTTP/1.1\r\n")) {
        ASSERT_GE(fd, 0);
        holders.push_back(fd);
    }
    // Each newcomer is served at once: the idle connections make room, the
    // one idle longest first; newcomers stay connected.
    std::vector<int> newcomers;
    for (size_t i = 0; i < idle.size(); i++) {
        SCOPED_TRACE(i);
        auto start = Clock::now();
        int fd = connectLoopback(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, get("/one.txt")));
        std::string buffered;
        EXPECT_EQ(readResponse(fd, buffered, false, 5000).body, "x");
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
        newcomers.push_back(fd);
        EXPECT_TRUE(closedWithin(idle[i], 1000));
        if (i + 1 < idle.size()) {
            EXPECT_FALSE(closedWithin(idle[i + 1], 100));
        }
    }
    // Only holders and newcomers left: a plain curl is served at the cost of
    // the idler newcomer, and the holders are kept to finish their requests.
    RunResult r = curl({"--max-time", "5", server.url("127.0.0.1", "/one.txt")});
    EXPECT_EQ(r.out, "x");
    EXPECT_TRUE(closedWithin(newcomers[0], 1000));
    for (int fd : holders) {
        ASSERT_TRUE(sendAll(fd, "Host: x\r\n\r\n"));
        std::string buffered;
        EXPECT_EQ(readResponse(fd, buffered).body, "x");
    }
    for (int fd : newcomers) close(fd);
    for (int fd : idle) close(fd);
    for (int fd : holders) close(fd);
}

// How the end of a stream came: "end" (a clean end of stream), "reset", or
// "open" when neither came within `timeoutMs`. What arrives before it is
// added to `*got`, when given.
std::string streamEnd(int fd, int timeoutMs, std::string* got = nullptr) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (msLeft(deadline) > 0) {
        if (!waitReadable(fd, msLeft(deadline))) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 && got) got->append(buffer, (size_t)n);
        if (n == 0) return "end";
        if (n < 0 && errno != EAGAIN && errno != EINTR) return errno == ECONNRESET ? "reset" : strerror(errno);
    }
    return "open";
}

// A refused request with more bytes behind it than the server reads: the
// answer arrives whole and the stream ends cleanly. Closing with those bytes
// unread would reset the connection instead, which can destroy the answer.
TEST(HttpServer, ARefusalWithUnreadInputBehindItLingersAndEndsCleanly) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    int fd = connectLoopback(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, get("/", "Content-Length: 300000\r\n") + std::string(300000, 'b')));
    // Read raw: the reset, if it comes, is the first failed read.
    std::string got;
    EXPECT_EQ(streamEnd(fd, 5000, &got), "end");
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 413 "), 0) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    close(fd);
}

// A file that shrinks while it is streamed cannot give the length its head
// promised: the connection is closed, so that the client sees the body cut
// short instead of waiting for bytes that never come.
TEST(HttpServer, AFileThatShrinksWhileSentEndsItsConnection) {
    SKIP_WITHOUT_OPENAT2();
    std::string path = site().root + "/shrinking.bin";
    writeFile(path, pattern(32 * MIB, 9));
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in6 address = loopback(server.port);
    ASSERT_EQ(connect(fd, (sockaddr*)&address, sizeof address), 0);
    ASSERT_TRUE(sendAll(fd, get("/shrinking.bin")));
    ASSERT_TRUE(waitUnread(fd, 1));  // the head and the first bytes are out; the rest waits for the reader
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    // Whatever the server still sends, a MiB at a time, until it stops.
    size_t received = 0;
    for (int i = 0; i < 64; i++) {
        std::string more = receive(fd, MIB, 2000);
        received += more.size();
        if (more.size() < MIB) break;
    }
    EXPECT_NE(streamEnd(fd, 5000), "open") << "the connection stayed open after a short body";
    EXPECT_LT(received, 32 * MIB);
    close(fd);
    unlink(path.c_str());
}

// "put back N" from a status line: the turns that ended back in line.
long turnsPutBack(const std::string& status) {
    size_t at = status.find("put back ");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 9);
}

// A client that pipelines more requests than a turn answers goes back in line
// behind the others after each turn's share, and all its answers still come
// in order.
TEST(HttpServer, PipelinedRequestsBeyondATurnsShareGoBackInLine) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    EXPECT_EQ(turnsPutBack(server.status()), 0);
    int fd = connectLoopback(server.port);
    ASSERT_GE(fd, 0);
    const int count = 200;  // more than three turns' share of 64
    std::string requests;
    for (int i = 0; i < count; i++) requests += get(i % 2 ? "/one.txt" : "/empty.txt");
    ASSERT_TRUE(sendAll(fd, requests));
    std::string buffered;
    for (int i = 0; i < count; i++) {
        Response r = readResponse(fd, buffered);
        ASSERT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.body, i % 2 ? "x" : "") << i;
    }
    EXPECT_GE(turnsPutBack(server.status()), count / 64);
    close(fd);
}

// With every place taken by a request in progress, a newcomer waits in the
// backlog; the moment a place frees, it is taken and served, with no new
// connection needed to raise another accept event.
TEST(HttpServer, AConnectionWaitingForAPlaceIsTakenWhenOneFrees) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({"--max-clients", "2", "--header-timeout", "20"});
    ASSERT_NE(server.port, 0) << server.line;
    std::vector<int> holders;
    for (int fd : holdHalfRequests(server.port, 2, "GET /one.txt HTTP/1.1\r\n")) {
        ASSERT_GE(fd, 0);
        holders.push_back(fd);
    }
    int waiting = connectLoopback(server.port);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(sendAll(waiting, get("/one.txt")));
    std::string buffered;
    EXPECT_EQ(readResponse(waiting, buffered, false, 300).status, 0) << "served before a place was free";
    close(holders[0]);
    Response r = readResponse(waiting, buffered, false, 5000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "x");
    close(waiting);
    close(holders[1]);
}

// ---------------------------------------------------------------------------
// Revalidation, types, precompressed files, multipart ranges, listing, the
// access log, extra headers and HTTPS.

// Everything the server sends on `fd` until it closes (at most 10 s).
std::string readUntilClosed(int fd) {
    std::string all;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    char buffer[65536];
    while (msLeft(deadline) > 0 && waitReadable(fd, msLeft(deadline))) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, (size_t)n);
    }
    return all;
}

// Everything the server answers to `requests` on a new connection, until it closes.
std::string readUntilClosedAfter(uint16 port, const std::string& requests) {
    int fd = connectLoopback(port);
    sendAll(fd, requests);
    std::string all = readUntilClosed(fd);
    close(fd);
    return all;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The lines h11 (a strict client parser) makes of `bytes` as the answers to
// `requests` ("METHOD:TARGET"): "status body-length" and the `headers` named.
RunResult strictParse(const std::string& bytes, const std::vector<std::string>& requests,
                      const std::vector<std::string>& headers = {}) {
    std::string dir = makeTempDir();
    writeFile(dir + "/bytes", bytes);
    std::vector<std::string> args = {ORVEK_SOURCE_DIR "/tests/h11_check.py", dir + "/bytes"};
    args.insert(args.end(), requests.begin(), requests.end());
    for (const std::string& h : headers) {
        args.push_back("-H");
        args.push_back(h);
    }
    RunResult r = runProgram("/usr/bin/python3", args, "/");
    std::system(("rm -rf '" + dir + "'").c_str());
    return r;
}

// One answer to `request` on a connection of its own.
Response ask(uint16 port, const std::string& request, bool head = false) {
    int fd = connectLoopback(port);
    std::string buffered;
    sendAll(fd, request);
    Response r = readResponse(fd, buffered, head);
    close(fd);
    return r;
}

TEST(HttpServer, RevalidationWithCurl) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    std::string dir = makeTempDir();
    std::string url = server.url("[::1]", "/one.txt");
    RunResult first = curl({"--etag-save", dir + "/etag", "-o", dir + "/body", "-w", "%{http_code}", url});
    EXPECT_EQ(first.out, "200");
    EXPECT_EQ(readFile(dir + "/body"), "x");
    RunResult again = curl({"--etag-compare", dir + "/etag", "-o", dir + "/body2", "-w", "%{http_code}", url});
    EXPECT_EQ(again.out, "304");
    EXPECT_EQ(readFile(dir + "/body2"), "");
    std::string modified = ask(server.port, "HEAD /one.txt HTTP/1.1\r\nHost: t\r\n\r\n", true).headers["last-modified"];
    EXPECT_EQ(curl({"-z", modified, "-o", "/dev/null", "-w", "%{http_code}", url}).out, "304");
    EXPECT_EQ(curl({"-z", "Thu, 01 Jan 1970 00:00:00 GMT", "-o", "/dev/null", "-w", "%{http_code}", url}).out, "200");
    std::string etag = readFile(dir + "/etag");
    while (!etag.empty() && (etag.back() == '\n' || etag.back() == '\r')) etag.pop_back();
    // HEAD alike; If-None-Match decides over If-Modified-Since; a 304 has no
    // body, so the answer pipelined behind it follows at once.
    int fd = connectLoopback(server.port);
    std::string buffered;
    ASSERT_TRUE(sendAll(fd, "HEAD /one.txt HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + etag + "\r\n\r\n" +
                                get("/one.txt", "If-None-Match: \"stale\"\r\nIf-Modified-Since: " + modified + "\r\n") +
                                get("/one.txt", "If-None-Match: " + etag + "\r\n") + get("/one.txt")));
    Response head = readResponse(fd, buffered, true);
    EXPECT_EQ(head.status, 304);
    EXPECT_EQ(head.headers["etag"], etag);
    EXPECT_EQ(readResponse(fd, buffered).status, 200);
    EXPECT_EQ(readResponse(fd, buffered, true).status, 304);  // no body, whatever Content-Length says
    Response last = readResponse(fd, buffered);
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.body, "x");
    close(fd);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Every kind of answer, pipelined on one connection, read back by a strict
// client parser: each is valid HTTP/1.1 and the next is found after it.
TEST(HttpServer, AStrictParserAcceptsEveryAnswer) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({"--header", "Cache-Control: max-age=60"});
    ASSERT_NE(server.port, 0) << server.line;
    std::string etag = ask(server.port, "HEAD /one.txt HTTP/1.1\r\nHost: t\r\n\r\n", true).headers["etag"];
    ASSERT_FALSE(etag.empty());
    struct Case {
        std::string method, target, headers;
        std::string expected;  // "status length content-encoding vary cache-control"
    };
    const Case cases[] = {
        {"GET", "/missing.html", "", "404 14 - - -"},
        {"GET", "/one.txt", "", "200 1 - - max-age=60"},
        {"HEAD", "/one.txt", "", "200 0 - - max-age=60"},
        {"GET", "/one.txt", "If-None-Match: " + etag + "\r\n", "304 0 - - max-age=60"},
        {"GET", "/big.bin", "Range: bytes=0-9,100-109\r\n", ""},  // multipart: its length checked below
        {"GET", "/pre/style.css", "Accept-Encoding: br\r\n", "200 8 br Accept-Encoding max-age=60"},
        {"GET", "/pre/style.css", "", "200 20 - Accept-Encoding max-age=60"},
        {"GET", "/sub", "", "301 0 - - max-age=60"},
        {"POST", "/one.txt", "", "405 23 - - -"},
        {"GET", "/empty.txt", "", "200 0 - - max-age=60"},
        {"GET", "/big.bin", "Range: bytes=2000000-\r\n", "416 26 - - -"},
        {"GET", "/list/", "", "403 14 - - -"},
        {"GET", "/one.txt", "Connection: close\r\n", "200 1 - - max-age=60"},
    };
    std::string requests;
    std::vector<std::string> named;
    for (const Case& c : cases) {
        requests += c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n";
        named.push_back(c.method + ":" + c.target);
    }
    int fd = connectLoopback(server.port);
    ASSERT_TRUE(sendAll(fd, requests));
    std::string bytes = readUntilClosed(fd);
    close(fd);
    RunResult r = strictParse(bytes, named, {"content-encoding", "vary", "cache-control"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), sizeof cases / sizeof *cases) << r.out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (cases[i].expected.empty()) {
            EXPECT_EQ(lines[i].compare(0, 4, "206 "), 0) << lines[i];
        } else {
            EXPECT_EQ(lines[i], cases[i].expected) << cases[i].target;
        }
    }
}

TEST(HttpServer, LaterMinorVersionsAreAnsweredAs11) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    Response r = ask(server.port, "GET /one.txt HTTP/1.7\r\nHost: t\r\n\r\n");  // readResponse wants "HTTP/1.1 "
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "x");
}

// Several ranges: one multipart/byteranges body, overlapping ranges merged,
// each part with its Content-Range, byte for byte; more than 16 parts after
// merging get the whole file.
TEST(HttpServer, MultipleRanges) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    Response r = ask(server.port, get("/big.bin", "Range: bytes=200-299,0-99,150-249\r\n"));
    ASSERT_EQ(r.status, 206);
    std::string type = r.headers["content-type"];
    ASSERT_EQ(type.compare(0, 31, "multipart/byteranges; boundary="), 0) << type;
    std::string b = type.substr(31);
    const std::string& big = site().big;
    std::string expected =
        "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-99/1048576\r\n\r\n" +
        big.substr(0, 100) + "\r\n--" + b +
        "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 150-299/1048576\r\n\r\n" +
        big.substr(150, 150) + "\r\n--" + b + "--\r\n";
    EXPECT_TRUE(r.body == expected);
    EXPECT_EQ(r.headers.count("content-range"), 0u);
    // Parts larger than go beside the head stream from the file between their heads.
    r = ask(server.port, get("/big.bin", "Range: bytes=0-99999,500000-\r\n"));
    ASSERT_EQ(r.status, 206);
    b = r.headers["content-type"].substr(31);
    expected = "\r\n--" + b +
               "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-99999/1048576\r\n\r\n" +
               big.substr(0, 100000) + "\r\n--" + b +
               "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 500000-1048575/1048576\r\n\r\n" +
               big.substr(500000) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(r.body.size(), expected.size());
    EXPECT_TRUE(r.body == expected);
    // curl's -r asks for both, and gets both.
    RunResult c = curl({"-r", "0-9,20-29", server.url("127.0.0.1", "/big.bin")});
    EXPECT_NE(c.out.find("Content-Range: bytes 0-9/1048576"), std::string::npos);
    EXPECT_NE(c.out.find("Content-Range: bytes 20-29/1048576"), std::string::npos);
    std::string seventeen = "0-4";
    for (int i = 1; i < 17; i++) {
        seventeen += ',';
        seventeen += std::to_string(i * 10);
        seventeen += '-';
        seventeen += std::to_string(i * 10 + 4);
    }
    c = curl({"-r", seventeen, "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
              server.url("127.0.0.1", "/big.bin")});
    EXPECT_EQ(c.out, "200 1048576");
}

TEST(HttpServer, PrecompressedFiles) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    std::string plain = readFile(site().root + "/pre/app.js");
    // curl asks for gzip and br, gets the .gz (no .br beside it) and decodes it.
    RunResult c = curl({"--compressed", "-D", "-", server.url("[::1]", "/pre/app.js")});
    EXPECT_NE(c.out.find("Content-Encoding: gzip\r\n"), std::string::npos) << c.out.substr(0, 400);
    EXPECT_NE(c.out.find("Vary: Accept-Encoding\r\n"), std::string::npos);
    EXPECT_EQ(c.out.substr(c.out.find("\r\n\r\n") + 4), plain);
    RunResult identity = curl({"-D", "-", server.url("[::1]", "/pre/app.js")});
    EXPECT_EQ(identity.out.find("Content-Encoding"), std::string::npos);
    EXPECT_NE(identity.out.find("Vary: Accept-Encoding\r\n"), std::string::npos);
    EXPECT_EQ(identity.out.substr(identity.out.find("\r\n\r\n") + 4), plain);
    struct Case {
        std::string acceptEncoding;
        std::string body;
    };
    const Case cases[] = {
        {"br, gzip", "BR-BYTES"},  // br first at equal q
        {"gzip;q=1, br;q=0.9", "GZ-BYTES"},
        {"br;q=0", "body { color: red }\n"},
        {"", "body { color: red }\n"},
    };
    std::set<std::string> tags;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.acceptEncoding);
        Response r =
            ask(server.port,
                get("/pre/style.css", k.acceptEncoding.empty() ? "" : "Accept-Encoding: " + k.acceptEncoding + "\r\n"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.body);
        EXPECT_EQ(r.headers["vary"], "Accept-Encoding");
        EXPECT_EQ(r.headers["content-type"], "text/css; charset=utf-8");
        tags.insert(r.headers["etag"]);
    }
    EXPECT_EQ(tags.size(), 3u);  // one per encoding
    Response part = ask(server.port, get("/pre/style.css", "Accept-Encoding: br\r\nRange: bytes=3-\r\n"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "BYTES");  // ranges over the encoded bytes
    EXPECT_EQ(part.headers["content-range"], "bytes 3-7/8");
}

TEST(HttpServer, ContentTypesFromTheSystemTable) {
    SKIP_WITHOUT_OPENAT2();
    if (access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types (the media-types package)";
    std::string dir = site().root + "/types";
    mkdir(dir.c_str(), 0755);
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    const std::pair<const char*, const char*> cases[] = {
        {"f.woff2", "font/woff2"}, {"i.avif", "image/avif"},
        {"i.webp", "image/webp"},  {"d.pdf", "application/pdf"},
        {"v.mp4", "video/mp4"},    {"x.xml", "application/xml"},
        {"g.gif", "image/gif"},    {"r.txt", "text/plain; charset=utf-8"},
    };
    for (auto& c : cases) {
        writeFile(dir + "/" + c.first, "x");
        EXPECT_EQ(ask(server.port, get(std::string("/types/") + c.first)).headers["content-type"], c.second) << c.first;
    }
}

TEST(HttpServer, DirectoryListing) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({"--list"});
    ASSERT_NE(server.port, 0) << server.line;
    Response page = ask(server.port, get("/list/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    const char* rows[] = {
        "<a href=\"./%3Ctag%3E.txt\">&lt;tag&gt;.txt</a>",
        "<a href=\"./a%26b.txt\">a&amp;b.txt</a>",
        "<a href=\"./d/\">d/</a>",
        "<a href=\"./q%22uote%27s.txt\">q&quot;uote&#39;s.txt</a>",
        "<a href=\"./sp%20ace.txt\">sp ace.txt</a>",
        "<a href=\"./%C3%BCn%C3%AF.txt\">\xc3\xbcn\xc3\xaf.txt</a>",
    };
    size_t at = 0;
    for (const char* row : rows) {  // sorted by the bytes of the names
        size_t found = page.body.find(row, at);
        EXPECT_NE(found, std::string::npos) << row << "\n" << page.body;
        if (found != std::string::npos) at = found;
    }
    // Each link leads to its file.
    for (const char* link : {"%3Ctag%3E.txt", "a%26b.txt", "q%22uote%27s.txt", "sp%20ace.txt", "%C3%BCn%C3%AF.txt"}) {
        Response f = ask(server.port, get(std::string("/list/") + link));
        EXPECT_EQ(f.status, 200) << link;
    }
    EXPECT_EQ(ask(server.port, get("/sub/")).body, "<h1>sub</h1>\n");  // an index wins
    EXPECT_EQ(ask(server.port, get("/list/d/")).status, 200);
    RunResult r =
        strictParse(readUntilClosedAfter(server.port, get("/list/", "Connection: close\r\n")), {"GET:/list/"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(HttpServer, AccessLogLines) {
    SKIP_WITHOUT_OPENAT2();
    std::string dir = makeTempDir();
    std::string log = dir + "/access.log";
    HttpServer server({"--access-log", log});
    ASSERT_NE(server.port, 0) << server.line;
    std::string etag = ask(server.port, "HEAD /one.txt HTTP/1.1\r\nHost: t\r\n\r\n", true).headers["etag"];
    curl({"-A", "agent \"007\"", "-e", "http://ref/", "-o", "/dev/null", server.url("127.0.0.1", "/one.txt")});
    ask(server.port, get("/missing.html"));
    ask(server.port, get("/one.txt", "If-None-Match: " + etag + "\r\n"));
    ask(server.port, get("/big.bin", "Range: bytes=0-9\r\n"));
    ask(server.port, get("/big.bin"));  // streamed: logged once its last byte is out
    // Out within a second or two, without a stop.
    std::vector<std::string> lines;
    for (int i = 0; i < 50 && lines.size() < 6; i++) {
        usleep(100000);
        lines = linesOf(readFile(log));
    }
    ASSERT_EQ(lines.size(), 6u) << readFile(log);
    const char* expected[] = {
        "\"HEAD /one.txt HTTP/1.1\" 200 - \"-\" \"-\"",
        "\"GET /one.txt HTTP/1.1\" 200 1 \"http://ref/\" \"agent \\x22007\\x22\"",
        "\"GET /missing.html HTTP/1.1\" 404 14 \"-\" \"-\"",
        "\"GET /one.txt HTTP/1.1\" 304 - \"-\" \"-\"",
        "\"GET /big.bin HTTP/1.1\" 206 10 \"-\" \"-\"",
        "\"GET /big.bin HTTP/1.1\" 200 1048576 \"-\" \"-\"",
    };
    for (size_t i = 0; i < lines.size(); i++) {
        // "client - - [dd/Mon/yyyy:hh:mm:ss +0000] " and the rest.
        const std::string& line = lines[i];
        size_t open = line.find(" - - [");
        ASSERT_NE(open, std::string::npos) << line;
        std::string client = line.substr(0, open);
        EXPECT_TRUE(client == "::1" || client == "127.0.0.1") << line;
        std::string time = line.substr(open + 6, 26);
        const std::string shape = "00/Aaa/0000:00:00:00 +0000";
        ASSERT_EQ(time.size(), shape.size()) << line;
        for (size_t k = 0; k < shape.size(); k++) {
            bool fits = shape[k] == '0'   ? isdigit((unsigned char)time[k]) != 0
                        : shape[k] == 'A' ? isupper((unsigned char)time[k]) != 0
                        : shape[k] == 'a' ? islower((unsigned char)time[k]) != 0
                                          : time[k] == shape[k];
            EXPECT_TRUE(fits) << line;
        }
        EXPECT_EQ(line.substr(open + 6 + 26, 2), "] ");
        EXPECT_EQ(line.substr(open + 6 + 28), expected[i]);
    }
    EXPECT_EQ(server.stop(), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The log on standard output, into a pipe nobody reads: it fills, lines are
// dropped, and every request is still answered.
TEST(HttpServer, AStalledLogReaderNeverStallsServing) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({"--access-log", "-"});
    ASSERT_NE(server.port, 0) << server.line;
    int fd = connectLoopback(server.port);
    std::string batch;
    for (int i = 0; i < 100; i++) batch += get("/one.txt", "User-Agent: " + std::string(500, 'u') + "\r\n");
    std::string buffered;
    int answered = 0;
    for (int round = 0; round < 20; round++) {  // 2,000 lines of about 600 bytes: far past a pipe's 64 KiB
        ASSERT_TRUE(sendAll(fd, batch));
        for (int i = 0; i < 100; i++) answered += readResponse(fd, buffered).body == "x";
    }
    EXPECT_EQ(answered, 2000);
    close(fd);
    EXPECT_EQ(server.stop(), 0);
}

TEST(HttpServer, ExtraHeaders) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server({"--header", "Cache-Control: max-age=3600", "--header", "X-Frame-Options:  DENY "});
    ASSERT_NE(server.port, 0) << server.line;
    Response ok = ask(server.port, get("/one.txt"));
    EXPECT_EQ(ok.headers["cache-control"], "max-age=3600");
    EXPECT_EQ(ok.headers["x-frame-options"], "DENY");
    EXPECT_EQ(
        ask(server.port, get("/one.txt", "If-None-Match: " + ok.headers["etag"] + "\r\n")).headers["cache-control"],
        "max-age=3600");
    EXPECT_EQ(ask(server.port, get("/missing")).headers.count("cache-control"), 0u);
    // Refused at start, before anything listens.
    for (std::string bad :
         {"X-A: one\r\nX-Injected: two", "X-A: one\ntwo", "X-A: one\rtwo", "No colon", "Content-Length: 1"}) {
        SCOPED_TRACE(bad);
        RunResult r = runProgram(ORVEK_HTTP_SERVER_PATH, {"--port", "0", "--header", bad, site().root}, "/");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--header"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("listening"), std::string::npos);
    }
}

#ifdef ORVEK_HTTP_TLS
// HTTPS with a test authority and a leaf made now.
struct Https {
    std::string dir = makeTempDir();
    TestCertificates certs = makeTestCertificates(dir);
    ~Https() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

TEST(HttpServer, Https) {
    SKIP_WITHOUT_OPENAT2();
    Https h;
    ASSERT_EQ(h.certs.error, "");
    HttpServer server({"--tls-cert", h.certs.cert, "--tls-key", h.certs.key});
    ASSERT_NE(server.port, 0) << server.line;
    EXPECT_NE(server.line.find("over HTTPS"), std::string::npos);
    std::string base = "https://localhost:" + std::to_string(server.port);
    // The encrypted write path: a large file byte for byte, over both protocol versions.
    std::string out = h.dir + "/big.bin";
    for (std::vector<std::string> version :
         {std::vector<std::string>{"--tlsv1.3"}, {"--tlsv1.2", "--tls-max", "1.2"}}) {
        std::vector<std::string> args = {"--cacert", h.certs.ca, "-o", out, "-w", "%{http_code} %{http_version}"};
        args.insert(args.end(), version.begin(), version.end());
        args.push_back(base + "/big.bin");
        RunResult r = curl(args);
        EXPECT_EQ(r.out, "200 1.1") << r.err;  // ALPN http/1.1
        EXPECT_EQ(sha256(out), sha256(site().root + "/big.bin"));
    }
    // Revalidation and ranges over TLS too.
    RunResult e = curl({"--cacert", h.certs.ca, "--etag-save", h.dir + "/etag", "-o", "/dev/null", base + "/one.txt"});
    EXPECT_EQ(curl({"--cacert", h.certs.ca, "--etag-compare", h.dir + "/etag", "-o", "/dev/null", "-w", "%{http_code}",
                    base + "/one.txt"})
                  .out,
              "304");
    EXPECT_EQ(curl({"--cacert", h.certs.ca, "-r", "1-2", base + "/big.bin"}).out, site().big.substr(1, 2));
    // Versions before 1.2 are refused; an untrusted authority fails verification.
    EXPECT_NE(curl({"--cacert", h.certs.ca, "--tlsv1.1", "--tls-max", "1.1", base + "/one.txt"}).status, 0);
    EXPECT_NE(curl({base + "/one.txt"}).status, 0);
    // Resumption: the session of one connection resumes on the next.
    RunResult first = runProgram("/usr/bin/openssl",
                                 {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port), "-tls1_2",
                                  "-CAfile", h.certs.ca, "-sess_out", h.dir + "/session"},
                                 "/");
    RunResult second = runProgram("/usr/bin/openssl",
                                  {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port), "-tls1_2",
                                   "-CAfile", h.certs.ca, "-sess_in", h.dir + "/session"},
                                  "/");
    EXPECT_NE(first.out.find("New, TLSv1.2"), std::string::npos) << first.out.substr(0, 2000);
    EXPECT_NE(second.out.find("Reused, TLSv1.2"), std::string::npos) << second.out.substr(0, 2000);
}

// A client that stops in the middle of its handshake, on the one loop there
// is, does not hold up another's whole exchange.
TEST(HttpServer, AStalledHandshakeDoesNotHoldUpOthers) {
    SKIP_WITHOUT_OPENAT2();
    Https h;
    ASSERT_EQ(h.certs.error, "");
    HttpServer server({"--tls-cert", h.certs.cert, "--tls-key", h.certs.key, "--threads", "1"});
    ASSERT_NE(server.port, 0) << server.line;
    int stalled = connectLoopback(server.port);
    const char half[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, (char)0xfc, 0x03, 0x03};
    ASSERT_TRUE(sendAll(stalled, std::string(half, sizeof half)));
    int silent = connectLoopback(server.port);  // and one that sends nothing at all
    auto start = Clock::now();
    RunResult r = curl(
        {"--cacert", h.certs.ca, "--max-time", "10", "https://localhost:" + std::to_string(server.port) + "/one.txt"});
    EXPECT_EQ(r.out, "x") << r.err;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 5);
    // Plain HTTP to the HTTPS port fails the handshake and is closed.
    int plain = connectLoopback(server.port);
    ASSERT_TRUE(sendAll(plain, get("/one.txt")));
    EXPECT_TRUE(closedWithin(plain, 5000));
    close(plain);
    close(stalled);
    close(silent);
}
#endif

// Files changed while the open-file cache holds them: rewritten, replaced,
// removed, shrunk (below and above the size read beside the head). Each
// answer is the file as it was or as it is, never a mix, a short answer
// ends its connection, and the change shows within the cache's second (a few
// seconds allowed here). The same with the cache off, where it shows at once.
TEST(HttpServer, ChangedFilesAreServedAsTheyAreNow) {
    SKIP_WITHOUT_OPENAT2();
    struct Case {
        const char* what;
        std::string before;
        std::function<void(const std::string& file)> change;
        int status;  // what is served once the change shows
        std::string after;
    };
    const std::string big = pattern(MIB, 11);
    const Case cases[] = {
        {"rewritten longer", "alpha", [](const std::string& f) { writeFile(f, "alphabet"); }, 200, "alphabet"},
        {"replaced by rename", "alpha",
         [](const std::string& f) {
             writeFile(f + ".new", "replaced");
             rename((f + ".new").c_str(), f.c_str());
         },
         200, "replaced"},
        {"removed", "alpha", [](const std::string& f) { unlink(f.c_str()); }, 404, ""},
        {"created", "", [](const std::string& f) { writeFile(f, "fresh"); }, 200, "fresh"},
        {"small, shrunk", pattern(8000, 12), [](const std::string& f) { truncate(f.c_str(), 100); }, 200,
         pattern(8000, 12).substr(0, 100)},
        {"large, shrunk", big, [](const std::string& f) { truncate(f.c_str(), 1000); }, 200, big.substr(0, 1000)},
    };
    for (std::string option : {"1024", "0"}) {
        HttpServer server({"--file-cache", option});
        ASSERT_NE(server.port, 0) << server.line;
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", --file-cache " + option);
            std::string name = "changing-" + std::to_string(getpid()) + "-" + option + "-" + std::to_string(n++);
            std::string file = site().root + "/" + name;
            if (!c.before.empty()) writeFile(file, c.before);
            int fd = -1;
            std::string buffered;
            // Twice: the second comes from the cache. An error answer ends
            // its connection.
            for (int i = 0; i < 2; i++) {
                if (fd < 0) fd = connectLoopback(server.port);
                ASSERT_TRUE(sendAll(fd, get("/" + name)));
                Response r = readResponse(fd, buffered);
                EXPECT_EQ(r.status, c.before.empty() ? 404 : 200);
                if (!c.before.empty()) {
                    EXPECT_TRUE(r.body == c.before);
                } else {
                    close(fd);
                    fd = -1;
                    buffered.clear();
                }
            }
            c.change(file);
            bool shown = false;
            auto deadline = Clock::now() + std::chrono::seconds(4);
            while (!shown && Clock::now() < deadline) {
                if (fd < 0) {
                    fd = connectLoopback(server.port);
                    buffered.clear();
                }
                ASSERT_TRUE(sendAll(fd, get("/" + name)));
                Response r = readResponse(fd, buffered, false, 3000);
                if (r.status == 0) {
                    // It promised more than the file now holds: the connection ends.
                    EXPECT_TRUE(closedWithin(fd, 3000));
                    close(fd);
                    fd = -1;
                    continue;
                }
                shown = r.status == c.status && (c.status != 200 || r.body == c.after);
                if (r.status != 200) {
                    close(fd);
                    fd = -1;
                }
                if (!shown) {
                    EXPECT_EQ(r.status, c.before.empty() ? 404 : 200);
                    if (r.status == 200) {
                        EXPECT_TRUE(r.body == c.before.substr(0, r.body.size()) ||
                                    r.body == c.after.substr(0, r.body.size()))
                            << "a mix of old and new";
                    }
                    usleep(50 * 1000);
                }
            }
            EXPECT_TRUE(shown);
            if (fd >= 0) close(fd);
            unlink(file.c_str());
        }
    }
}

// A 304 comes from the cache's entry while the file stays the same; once it
// changes (here in place, with the same size), its new tag shows within the
// cache's second and the old one no longer matches.
TEST(HttpServer, RevalidationFollowsTheCachedFile) {
    SKIP_WITHOUT_OPENAT2();
    HttpServer server;
    ASSERT_NE(server.port, 0) << server.line;
    std::string name = "tagged-" + std::to_string(getpid());
    std::string file = site().root + "/" + name;
    writeFile(file, "first");
    int fd = connectLoopback(server.port);
    ASSERT_GE(fd, 0);
    std::string buffered;
    ASSERT_TRUE(sendAll(fd, get("/" + name)));
    Response first = readResponse(fd, buffered);
    ASSERT_EQ(first.status, 200);
    std::string etag = first.headers["etag"];
    ASSERT_FALSE(etag.empty());
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(sendAll(fd, get("/" + name, "If-None-Match: " + etag + "\r\n")));
        EXPECT_EQ(readResponse(fd, buffered, true).status, 304);
    }
    writeFile(file, "other");
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
    Response now;
    auto deadline = Clock::now() + std::chrono::seconds(4);
    do {
        ASSERT_TRUE(sendAll(fd, get("/" + name, "If-None-Match: " + etag + "\r\n")));
        now = readResponse(fd, buffered, false);
        if (now.status == 304) usleep(50 * 1000);
    } while (now.status == 304 && Clock::now() < deadline);
    EXPECT_EQ(now.status, 200);
    EXPECT_EQ(now.body, "other");
    EXPECT_NE(now.headers["etag"], etag);
    EXPECT_EQ(now.headers["last-modified"], "Thu, 01 Jan 1970 00:16:40 GMT");
    close(fd);
    unlink(file.c_str());
}

}  // namespace
