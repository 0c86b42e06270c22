// orveklib thread_scratch: what the core and the platform layer share, in
// private, about a thread's scratch arenas. Not installed; applications never
// include it.
#pragma once

#include "orveklib/core.h"

namespace orvek {

// Releases the calling thread's scratch arenas; it gets none again.
void releaseThreadScratch();

// Arranges for releaseThreadScratch to run when the calling thread ends,
// however it ends. False when the platform cannot arrange it.
bool os_releaseScratchAtThreadEnd();

}  // namespace orvek
