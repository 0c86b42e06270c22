// workers: threads that each sum part of a range and hand it back when joined.
//
//   workers [COUNT]   COUNT threads (1 to 16, default 4) each sum the squares
//                     of their own run of 100000 numbers
//
// Every thread has its own scratch arenas and print pointers, so a worker may
// format and print as the main thread does. Here the main thread prints the
// reports, in order, as it joins each worker.
#include "orveklib/core.h"
#include "orveklib/os.h"

// [guide:threads]
struct Job {
    orvek::uint64 first;  // the range [first, last) to sum the squares of
    orvek::uint64 last;
    orvek::uint64 sum;  // the worker's answer
};

// Runs on its own thread. Its Job record is its own to write: the main thread
// reads it only after the join, which hands back what this returns.
static void* sumSquares(void* context) {
    Job* job = (Job*)context;
    orvek::uint64 sum = 0;
    for (orvek::uint64 n = job->first; n < job->last; n++) sum += n * n;
    job->sum = sum;
    return job;
}

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    orvek::Int32Result count =
        args.length == 1 ? orvek::parseDecimalInt32(args.data[0], 16) : orvek::Int32Result{4, true};
    if (args.length > 1 || !count.valid || count.result < 1 || count.result > 16) {
        orvek::printlnTo(orvek::StdStream_stderr, "usage: workers [COUNT]   (1 to 16)");
        return 2;
    }
    Job* jobs = ORVEK_PUSH_ARRAY_ZERO(arena, Job, (size_t)count.result);
    orvek::OS_Thread* threads = ORVEK_PUSH_ARRAY_ZERO(arena, orvek::OS_Thread, (size_t)count.result);
    if (!jobs || !threads) {
        orvek::printlnTo(orvek::StdStream_stderr, "workers: out of memory");
        return 1;
    }
    for (orvek::int32 i = 0; i < count.result; i++) {
        jobs[i].first = (orvek::uint64)i * 100000;
        jobs[i].last = jobs[i].first + 100000;
        threads[i] = orvek::os_createThread(sumSquares, &jobs[i]);
    }
    int status = 0;
    for (orvek::int32 i = 0; i < count.result; i++) {
        if (threads[i].id == 0) {
            orvek::println("worker %d: could not be started", i);
            status = 1;
            continue;
        }
        orvek::OS_ThreadJoinResult joined = orvek::os_joinThread(threads[i]);  // after this, jobs[i] is ours to read
        if (!joined.valid) {
            orvek::println("worker %d: could not be joined", i);
            status = 1;
            continue;
        }
        Job* done = (Job*)joined.result;
        orvek::println("worker %d: squares of %llu..%llu sum to %llu", i, (unsigned long long)done->first,
                       (unsigned long long)done->last - 1, (unsigned long long)done->sum);
    }
    return status;
}
// [/guide:threads]
