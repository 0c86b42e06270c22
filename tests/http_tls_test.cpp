// The file server's TLS module against OpenSSL's own client, over a pair of
// connected non-blocking sockets pumped by hand: versions, ciphers in the
// server's order, X25519 first, ALPN, resumption, the non-blocking handshake,
// and the encrypted write path byte for byte. The certificates are made at
// test time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "http/tls.h"
#include "orveklib/core.h"
#include "support.h"
#include "tls_certificates.h"

namespace {

// Runs the server's TLS module and an OpenSSL client in one thread, joined by a socket pair, and
// compares what each side reports. The fixture makes the certificates, a server context is built
// from them on first use, and each connection object starts a server session from that context and
// sets up a client from the options it is given. Tests first pump the handshake, then query the
// server session or move data, draining the client between server writes. Sessions end before
// their descriptors are closed.
struct Fixture {
    std::string dir = makeTempDir();
    TestCertificates certs = makeTestCertificates(dir);
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// Built on the first call and shared from then on, so the certificates are generated once per
// process; tests check `certs.error` before they rely on them.
Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

TlsContext* serverContext() {
    // The lambda runs once. If creation fails, the failure is recorded in whichever test got here
    // first, and later calls return the same null. Both connections in SessionsResume start from
    // this one context, which is what the server side has in common between them.
    static TlsContext* context = [] {
        char error[256] = "";
        TlsContext* c =
            tlsCreateContext(fixture().certs.cert.c_str(), fixture().certs.key.c_str(), error, sizeof error);
        EXPECT_NE(c, nullptr) << error;
        return c;
    }();
    return context;
}

struct ClientOptions {
    int maxVersion = TLS1_3_VERSION;
    int minVersion = TLS1_VERSION;
    // Governs TLS 1.2 and below only; OpenSSL keeps the TLS 1.3 suites in a separate list. A case
    // that sets this must also lower `maxVersion`, or the handshake would settle on 1.3 and ignore
    // it.
    const char* ciphers12 = nullptr;  // null: OpenSSL's defaults
    const char* groups = nullptr;
    // ALPN wire format: a length byte before each name. Here 8 plus the eight characters of
    // "http/1.1" makes 9, so `alpnLength` has to change whenever this does.
    const char* alpn = "\x08http/1.1";  // null: no ALPN
    size_t alpnLength = 9;
    // Borrowed: SSL_set_session takes its own reference, so whoever fills this in still frees it.
    SSL_SESSION* session = nullptr;
};

// One connection: the server's session on one end, OpenSSL's client on the other.
struct Pair {
    // Index 0 is the server's end, index 1 the client's.
    int fds[2] = {-1, -1};
    TlsSession* server = nullptr;
    SSL_CTX* clientCtx = nullptr;
    SSL* client = nullptr;

    explicit Pair(const ClientOptions& o = ClientOptions()) {
        // Both ends must be non-blocking, because one thread plays both sides: a blocking read
        // would wait for a peer that cannot run.
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
        server = tlsStartSession(serverContext(), fds[0]);
        clientCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(clientCtx, o.minVersion);
        SSL_CTX_set_max_proto_version(clientCtx, o.maxVersion);
        // Level 0 lets the client offer old versions and weak ciphers. At a higher level OpenSSL
        // could drop them itself, and a refusal would say nothing about the server.
        SSL_CTX_set_security_level(clientCtx, 0);
        if (o.ciphers12) SSL_CTX_set_cipher_list(clientCtx, o.ciphers12);
        if (o.groups) SSL_CTX_set1_groups_list(clientCtx, o.groups);
        SSL_CTX_load_verify_locations(clientCtx, fixture().certs.ca.c_str(), nullptr);
        // With verification on, a handshake that succeeds also shows that the server's certificate
        // chains to the test CA.
        SSL_CTX_set_verify(clientCtx, SSL_VERIFY_PEER, nullptr);
        client = SSL_new(clientCtx);
        SSL_set_fd(client, fds[1]);
        SSL_set_tlsext_host_name(client, "localhost");
        // The server name set above is only sent to the server; this is what makes verification
        // compare the certificate's name.
        SSL_set1_host(client, "localhost");
        if (o.alpn) SSL_set_alpn_protos(client, (const unsigned char*)o.alpn, (unsigned)o.alpnLength);
        if (o.session) SSL_set_session(client, o.session);
        SSL_set_connect_state(client);
    }
    ~Pair() {
        // Has to come first, while the client object and both descriptors are still open, since it
        // writes the close alert. SSL_set_fd leaves ownership of the descriptor with the caller,
        // hence the explicit closes at the end.
        SSL_shutdown(client);  // a session not shut down is not resumable
        SSL_free(client);
        SSL_CTX_free(clientCtx);
        tlsEndSession(server);
        close(fds[0]);
        close(fds[1]);
    }

