// orveklib os_linux: records private to the Linux platform layer. Not part of
// the public interface: applications see `ServerEvents*` only as an opaque
// pointer.
#pragma once

#include <sys/epoll.h>

#include "orveklib/os.h"

// The event queue: after a wait, slot i holds the translation of report i.
struct ServerEventList {
    ServerEvent* data;
    size_t length;
    size_t capacity;
};

// What `Server.events` points at on Linux.
struct EPollServerEvents {
    int epollFd;
    int32 maxEvents;        // entries of `events`, passed to every wait
    int32 numEvents;        // the count of the last wait; 0 after a failed one
    epoll_event* events;    // filled by each wait
    bool err;               // set when a wait fails; nothing clears it
    ServerEventList userEvents;
    bool bound;             // the listening socket's bind succeeded; listen only then
};
