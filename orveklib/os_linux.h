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

// What the server knows about one descriptor number. All zero (the state of
// untouched memory) means: no listed client has it.
struct ClientSlot {
    int32 listedAs;   // the client's index in `clients` plus one; 0: not listed
    bool requeued;    // its put-back event waits in `pending`
    bool peerClosed;  // a report for it carried EPOLLRDHUP or EPOLLHUP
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

    // In a mapping of its own (`tables`), so the server arena's layout and
    // size are as they were: a descriptor-indexed table that finds the client
    // of a report in constant time, and the queues behind `userEvents`.
    Arena* tables;
    ClientSlot* slots;       // descriptors 0 to slotCount-1; beyond, a search of `clients`
    int32 slotCount;
    ServerEventList extra;   // writable events of reports that also carried input
    ServerEventList carried; // put-back events delivered in this round, from `carriedNext`
    size_t carriedNext;
    ServerEventList pending; // put back since the last wait: the next round's `carried`
    int spareFd;             // serverAcceptAll's reserve descriptor plus one; 0: none set aside yet
};

/// What one epoll report stands for, before its client is looked up.
struct EPollReportMeaning {
    bool accept;      // the listening socket has a connection waiting
    bool message;     // a client has input or end of stream
    bool writable;    // a client can take more output
    bool peerClosed;  // with `message`: the peer has shut its sending side
};

/// Translates the flags of one report. Only EPOLLIN makes an accept (on the
/// listening socket) or a message, only EPOLLOUT a writable event (never on
/// the listening socket); error and hang-up flags alone stand for nothing.
EPollReportMeaning epollReportMeaning(uint32 flags, bool listeningSocket);
