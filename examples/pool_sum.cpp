// pool_sum: a worker pool sums the squares of a range in pieces.
//
//   pool_sum [WORKERS]   WORKERS workers (1 to 16, default 4), the main thread
//                        among them, sum the squares of 0..999999 in pieces
//                        of 10000; each worker keeps its own partial sum
//
// Each piece adds to its worker's own slot, so the pieces need no lock; the
// count of pieces run is one counter under a mutex, to show one. When
// os_parallelFor returns, every piece has run and what they wrote is the
// main thread's to read.
#include "orveklib/core.h"
#include "orveklib/os.h"

// [guide:pool]
struct Squares {
    uint64* partial;  // one sum per worker: worker w writes only partial[w]
    OS_Mutex lock;    // zero-filled: ready to use
    uint64 pieces;    // under `lock`
};

static void sumPiece(void* ctx, uint64 first, uint64 end, uint32 worker) {
    Squares* squares = (Squares*)ctx;
    uint64 sum = 0;
    for (uint64 n = first; n < end; n++) sum += n * n;
    squares->partial[worker] += sum;
    os_lockMutex(&squares->lock);
    squares->pieces++;
    os_unlockMutex(&squares->lock);
}

int orvek_entry(Arena* arena, StringList args) {
    Int32Result workers = args.length == 1 ? parseDecimalInt32(args.data[0], 16) : Int32Result{4, true};
    if (args.length > 1 || !workers.valid || workers.result < 1) {
        printlnTo(StdStream_stderr, "usage: pool_sum [WORKERS]   (1 to 16)");
        return 2;
    }
    OS_Pool* pool = os_startPool(arena, (uint32)workers.result);
    Squares squares = {};
    squares.partial = pool ? pushArrayZero(arena, uint64, os_poolWorkers(pool)) : nullptr;
    if (!squares.partial) {
        printlnTo(StdStream_stderr, "pool_sum: out of memory");
        return 1;
    }
    const uint64 count = 1000000;
    os_parallelFor(pool, count, 10000, sumPiece, &squares);
    uint64 total = 0;
    for (uint32 w = 0; w < os_poolWorkers(pool); w++) total += squares.partial[w];
    os_stopPool(pool);
    println("%llu pieces: the squares of 0..%llu sum to %llu", (unsigned long long)squares.pieces,
            (unsigned long long)count - 1, (unsigned long long)total);
    return 0;
}
// [/guide:pool]