    // Both sides step in turn until both are done or either fails; bounded.
    bool handshake() {
        bool clientDone = false, serverDone = false;
        // Each round gives each unfinished side one step. A side that wants input simply tries
        // again next round, and two sides that stall end in false after 200 rounds instead of
        // hanging.
        for (int i = 0; i < 200 && !(clientDone && serverDone); i++) {
            if (!clientDone) {
                int r = SSL_do_handshake(client);
                if (r == 1) {
                    clientDone = true;
                } else {
                    int e = SSL_get_error(client, r);
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
                }
            }
            if (!serverDone) {
                TlsResult r = tlsHandshake(server);
                if (r == Tls_Done) serverDone = true;
                if (r == Tls_Failed || r == Tls_Closed) return false;
            }
        }
        // The error queue belongs to the thread, which both sides share here, and SSL_get_error
        // consults it; a leftover entry could make a later call look failed.
        ERR_clear_error();
        return clientDone && serverDone;
    }

    // Whatever the client can read now (also taking in session tickets).
    std::string clientReads() {
        std::string got;
        char buffer[65536];
        for (;;) {
            size_t n = 0;
            // Stops alike on no more data, a close or an error, so an empty result does not tell
            // them apart; callers compare the contents instead.
            if (SSL_read_ex(client, buffer, sizeof buffer, &n) != 1) break;
            got.append(buffer, n);
        }
        ERR_clear_error();
        return got;
    }
};

TEST(HttpTls, Tls13InTheServersOrderWithAlpn) {
    ASSERT_EQ(fixture().certs.error, "");
    Pair p;
    ASSERT_TRUE(p.handshake());
    EXPECT_STREQ(tlsVersionName(p.server), "TLSv1.3");
    EXPECT_STREQ(tlsCipherName(p.server), "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(str(tlsAlpnProtocol(p.server)), "http/1.1");
    EXPECT_EQ(SSL_get_negotiated_group(p.client), NID_X25519);
    EXPECT_TRUE(tlsHandshakeDone(p.server));
}

TEST(HttpTls, VersionsCiphersGroupsAndAlpnRefused) {
    ASSERT_EQ(fixture().certs.error, "");
    struct Case {
        const char* name;
        ClientOptions options;
        bool succeeds;
        const char* cipher;  // when it succeeds
        int group;
    };
    ClientOptions tls12;
    tls12.maxVersion = TLS1_2_VERSION;
    ClientOptions tls12Chacha = tls12;
    tls12Chacha.ciphers12 = "ECDHE-RSA-CHACHA20-POLY1305";
    ClientOptions tls12Cbc = tls12;
    // Covers two kinds of refusal in one offer: forward secrecy with CBC, and RSA key exchange
    // with either GCM or CBC.
    tls12Cbc.ciphers12 = "ECDHE-RSA-AES128-SHA:AES128-GCM-SHA256:AES128-SHA";
    ClientOptions tls12PreferP256 = tls12;
    tls12PreferP256.groups = "P-256:X25519";
    ClientOptions tls11;
    tls11.maxVersion = TLS1_1_VERSION;
    ClientOptions h2Only;
    h2Only.alpn = "\x02h2";
    h2Only.alpnLength = 3;
    ClientOptions noAlpn;
    // Null makes the client leave the extension out altogether. The table expects that to succeed,
    // while an offer holding only h2 fails: a missing ALPN is accepted, a mismatched one is not.
    noAlpn.alpn = nullptr;
    const Case cases[] = {
        {"TLS 1.2", tls12, true, "ECDHE-RSA-AES128-GCM-SHA256", NID_X25519},
        {"TLS 1.2, ChaCha20 only", tls12Chacha, true, "ECDHE-RSA-CHACHA20-POLY1305", NID_X25519},
        {"TLS 1.2, X25519 first though the client prefers P-256", tls12PreferP256, true, "ECDHE-RSA-AES128-GCM-SHA256",
         NID_X25519},
        {"TLS 1.2, CBC and static RSA only", tls12Cbc, false, nullptr, 0},
        {"TLS 1.1 at most", tls11, false, nullptr, 0},
        {"ALPN h2 only", h2Only, false, nullptr, 0},
        {"no ALPN", noAlpn, true, "TLS_AES_128_GCM_SHA256", NID_X25519},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(c.options);
        ASSERT_EQ(p.handshake(), c.succeeds);
        if (!c.succeeds) continue;
        EXPECT_STREQ(tlsCipherName(p.server), c.cipher);
        EXPECT_EQ(SSL_get_negotiated_group(p.client), c.group);
    }
}

TEST(HttpTls, SessionsResume) {
    ASSERT_EQ(fixture().certs.error, "");
    for (int maxVersion : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(maxVersion == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        ClientOptions o;
        o.maxVersion = maxVersion;
        SSL_SESSION* session = nullptr;
        {
            // The inner block ends before the session is reused, so the destructor has shut this
            // connection down by then.
            Pair first(o);
            ASSERT_TRUE(first.handshake());
            EXPECT_FALSE(tlsResumed(first.server));
            // TLS 1.3 tickets come after the handshake: the server writes, the client reads.
            size_t n = 0;
            ASSERT_EQ(tlsWrite(first.server, (const byte*)"x", 1, &n), Tls_Done);
            EXPECT_EQ(first.clientReads(), "x");
            // Taken only after the read, when a TLS 1.3 ticket has come in. The get1 form adds a
            // reference, which keeps the session alive after `first` is gone and is released at
            // the end of the loop body.
            session = SSL_get1_session(first.client);
            ASSERT_NE(session, nullptr);
        }
        o.session = session;
        Pair second(o);
        ASSERT_TRUE(second.handshake());
        EXPECT_TRUE(tlsResumed(second.server));
        SSL_SESSION_free(session);
    }
}

// A client that sends half a hello and stops leaves the server's session
// waiting for input, never blocked in a call.
TEST(HttpTls, StalledHandshakeOnlyWaits) {
    ASSERT_EQ(fixture().certs.error, "");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    TlsSession* s = tlsStartSession(serverContext(), fds[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tlsHandshake(s), Tls_WantRead);
    // Only the opening bytes of a record. The rest does not follow, so the next call must consume
    // what is there and ask for more again.
    const unsigned char half[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    ASSERT_EQ(write(fds[1], half, sizeof half), (ssize_t)sizeof half);
    EXPECT_EQ(tlsHandshake(s), Tls_WantRead);
    EXPECT_FALSE(tlsHandshakeDone(s));
    tlsEndSession(s);
    close(fds[0]);
    close(fds[1]);
    // Plain HTTP instead of a hello fails; the end of the stream is a close.
    for (bool plain : {true, false}) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        s = tlsStartSession(serverContext(), fds[0]);
        if (plain) {
            ASSERT_EQ(write(fds[1], "GET / HTTP/1.1\r\n\r\n", 18), 18);
        } else {
            // Ends the stream towards the server while leaving the descriptor open, so the server
            // reads end of file before any byte of a hello.
            shutdown(fds[1], SHUT_WR);
        }
        EXPECT_EQ(tlsHandshake(s), plain ? Tls_Failed : Tls_Closed);
        tlsEndSession(s);
        close(fds[0]);
        close(fds[1]);
    }
}

// The encrypted write path: a large write and a file sent through the
// module arrive whole at the client, through a socket that fills up.
TEST(HttpTls, EncryptedWritesArriveByteForByte) {
    ASSERT_EQ(fixture().certs.error, "");
    Pair p;
    ASSERT_TRUE(p.handshake());
    EXPECT_FALSE(tlsKernelSends(p.server));  // this machine's kernel has no TLS of its own
    // 3 MiB plus 17 bytes is no multiple of the 1 MiB write cap or the 64 KiB buffer, so each pass
    // ends on a short remainder.
    std::string data = pattern(3 * 1024 * 1024 + 17, 9);
    std::string path = fixture().dir + "/body.bin";
    writeFile(path, data);
    int file = open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    for (bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "from a file" : "from memory");
        std::string received;
        size_t sent = 0;
        static byte buffer[65536];
        // Writing and draining alternate because nothing else empties the socket. Rounds go on
        // after the last byte is sent, until the client has received them all, and the bound stops
        // a transfer that gets stuck.
        for (int i = 0; i < 100000 && received.size() < data.size(); i++) {
            if (sent < data.size()) {
                size_t n = 0;
                TlsResult r = fromFile
                                  ? tlsSendFile(p.server, file, sent, data.size() - sent, buffer, sizeof buffer, &n)
                                  : tlsWrite(p.server, (const byte*)data.data() + sent,
                                             std::min<size_t>(data.size() - sent, 1 << 20), &n);
                ASSERT_TRUE(r == Tls_Done || r == Tls_WantWrite) << r;
                // Progress counts only on Tls_Done, and then by `n`, which may be less than was
                // asked. After Tls_WantWrite the next round repeats the same offset and length, as
                // OpenSSL by default requires of a retried write.
                if (r == Tls_Done) sent += n;
            }
            received += p.clientReads();
        }
        EXPECT_EQ(received.size(), data.size());
        // Compared as a bool so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(received == data);
    }
    close(file);
    // And the other way: what the client sends reads back decrypted.
    ASSERT_EQ(SSL_write(p.client, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    char in[64];
    size_t n = 0;
    ASSERT_EQ(tlsRead(p.server, in, sizeof in, &n), Tls_Done);
    EXPECT_EQ(std::string(in, n), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tlsRead(p.server, in, sizeof in, &n), Tls_WantRead);
    // The socket stays open, so the Tls_Closed below comes from the client's close alert and not
    // from the end of the stream.
    SSL_shutdown(p.client);
    EXPECT_EQ(tlsRead(p.server, in, sizeof in, &n), Tls_Closed);
}

TEST(HttpTls, BadFilesAreRefusedWithAReason) {
    ASSERT_EQ(fixture().certs.error, "");
    const TestCertificates& c = fixture().certs;
    struct Case {
        std::string cert, key, reason;
    };
    const Case cases[] = {
        {c.dir + "/missing.pem", c.key, "cannot read the certificate file"},
        {c.cert, c.dir + "/missing.key", "cannot read the key file"},
        {c.cert, c.otherKey, "cannot read the key file"},  // OpenSSL checks the pair as it reads the key
        {c.key, c.key, "cannot read the certificate file"},
    };
    for (const Case& k : cases) {
        // Cleared for each case, so a reason left by the previous one cannot satisfy the check.
        char error[256] = "";
        EXPECT_EQ(tlsCreateContext(k.cert.c_str(), k.key.c_str(), error, sizeof error), nullptr);
        // Only the start is compared, which leaves room for further detail after the reason; a
        // mismatch prints the whole message.
        EXPECT_EQ(std::string(error).substr(0, k.reason.size()), k.reason) << error;
    }
}

}  // namespace
