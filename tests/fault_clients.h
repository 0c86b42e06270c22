// Misbehaving loopback clients for the server fault tests. Each client follows
// one script (a plain conversation, one byte at a time, a flood, a half-close,
// a reset in mid-stream, silence); all of them run together in one poll loop
// that is bounded in rounds and in time. Whatever a client gets back must be
// exactly what it sent, in order: a byte lost, doubled or delivered to the
// wrong connection shows as a difference.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net_support.h"
#include "orveklib/core.h"
#include "support.h"

namespace faults {

using net::Clock;
using net::msLeft;

enum class Script {
    Converse,        // sends and reads at once; closes once all came back
    OneByte,         // one-byte sends with TCP_NODELAY, each echoed before the next
    Flood,           // sends without reading until nothing more is taken for a while, then reads it all
    HalfClose,       // sends everything, shuts down its sending side, reads to the end of the stream
    FloodHalfClose,  // Flood, then the half-close once everything is sent
    Reset,           // sends part of its data without reading, then resets the connection
    Silent,          // connects and sends nothing until every other client is done, then converses
    ConnectClose,    // connects and closes at once
};

inline const char* scriptName(Script s) {
    switch (s) {
        case Script::Converse: return "converse";
        case Script::OneByte: return "one byte at a time";
        case Script::Flood: return "flood";
        case Script::HalfClose: return "half-close";
        case Script::FloodHalfClose: return "flood, then half-close";
        case Script::Reset: return "reset mid-stream";
        case Script::Silent: return "silent";
        case Script::ConnectClose: return "connect and close";
    }
    return "?";
}

struct Client {
    Script script = Script::Converse;
    int fd = -1;
    std::string data;    // what it sends (for Silent: set once the others are done)
    size_t resetAt = 0;  // Reset: bytes sent before the reset
    size_t sentAt = 0;
    std::string got;
    bool reading = true;  // Flood: false until the path back has filled up
    Clock::time_point lastProgress = Clock::now();
    bool shutWrite = false;
    bool ended = false;   // the server ended the stream
    bool broken = false;  // the connection failed under it
    bool done = false;
    std::string late;       // Silent: what it sends once the others are done
    bool keepOpen = false;  // Converse: stays connected once its echo is back

