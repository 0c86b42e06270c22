// HTTPS with OpenSSL 3 (see tls.h).
#include "tls.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <unistd.h>

// The kernel's TLS, where OpenSSL's headers offer it: OpenSSL hands the
// session's keys to the kernel after the handshake when the kernel takes them,
// and file bodies then go by sendfile. Untested on a kernel without it
// (CONFIG_TLS), where every session stays with the encrypted write path.
#if defined(SSL_OP_ENABLE_KTLS) && !defined(OPENSSL_NO_KTLS)
#define ORVEK_KTLS 1
#else
// With 0 the sendfile branch of tlsSendFile is compiled out and tlsKernelSends is constantly
// false, so callers need no conditional code of their own.
#define ORVEK_KTLS 0
#endif

struct TlsContext {
    SSL_CTX* ctx;
};

// Owns the SSL object, which tlsEndSession frees together with this struct. The socket descriptor
// is only borrowed.
struct TlsSession {
    SSL* ssl;
};

namespace {

// OpenSSL configures TLS 1.3 suites and older ciphers through separate calls, so a change to one
// list leaves the other version's choice as it was.
const char TLS13_SUITES[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
const char TLS12_CIPHERS[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char GROUPS[] = "X25519:P-256:P-384";
// ALPN wire form: a length byte, then the name. The array has 10 bytes with its NUL, so selectAlpn
// passes sizeof - 1 = 9: the byte 8 and the eight characters of "http/1.1".
const unsigned char HTTP11[] = "\x08http/1.1";

// OpenSSL calls this only when the client sends an ALPN extension, so a client without one still
// connects and has no protocol selected.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* arg) {
    (void)ssl;
    (void)arg;
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, HTTP11, sizeof HTTP11 - 1, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Reports the oldest queued OpenSSL error after `what`, or `what` alone when the queue is empty.
// The rest of the queue is dropped so that it can't colour a later call's result.
void fail(char* error, size_t capacity, const char* what) {
    unsigned long code = ERR_get_error();
    char reason[256] = "";
    if (code) ERR_error_string_n(code, reason, sizeof reason);
    snprintf(error, capacity, "%s%s%s", what, code ? ": " : "", reason);
    ERR_clear_error();
}

// What an SSL call's result means for the loop.
TlsResult resultOf(SSL* ssl, int returned) {
    // SSL_get_error looks at the thread's error queue as well as the return value, and the syscall
    // case reads errno. Each caller therefore clears both just before its SSL call and passes the
    // result here with no other OpenSSL call between.
    int error = SSL_get_error(ssl, returned);
    switch (error) {
        case SSL_ERROR_WANT_READ: return Tls_WantRead;
        case SSL_ERROR_WANT_WRITE: return Tls_WantWrite;
        case SSL_ERROR_ZERO_RETURN: return Tls_Closed;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            // End of stream without close_notify: the peer is gone all the same.
            return errno == 0 || returned == 0 ? Tls_Closed : Tls_Failed;
        case SSL_ERROR_SSL:
            // OpenSSL 3 reports a bare end of stream as a protocol error, told apart only by its
            // reason code, so the queue must be peeked at before it is cleared.
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return Tls_Closed;  // end of stream without close_notify
            }
            ERR_clear_error();
            return Tls_Failed;
        default: ERR_clear_error(); return Tls_Failed;
    }
}

}  // namespace

TlsContext* tlsCreateContext(const char* certificateFile, const char* keyFile, char* error, size_t errorCapacity) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        fail(error, errorCapacity, "cannot make a TLS context");
        return nullptr;
    }
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) && SSL_CTX_set_ciphersuites(ctx, TLS13_SUITES) &&
              SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) && SSL_CTX_set1_groups_list(ctx, GROUPS);
    if (!ok) {
        fail(error, errorCapacity, "cannot set the protocol versions, ciphers or groups");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
#if ORVEK_KTLS
    SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
#endif
    // Writes may end part way and be retried from another buffer; idle sessions give their buffers back.
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    static const unsigned char sessionContext[] = "orveklib-http";
    // Sessions are resumed only under a matching id context. The length leaves out the NUL: 13
    // bytes, within OpenSSL's limit of 32.
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile) != 1) {
        fail(error, errorCapacity, "cannot read the certificate file");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1) {
        fail(error, errorCapacity, "cannot read the key file");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        fail(error, errorCapacity, "the key does not belong to the certificate");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    TlsContext* context = (TlsContext*)OPENSSL_zalloc(sizeof(TlsContext));
    if (!context) {
        SSL_CTX_free(ctx);
        snprintf(error, errorCapacity, "out of memory");
        return nullptr;
    }
    context->ctx = ctx;
    return context;
}

