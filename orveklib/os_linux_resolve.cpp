// orveklib os_linux_resolve: socketConnectTo, apart from the rest of the Linux
// layer so that a program that never resolves names (the statically linked
// solver) does not link the C library's resolver.
#include "orveklib/os_linux_internal.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace orvek {

// Name resolution with a time limit: getaddrinfo_a's requests live in these
// process-wide slots (static storage, no constructor), since a request that
// could not be cancelled in time is still written by the resolver's thread
// after the call that made it has returned. Such a slot is taken back by a
// later call once the resolver has finished with it.
enum ResolveSlotState : int { ResolveSlot_Free = 0, ResolveSlot_Busy = 1, ResolveSlot_Abandoned = 2 };
struct ResolveSlot {
    gaicb request;
    addrinfo hints;
    char name[NI_MAXHOST];
    int state;  // a ResolveSlotState, changed with atomic builtins
};
static const int32 RESOLVE_SLOTS = 16;
static ResolveSlot resolveSlots[RESOLVE_SLOTS];

// Takes back the abandoned slots the resolver is done with, then claims a free
// one; null when none is free.
static ResolveSlot* claimResolveSlot() {
    for (int32 i = 0; i < RESOLVE_SLOTS; i++) {
        ResolveSlot* slot = &resolveSlots[i];
        int abandoned = ResolveSlot_Abandoned;
        if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) == ResolveSlot_Abandoned &&
            gai_error(&slot->request) != EAI_INPROGRESS &&
            __atomic_compare_exchange_n(&slot->state, &abandoned, (int)ResolveSlot_Busy, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            if (slot->request.ar_result) freeaddrinfo(slot->request.ar_result);
            __atomic_store_n(&slot->state, (int)ResolveSlot_Free, __ATOMIC_RELEASE);
        }
    }
    for (int32 i = 0; i < RESOLVE_SLOTS; i++) {
        int expected = ResolveSlot_Free;
        if (__atomic_compare_exchange_n(&resolveSlots[i].state, &expected, (int)ResolveSlot_Busy, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return &resolveSlots[i];
    }
    return nullptr;
}

// Resolves `name` for TCP before `deadlineNs`. On success the slot holds the
// list (request.ar_result) and stays claimed until releaseResolveSlot. On
// failure the slot is released or abandoned and null comes back, with
// `result` saying why.
static ResolveSlot* resolveBefore(const char* name, uint64 deadlineNs, SocketResult* result) {
    ResolveSlot* slot = claimResolveSlot();
    if (!slot) {
        result->error = EAGAIN;
        return nullptr;
    }
    memset(&slot->request, 0, sizeof slot->request);
    memset(&slot->hints, 0, sizeof slot->hints);
    slot->hints.ai_family = AF_UNSPEC;
    slot->hints.ai_socktype = SOCK_STREAM;
    memcpy(slot->name, name, strlen(name) + 1);
    slot->request.ar_name = slot->name;
    slot->request.ar_request = &slot->hints;
    gaicb* list[1] = {&slot->request};
    int status = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (status != 0) {
        result->resolveError = status;
        result->error = status == EAI_SYSTEM ? errno : EAGAIN;
        __atomic_store_n(&slot->state, (int)ResolveSlot_Free, __ATOMIC_RELEASE);
        return nullptr;
    }
    for (;;) {
        status = gai_error(&slot->request);
        if (status != EAI_INPROGRESS) break;
        int left = linuxMsUntil(deadlineNs);
        if (left == 0) break;
        struct timespec wait = {left / 1000, (long)(left % 1000) * 1000000};
        gai_suspend(list, 1, left < 0 ? nullptr : &wait);
    }
    if (status == EAI_INPROGRESS) {
        int cancelled = gai_cancel(&slot->request);
        if (cancelled == EAI_ALLDONE) {
            status = gai_error(&slot->request);
        } else if (cancelled != EAI_CANCELED) {
            // Still under way in the resolver's thread: the slot is its until it ends.
            result->error = ETIMEDOUT;
            result->resolveError = EAI_AGAIN;
            __atomic_store_n(&slot->state, (int)ResolveSlot_Abandoned, __ATOMIC_RELEASE);
            return nullptr;
        }
    }
    if (status == 0) return slot;
    result->resolveError = status == EAI_INPROGRESS ? EAI_AGAIN : status;
    result->error = status == EAI_INPROGRESS ? ETIMEDOUT : status == EAI_SYSTEM ? errno : ENOENT;
    if (slot->request.ar_result) freeaddrinfo(slot->request.ar_result);
    __atomic_store_n(&slot->state, (int)ResolveSlot_Free, __ATOMIC_RELEASE);
    return nullptr;
}

static void releaseResolveSlot(ResolveSlot* slot) {
    freeaddrinfo(slot->request.ar_result);
    slot->request.ar_result = nullptr;
    __atomic_store_n(&slot->state, (int)ResolveSlot_Free, __ATOMIC_RELEASE);
}

// One resolved address as the IPv6 record connectBefore takes; false for a
// family it cannot reach.
static bool resolvedRecord(const addrinfo* entry, uint16 port, sockaddr_in6* record) {
    memset(record, 0, sizeof *record);
    record->sin6_family = AF_INET6;
    record->sin6_port = htons(port);
    if (entry->ai_family == AF_INET6) {
        record->sin6_addr = ((const sockaddr_in6*)entry->ai_addr)->sin6_addr;
        record->sin6_scope_id = ((const sockaddr_in6*)entry->ai_addr)->sin6_scope_id;
        return true;
    }
    if (entry->ai_family == AF_INET) {
        linuxMapV4(&record->sin6_addr, &((const sockaddr_in*)entry->ai_addr)->sin_addr);
        return true;
    }
    return false;
}

SocketResult socketConnectTo(Arena* arena, string host, uint16 port, int32 timeoutMs) {
    SocketResult result = {};
    result.socket = Socket{nullptr, (SocketHandle*)(intptr_t)-1, true, nullptr};
    uint64 deadlineNs = timeoutMs < 0 ? NO_DEADLINE : os_monotonicNanoseconds() + (uint64)timeoutMs * 1000000u;
    char name[NI_MAXHOST];
    if (!linuxHostName(name, host)) {
        result.error = EINVAL;
        return result;
    }
    size_t top = arena->head;
    sockaddr_in6* peer = ORVEK_PUSH_ARRAY_ZERO(arena, sockaddr_in6, 1);
    if (!peer) {
        result.error = ENOMEM;
        return result;
    }
    int fd = -1;
    int error = 0;
    peer->sin6_family = AF_INET6;
    peer->sin6_port = htons(port);
    if (linuxNumericAddress(name, &peer->sin6_addr)) {
        fd = linuxConnectBefore(peer, deadlineNs, &error);
    } else {
        ResolveSlot* slot = resolveBefore(name, deadlineNs, &result);
        if (!slot) {
            arenaFreeFrom(arena, top);
            return result;
        }
        // Every address in the resolver's order, while time is left; the error
        // reported is the last one's.
        error = ENOENT;
        for (const addrinfo* entry = slot->request.ar_result; entry && fd == -1; entry = entry->ai_next) {
            if (!resolvedRecord(entry, port, peer)) continue;
            if (linuxMsUntil(deadlineNs) == 0) {
                error = ETIMEDOUT;
                break;
            }
            fd = linuxConnectBefore(peer, deadlineNs, &error);
        }
        releaseResolveSlot(slot);
    }
    if (fd == -1) {
        arenaFreeFrom(arena, top);
        result.error = error;
        return result;
    }
    result.socket = Socket{(const Address*)peer, (SocketHandle*)(intptr_t)fd, false, nullptr};
    result.valid = true;
    return result;
}

}  // namespace orvek
