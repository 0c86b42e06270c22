// orveklib thread_scratch: what the core and the platform layer share, in
// private, about a thread's scratch arenas. Not installed; applications never
// include it.
#pragma once

#include "orveklib/core.h"

// Maps a pair of scratch arenas into pair[0] and pair[1]; false, both null and
// nothing kept, when either mapping is refused.
bool makeScratchPair(Arena* pair[2]);

// Makes `pair` (both null: none) the calling thread's scratch arenas, released
// when the thread ends. A pair whose release cannot be arranged is released at
// once and the thread has none.
void adoptThreadScratch(Arena* pair[2]);

// Releases the calling thread's scratch arenas; it gets none again.
void releaseThreadScratch();

// Arranges for releaseThreadScratch to run when the calling thread ends,
// however it ends. False when the platform cannot arrange it.
bool os_releaseScratchAtThreadEnd();
