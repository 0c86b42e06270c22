// The access log's buffer (see log_buffer.h).
#include "log_buffer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

orvek::int32 httpLogOpenStandardOutput(void) {
    // A new description of what descriptor 1 is, so that O_NONBLOCK stays ours.
    int fd = open("/proc/self/fd/1", O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    // A socket cannot be opened so: a duplicate, written with MSG_DONTWAIT.
    return fcntl(1, F_DUPFD_CLOEXEC, 3);
}

HttpLogBuffer httpLogBuffer(orvek::Arena* arena, orvek::int32 descriptor, size_t capacity) {
    HttpLogBuffer log = {};
    log.descriptor = descriptor;
    log.data = (orvek::byte*)orvek::pushSize(arena, capacity);
    log.capacity = log.data ? capacity : 0;
    struct stat st;
    log.socket = fstat(descriptor, &st) == 0 && S_ISSOCK(st.st_mode);
    return log;
}

namespace {

// Only a socket needs telling not to wait; the rest was opened non-blocking.
ssize_t writeNow(const HttpLogBuffer* log, const orvek::byte* data, size_t length) {
    if (log->socket) return send(log->descriptor, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(log->descriptor, data, length);
}

}  // namespace

bool httpLogFlush(HttpLogBuffer* log) {
    if (log->failed) return false;
    size_t at = 0;
    while (at < log->length) {
        ssize_t n = writeNow(log, log->data + at, log->length - at);
        if (n > 0) {
            at += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;  // the reader is behind: the rest waits
        } else {
            log->failed = true;
            log->error = n < 0 ? errno : EIO;
            log->length = 0;
            return false;
        }
    }
    memmove(log->data, log->data + at, log->length - at);
    log->length -= at;
    return true;
}

bool httpLogAdd(HttpLogBuffer* log, const HttpLogFields* fields) {
    if (log->failed || !log->data) {
        log->dropped++;
        return false;
    }
    size_t n = httpFormatLogLine(log->data + log->length, log->capacity - log->length, fields);
    if (n == 0) {
        httpLogFlush(log);
        n = httpFormatLogLine(log->data + log->length, log->capacity - log->length, fields);
    }
    if (n == 0) {
        log->dropped++;
        return false;
    }
    log->length += n;
    return true;
}