TlsSession* tlsStartSession(TlsContext* context, orvek::int32 descriptor) {
    SSL* ssl = SSL_new(context->ctx);
    if (!ssl) return nullptr;
    TlsSession* session = (TlsSession*)OPENSSL_zalloc(sizeof(TlsSession));
    // Either half may have failed: OPENSSL_free accepts null, and SSL_set_fd leaves closing the
    // descriptor to the caller, so SSL_free doesn't close it.
    if (!session || SSL_set_fd(ssl, descriptor) != 1) {
        OPENSSL_free(session);
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    // SSL_do_handshake in tlsHandshake takes the server role from this.
    SSL_set_accept_state(ssl);
    session->ssl = ssl;
    return session;
}

void tlsEndSession(TlsSession* session) {
    if (!session) return;
    // close_notify can only be sent once the handshake has finished. The call isn't repeated to
    // await the peer's answer, and the line after it clears any error it queued, since other
    // sessions on this thread share that queue.
    if (SSL_is_init_finished(session->ssl)) SSL_shutdown(session->ssl);
    ERR_clear_error();
    SSL_free(session->ssl);
    OPENSSL_free(session);
}

TlsResult tlsHandshake(TlsSession* session) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(session->ssl);
    return r == 1 ? Tls_Done : resultOf(session->ssl, r);
}

bool tlsHandshakeDone(const TlsSession* session) {
    return SSL_is_init_finished(session->ssl);
}

TlsResult tlsRead(TlsSession* session, orvek::byte* dest, size_t capacity, size_t* count) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int r = SSL_read_ex(session->ssl, dest, capacity, &got);
    if (r == 1) {
        *count = got;
        return Tls_Done;
    }
    return resultOf(session->ssl, r);
}

// With partial writes enabled, Tls_Done can mean fewer bytes than `length`: of 40000 offered,
// perhaps one 16384-byte record went. The caller advances by `*count` and offers the rest.
TlsResult tlsWrite(TlsSession* session, const orvek::byte* source, size_t length, size_t* count) {
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    int r = SSL_write_ex(session->ssl, source, length, &written);
    if (r == 1) {
        *count = written;
        return Tls_Done;
    }
    return resultOf(session->ssl, r);
}

TlsResult tlsSendFile(TlsSession* session, orvek::int32 descriptor, orvek::uint64 offset, orvek::uint64 length,
                      orvek::byte* buffer, size_t bufferCapacity, size_t* count) {
#if ORVEK_KTLS
    if (tlsKernelSends(session)) {
        // The kernel's TLS: untested here (this machine's kernel has none).
        ERR_clear_error();
        errno = 0;
        // The file's own position isn't used or moved; progress is the caller's `offset`. A result
        // of 0 is passed on as Tls_Done with a count of 0, as in the pread path below.
        ossl_ssize_t sent = SSL_sendfile(session->ssl, descriptor, (off_t)offset, (size_t)length, 0);
        if (sent >= 0) {
            *count = (size_t)sent;
            return Tls_Done;
        }
        // An interrupted call is reported like a full socket: nothing was counted, so the caller
        // repeats it with the same offset.
        if (errno == EAGAIN || errno == EINTR) return Tls_WantWrite;
        return Tls_Failed;
    }
#endif
    // Compared in 64 bits before narrowing, so a huge `length` can't wrap. With 100000 bytes left
    // and a 65536-byte buffer, 65536 are read; if tlsWrite takes 16384, the next call starts 16384
    // further on and reads the remainder again.
    size_t want = length < bufferCapacity ? (size_t)length : bufferCapacity;
    ssize_t got = pread(descriptor, buffer, want, (off_t)offset);
    // End of file before `length` gives Tls_Done with a count of 0, so a caller must treat zero
    // progress as a file shorter than expected, or it would loop.
    if (got <= 0) {
        *count = 0;
        return got == 0 ? Tls_Done : Tls_Failed;
    }
    // After Tls_WantWrite the retry reads the file again, so offset and length must be unchanged
    // for the same bytes to be offered.
    return tlsWrite(session, buffer, (size_t)got, count);
}

bool tlsKernelSends(const TlsSession* session) {
#if ORVEK_KTLS
    // Asks the write side of the session itself, because enabling the option on the context
    // doesn't mean the kernel took this session's keys.
    return BIO_get_ktls_send(SSL_get_wbio(session->ssl)) != 0;
#else
    (void)session;
    return false;
#endif
}

bool tlsPending(const TlsSession* session) {
    // SSL_pending counts bytes already decrypted; SSL_has_pending also covers records buffered but
    // not yet processed. True therefore means tlsRead should be tried before waiting on the
    // socket, not that it will yield bytes.
    return SSL_pending(session->ssl) > 0 || SSL_has_pending(session->ssl);
}

const char* tlsVersionName(const TlsSession* session) {
    return SSL_get_version(session->ssl);
}

const char* tlsCipherName(const TlsSession* session) {
    return SSL_get_cipher_name(session->ssl);
}

// The result is a view into the session's memory, not NUL-terminated, and is invalid after
// tlsEndSession.
orvek::string tlsAlpnProtocol(const TlsSession* session) {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(session->ssl, &data, &length);
    return orvek::string{(char*)data, length};
}

bool tlsResumed(const TlsSession* session) {
    return SSL_session_reused(session->ssl) == 1;
}
