// HTTPS for the file server: OpenSSL 3 behind a few calls the event loop
// drives without ever waiting. OpenSSL allocates on the heap on its own (its
// contexts, sessions and record buffers): that is the one heap use of the
// server, and it stays inside this module.
#pragma once

#include "orveklib/core.h"

struct TlsContext;  // one per process: certificate, key, settings, session cache
struct TlsSession;  // one per connection

/// The server's context from PEM files: TLS 1.2 and 1.3 only; TLS 1.3 with
/// AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305, TLS 1.2 with ECDHE and
/// AES-GCM or ChaCha20-Poly1305, in that order, the server's order deciding;
/// key exchange X25519 first; ALPN "http/1.1" (a client offering only other
/// protocols is refused); resumption by session ticket and by the session
/// cache; the kernel's TLS where the kernel offers it. Null with a reason in
/// `error` (NUL-terminated) when the files or the key do not do.
TlsContext* tlsCreateContext(const char* certificateFile, const char* keyFile, char* error, size_t errorCapacity);

/// A session for an accepted, non-blocking connection; null when OpenSSL
/// cannot make one.
TlsSession* tlsStartSession(TlsContext* context, orvek::int32 descriptor);

/// Ends the session (a close_notify alert, when the handshake was done, not
/// waited on) and frees it. The descriptor is left open.
void tlsEndSession(TlsSession* session);

enum TlsResult : orvek::int32 {
    Tls_Done = 0,       // progress made (the handshake finished, bytes moved)
    Tls_WantRead = 1,   // call again once the socket is readable
    Tls_WantWrite = 2,  // call again once the socket is writable
    Tls_Closed = 3,     // the peer ended the session (close_notify or end of stream)
    Tls_Failed = 4,     // a protocol or socket error: drop the connection
};

/// Takes the handshake as far as the socket allows.
TlsResult tlsHandshake(TlsSession* session);

/// Whether the handshake is done.
bool tlsHandshakeDone(const TlsSession* session);

/// Reads decrypted bytes; `*count` gets how many (only with Tls_Done).
TlsResult tlsRead(TlsSession* session, orvek::byte* dest, size_t capacity, size_t* count);

/// Writes bytes, encrypted; `*count` gets how many were taken (only with
/// Tls_Done). After Tls_WantWrite the same bytes must be offered again (they
/// may come from another buffer).
TlsResult tlsWrite(TlsSession* session, const orvek::byte* source, size_t length, size_t* count);

/// Sends `length` bytes of the file `descriptor` from `offset`: with the
/// kernel's TLS by sendfile, else read into `buffer` (of `bufferCapacity`) and
/// encrypted here. `*count` gets how many went (only with Tls_Done).
TlsResult tlsSendFile(TlsSession* session, orvek::int32 descriptor, orvek::uint64 offset, orvek::uint64 length,
                      orvek::byte* buffer, size_t bufferCapacity, size_t* count);

/// Whether the kernel encrypts this session's sending side (sendfile goes
/// straight from the page cache).
bool tlsKernelSends(const TlsSession* session);

/// Whether decrypted input is buffered inside the session, which the socket's
/// readiness does not show.
bool tlsPending(const TlsSession* session);

/// For tests and the start line: the negotiated protocol ("TLSv1.3"), cipher
/// and ALPN protocol (empty when none), and whether the session was resumed.
const char* tlsVersionName(const TlsSession* session);
const char* tlsCipherName(const TlsSession* session);
orvek::string tlsAlpnProtocol(const TlsSession* session);
bool tlsResumed(const TlsSession* session);