    // Whether the echo came back whole: every byte, in order, and (for the
    // half-closing scripts) the end of the stream after the last byte.
    bool verified() const {
        switch (script) {
            case Script::Reset:
            case Script::ConnectClose: return done;
            case Script::HalfClose:
            case Script::FloodHalfClose: return done && ended && !broken && got == data;
            default: return done && !broken && got == data;
        }
    }
};

// A client of `script` connected to [::1]:port; its data from `size` and `seed`.
inline Client makeClient(uint16 port, Script script, size_t size, unsigned seed) {
    Client c;
    c.script = script;
    c.fd = net::connectLoopback(port, /*blocking=*/false);
    if (script == Script::OneByte) {
        int on = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (script == Script::Silent) {
        c.late = pattern(size, seed);
    } else if (script != Script::ConnectClose) {
        c.data = pattern(size, seed);
    }
    if (script == Script::Reset) c.resetAt = size / 3;
    if (script == Script::Flood || script == Script::FloodHalfClose) c.reading = false;
    return c;
}

// What a client wants from poll right now.
inline short interest(const Client& c) {
    if (c.done || c.fd < 0) return 0;
    if (c.script == Script::ConnectClose) return POLLOUT;  // connected: close
    short events = 0;
    size_t limit = c.script == Script::Reset ? c.resetAt : c.data.size();
    bool canSend = c.sentAt < limit && !c.shutWrite;
    if (c.script == Script::OneByte) canSend = canSend && c.got.size() == c.sentAt;
    if (canSend) events |= POLLOUT;
    if (c.reading && c.script != Script::Reset) events |= POLLIN;
    return events;
}

inline void finish(Client& c) {
    c.done = true;
    if (c.keepOpen && !c.ended && !c.broken) return;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
}

// One step of a client's script after poll reported `revents`.
inline void step(Client& c, short revents) {
    if (c.done) return;
    if (c.script == Script::ConnectClose) return finish(c);
    size_t limit = c.script == Script::Reset ? c.resetAt : c.data.size();
    if ((revents & POLLOUT) && c.sentAt < limit) {
        size_t chunk = c.script == Script::OneByte ? 1 : limit - c.sentAt;
        ssize_t n = send(c.fd, c.data.data() + c.sentAt, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sentAt += (size_t)n;
            c.lastProgress = Clock::now();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            c.broken = true;
            return finish(c);
        }
    }
    if (c.script == Script::Reset && c.sentAt >= c.resetAt) {
        net::closeWithReset(c.fd);
        c.fd = -1;
        c.done = true;
        return;
    }
    bool halfCloser = c.script == Script::HalfClose || c.script == Script::FloodHalfClose;
    if (halfCloser && !c.shutWrite && c.sentAt == c.data.size()) {
        shutdown(c.fd, SHUT_WR);
        c.shutWrite = true;
    }
    if (c.reading && (revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[65536];
        for (int i = 0; i < 64; i++) {
            ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                c.got.append(buffer, (size_t)n);
                continue;
            }
            if (n == 0) c.ended = true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) c.broken = true;
            break;
        }
        if (c.ended || c.broken) return finish(c);
    }
    if (!halfCloser && !c.data.empty() && c.got.size() >= c.data.size()) finish(c);
}

// Runs every client's script until all are done or `seconds` pass. Silent
// clients get their data once every other client is done. `serve`, when
// given, runs the server in this thread between polls (it gets the poll
// timeout to wait in); otherwise the server runs elsewhere.
inline void drive(std::vector<Client>& clients, int seconds, const std::function<void(int)>& serve = nullptr) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<pollfd> set(clients.size());
    bool lateSent = false;
    for (int round = 0; round < 10000000 && msLeft(deadline) > 0; round++) {
        size_t busy = 0;
        bool othersDone = true;
        for (size_t i = 0; i < clients.size(); i++) {
            Client& c = clients[i];
            if (c.script != Script::Silent && !c.done) othersDone = false;
            // A flood reads once the path back has been full, or all was sent, for a while.
            if (!c.reading && Clock::now() - c.lastProgress > std::chrono::milliseconds(300)) c.reading = true;
            short events = interest(c);
            set[i] = pollfd{events ? c.fd : -1, events, 0};
            busy += !c.done;
        }
        if (busy == 0) return;
        if (othersDone && !lateSent) {
            for (Client& c : clients) {
                if (c.script == Script::Silent && !c.done) c.data = c.late;
            }
            lateSent = true;
            continue;
        }
        // Flooding clients notice the stall by time, so never wait long.
        int timeout = serve ? 0 : 20;
        int ready = poll(set.data(), set.size(), timeout);
        if (ready < 0 && errno != EINTR) return;
        for (size_t i = 0; i < clients.size(); i++) {
            if (set[i].fd < 0) continue;
            Client& c = clients[i];
            if (c.script == Script::Silent && c.data.empty()) {
                // Nothing of its own yet: anything readable now is the server giving up on it.
                if (set[i].revents) {
                    c.broken = true;
                    finish(c);
                }
                continue;
            }
            step(c, set[i].revents);
        }
        if (serve) serve(1);
    }
}

// A batch of clients of every script, sized for a quick test.
struct Mix {
    Script script;
    int count;
    size_t size;
};

inline std::vector<Client> connectMix(uint16 port, const std::vector<Mix>& mix, unsigned seed) {
    std::vector<Client> clients;
    for (const Mix& m : mix) {
        for (int i = 0; i < m.count; i++) clients.push_back(makeClient(port, m.script, m.size, seed++));
    }
    return clients;
}

// A connection that stays open for one conversation after another; it has
// none yet.
inline Client idleClient(uint16 port) {
    Client c;
    c.fd = net::connectLoopback(port);
    c.keepOpen = true;
    c.done = true;
    return c;
}

inline std::vector<Client> connectIdle(uint16 port, int count) {
    std::vector<Client> clients;
    for (int i = 0; i < count; i++) clients.push_back(idleClient(port));
    return clients;
}

// Gives open clients a new conversation of `size` bytes each.
inline void newConversation(std::vector<Client>& clients, size_t size, unsigned seed) {
    for (Client& c : clients) {
        c.data = pattern(size, seed++);
        c.sentAt = 0;
        c.got.clear();
        c.done = false;
    }
}

// Gives each open client a new conversation of `size` bytes and drives them
// for at most `seconds` (`serve` as for drive): true when every one got all
// its bytes back, in order.
inline bool allEchoedWhole(std::vector<Client>& clients, size_t size, unsigned seed, int seconds,
                           const std::function<void(int)>& serve = nullptr) {
    newConversation(clients, size, seed);
    drive(clients, seconds, serve);
    bool whole = true;
    for (const Client& c : clients) whole = whole && c.verified();
    return whole;
}

// One conversation of `size` bytes on a fresh connection to [::1]:port: true
// when all of it came back, in order.
inline bool freshClientEchoedWhole(uint16 port, size_t size, unsigned seed, int seconds,
                                   const std::function<void(int)>& serve = nullptr) {
    std::vector<Client> one = {makeClient(port, Script::Converse, size, seed)};
    drive(one, seconds, serve);
    return one[0].verified();
}

inline void closeAll(std::vector<Client>& clients) {
    for (Client& c : clients) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
    }
}

}  // namespace faults
