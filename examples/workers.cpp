// workers: threads that each bring their own arena.
//
//   workers [COUNT]   COUNT threads (1 to 16, default 4) each sum the squares
//                     of their own run of 100000 numbers
//
// The library starts threads and nothing more: no join, no locks. On Linux an
// OS_Thread's id is the pthread_t, so the program joins with pthread_join.
#include <pthread.h>

#include "orveklib/core.h"
#include "orveklib/os.h"

// [guide:threads]
struct Job {
    uint64 first;  // the range [first, last) to sum the squares of
    uint64 last;
    string line;  // the worker's report, in its own arena; null when it had none
};

// Runs on its own thread. It must not touch the scratch arenas or anything
// that borrows them (print, println, os_print, os_println, the os_ file
// functions), nor allocate from the main arena: they belong to the thread that
// runs orvek_entry. So it makes an arena of its own, and formats with
// strPrintf, which allocates only from the arena it is given. Its Job record
// is its own to write: the main thread reads it only after the join.
static void* sumSquares(void* context) {
    Job* job = (Job*)context;
    Arena* arena = arenaAlloc(4096);
    if (!arena) return nullptr;
    uint64 sum = 0;
    for (uint64 n = job->first; n < job->last; n++) sum += n * n;
    job->line = strPrintf(arena, "squares of %llu..%llu sum to %llu", (unsigned long long)job->first,
                          (unsigned long long)job->last - 1, (unsigned long long)sum);
    return nullptr;  // the arena stays until the process ends: the main thread prints from it
}

int orvek_entry(Arena* arena, StringList args) {
    Int32Result count = args.length == 1 ? parseDecimalInt32(args.data[0], 16) : Int32Result{4, true};
    if (args.length > 1 || !count.valid || count.result < 1 || count.result > 16) {
        setStderr();
        println("usage: workers [COUNT]   (1 to 16)");
        return 2;
    }
    Job* jobs = pushArrayZero(arena, Job, (size_t)count.result);
    OS_Thread* threads = pushArrayZero(arena, OS_Thread, (size_t)count.result);
    for (int32 i = 0; i < count.result; i++) {
        jobs[i].first = (uint64)i * 100000;
        jobs[i].last = jobs[i].first + 100000;
        threads[i] = os_createThread(sumSquares, &jobs[i]);
    }
    int status = 0;
    for (int32 i = 0; i < count.result; i++) {
        if (threads[i].id == 0) {
            println("worker %d: could not be started", i);
            status = 1;
            continue;
        }
        pthread_join((pthread_t)threads[i].id, nullptr);  // after this, jobs[i] is ours to read
        println("worker %d: %S", i, jobs[i].line.length ? jobs[i].line : STR("no memory for its arena"));
    }
    return status;
}
// [/guide:threads]
