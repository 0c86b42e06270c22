/* uv_echo_server: an echo server on libuv (Debian's libuv1-dev), the event
 * library users compare the loop with; echo_load.sh runs it beside
 * echo_server and the plain epoll baseline.
 *
 *   uv_echo_server PORT
 *
 * PORT 0 picks a free port; the first line names it. IPv6 any-address, one
 * loop. Each connection reads into a 64 KiB buffer of its own and answers
 * with uv_try_write; what the kernel does not take goes out through uv_write,
 * and reading stops until it has (the same flow control as the other two
 * servers). SIGINT or SIGTERM end it with status 0. */
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <uv.h>

#define BUFFER_SIZE 65536

struct connection {
    uv_tcp_t handle; /* first: the handle's address is the connection's */
    uv_write_t write;
    char buffer[BUFFER_SIZE];
};

static uv_loop_t* loop;
static uv_tcp_t server;
static uv_signal_t stopSignals[2];

static void onClosed(uv_handle_t* handle) {
    free(handle);
}

static void onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
    (void)suggested;
    struct connection* c = (struct connection*)handle;
    *buf = uv_buf_init(c->buffer, BUFFER_SIZE);
}

static void onRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf);

static void onWritten(uv_write_t* request, int status) {
    struct connection* c = (struct connection*)request->handle;
    if (status < 0) {
        uv_close((uv_handle_t*)&c->handle, onClosed);
        return;
    }
    uv_read_start((uv_stream_t*)&c->handle, onAlloc, onRead);
}

static void onRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) {
    struct connection* c = (struct connection*)stream;
    if (count < 0) {
        uv_close((uv_handle_t*)stream, onClosed);
        return;
    }
    if (count == 0) return;
    uv_buf_t out = uv_buf_init(buf->base, (unsigned)count);
    int sent = uv_try_write(stream, &out, 1);
    if (sent == (int)count) return;
    if (sent < 0 && sent != UV_EAGAIN) {
        uv_close((uv_handle_t*)stream, onClosed);
        return;
    }
    if (sent < 0) sent = 0;
    /* The rest stays in the buffer: no reads until it is out. */
    uv_read_stop(stream);
    out = uv_buf_init(c->buffer + sent, (unsigned)(count - sent));
    if (uv_write(&c->write, stream, &out, 1, onWritten) != 0) uv_close((uv_handle_t*)stream, onClosed);
}

static void onConnection(uv_stream_t* listener, int status) {
    if (status < 0) return;
    struct connection* c = malloc(sizeof *c);
    if (!c) return;
    uv_tcp_init(loop, &c->handle);
    if (uv_accept(listener, (uv_stream_t*)&c->handle) != 0) {
        uv_close((uv_handle_t*)&c->handle, onClosed);
        return;
    }
    uv_read_start((uv_stream_t*)&c->handle, onAlloc, onRead);
}

static void onStop(uv_signal_t* handle, int signal) {
    (void)handle;
    (void)signal;
    uv_stop(loop);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: uv_echo_server PORT\n");
        return 2;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    loop = uv_default_loop();
    struct sockaddr_in6 address;
    uv_ip6_addr("::", atoi(argv[1]), &address);
    uv_tcp_init(loop, &server);
    if (uv_tcp_bind(&server, (const struct sockaddr*)&address, 0) != 0 ||
        uv_listen((uv_stream_t*)&server, 10000, onConnection) != 0) {
        fprintf(stderr, "uv_echo_server: cannot listen on port %s\n", argv[1]);
        return 1;
    }
    struct sockaddr_in6 bound;
    int length = sizeof bound;
    uv_tcp_getsockname(&server, (struct sockaddr*)&bound, &length);
    printf("uv_echo_server: listening on [::]:%d\n", ntohs(bound.sin6_port));
    fflush(stdout);
    uv_signal_init(loop, &stopSignals[0]);
    uv_signal_start(&stopSignals[0], onStop, SIGINT);
    uv_signal_init(loop, &stopSignals[1]);
    uv_signal_start(&stopSignals[1], onStop, SIGTERM);
    uv_run(loop, UV_RUN_DEFAULT);
    return 0;
}
