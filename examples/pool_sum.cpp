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
    orvek::uint64* partial;  // one sum per worker: worker w writes only partial[w]
    orvek::OS_Mutex lock;    // zero-filled: ready to use
    orvek::uint64 pieces;    // under `lock`
};

static void sumPiece(void* ctx, orvek::uint64 first, orvek::uint64 end, orvek::uint32 worker) {
    Squares* squares = (Squares*)ctx;
    orvek::uint64 sum = 0;
    for (orvek::uint64 n = first; n < end; n++) sum += n * n;
    squares->partial[worker] += sum;
    orvek::os_lockMutex(&squares->lock);
    squares->pieces++;
    orvek::os_unlockMutex(&squares->lock);
}

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    orvek::Int32Result workers =
        args.length == 1 ? orvek::parseDecimalInt32(args.data[0], 16) : orvek::Int32Result{4, true};
    if (args.length > 1 || !workers.valid || workers.result < 1) {
        orvek::printlnTo(orvek::StdStream_stderr, "usage: pool_sum [WORKERS]   (1 to 16)");
        return 2;
    }
    orvek::OS_Pool* pool = orvek::os_startPool(arena, (orvek::uint32)workers.result);
    Squares squares = {};
    squares.partial = pool ? ORVEK_PUSH_ARRAY_ZERO(arena, orvek::uint64, orvek::os_poolWorkers(pool)) : nullptr;
    if (!squares.partial) {
        orvek::printlnTo(orvek::StdStream_stderr, "pool_sum: out of memory");
        return 1;
    }
    const orvek::uint64 count = 1000000;
    orvek::os_parallelFor(pool, count, 10000, sumPiece, &squares);
    orvek::uint64 total = 0;
    for (orvek::uint32 w = 0; w < orvek::os_poolWorkers(pool); w++) total += squares.partial[w];
    orvek::os_stopPool(pool);
    orvek::println("%llu pieces: the squares of 0..%llu sum to %llu", (unsigned long long)squares.pieces,
                   (unsigned long long)count - 1, (unsigned long long)total);
    return 0;
}
// [/guide:pool]
