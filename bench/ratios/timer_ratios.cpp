// Timers of the server loop against libuv's uv_timer, in one run, alternating:
// add plus cancel of 10^6 pending timers, and 10^6 due timers fired through
// the loop. Prints each figure's median over the rounds with its spread
// (lowest-highest) and the ratio ours / libuv in speed (target: >= 1.0).
//
//   timer_ratios [ROUNDS]   (default 11)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <uv.h>

#include <algorithm>
#include <vector>

#include "orveklib/os.h"

namespace {

const int COUNT = 1000000;

double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Delays spread over a range, so that the heap is not one long run of equal keys.
uint64 delayOf(int i) {
    return 1000000 + (uint64)i * 7919 % 100000;
}

Server makeServer() {
    ServerInitInfo info = {0, 1, 1 << 20, 64};
    info.maxTimers = COUNT;
    return serverInit(info);
}

double oursAddCancel(Server* s, std::vector<ServerTimerId>& ids) {
    double start = nowSeconds();
    for (int i = 0; i < COUNT; i++) ids[i] = serverAddTimer(s, delayOf(i), 0, nullptr);
    for (int i = 0; i < COUNT; i++) serverCancelTimer(s, ids[i]);
    return nowSeconds() - start;
}

double oursFire(Server* s) {
    double start = nowSeconds();
    for (int i = 0; i < COUNT; i++) serverAddTimer(s, 0, 0, nullptr);
    int fired = 0;
    while (fired < COUNT) fired += serverGetNextEventTimeout(s, 1000)->type == ServerEventType_Timer;
    return nowSeconds() - start;
}

int uvFired;
void onUvTimer(uv_timer_t*) {
    uvFired++;
}

double uvAddCancel(uv_loop_t* loop, std::vector<uv_timer_t>& timers) {
    uv_update_time(loop);
    double start = nowSeconds();
    for (int i = 0; i < COUNT; i++) uv_timer_start(&timers[i], onUvTimer, delayOf(i), 0);
    for (int i = 0; i < COUNT; i++) uv_timer_stop(&timers[i]);
    return nowSeconds() - start;
}

double uvFire(uv_loop_t* loop, std::vector<uv_timer_t>& timers) {
    uv_update_time(loop);
    uvFired = 0;
    double start = nowSeconds();
    for (int i = 0; i < COUNT; i++) uv_timer_start(&timers[i], onUvTimer, 0, 0);
    while (uvFired < COUNT) uv_run(loop, UV_RUN_ONCE);
    return nowSeconds() - start;
}

struct Figure {
    const char* name;
    std::vector<double> ours, uv;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 11;
    if (rounds < 1) rounds = 11;
    Server s = makeServer();
    if (!s.events) {
        fprintf(stderr, "timer_ratios: no server\n");
        return 1;
    }
    std::vector<ServerTimerId> ids(COUNT);
    uv_loop_t* loop = uv_default_loop();
    // Handles are made once, as the server reserves its timer table at init.
    std::vector<uv_timer_t> timers(COUNT);
    for (uv_timer_t& t : timers) uv_timer_init(loop, &t);

    Figure figures[2] = {{"add+cancel 10^6", {}, {}}, {"fire 10^6 due", {}, {}}};
    for (int round = 0; round < rounds; round++) {
        // Which goes first alternates from round to round.
        bool oursFirst = round % 2 == 0;
        for (int k = 0; k < 2; k++) {
            if ((k == 0) == oursFirst) {
                figures[0].ours.push_back(oursAddCancel(&s, ids));
                figures[1].ours.push_back(oursFire(&s));
            } else {
                figures[0].uv.push_back(uvAddCancel(loop, timers));
                figures[1].uv.push_back(uvFire(loop, timers));
            }
        }
    }
    printf("%-18s %12s %20s %12s %20s %8s\n", "timers", "ours ms", "ours spread", "libuv ms", "libuv spread", "speed");
    for (Figure& f : figures) {
        double o = median(f.ours), u = median(f.uv);
        printf("%-18s %12.1f %9.1f-%-10.1f %12.1f %9.1f-%-10.1f %7.2fx\n", f.name, o * 1e3,
               *std::min_element(f.ours.begin(), f.ours.end()) * 1e3,
               *std::max_element(f.ours.begin(), f.ours.end()) * 1e3, u * 1e3,
               *std::min_element(f.uv.begin(), f.uv.end()) * 1e3, *std::max_element(f.uv.begin(), f.uv.end()) * 1e3,
               u / o);
    }
    printf("rounds: %d, alternating; speed = libuv time / ours (target >= 1.0)\n", rounds);
    return 0;
}
