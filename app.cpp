// The day3 program as one translation unit: the library, its main and the solver.
// Every platform file but os_linux_resolve.cpp, so that the statically linked
// solver links no resolver of the C library.
#include "orveklib/core.cpp"
#include "orveklib/containers.cpp"
#include "orveklib/format.cpp"
#include "orveklib/os_linux.cpp"
#include "orveklib/os_linux_sync.cpp"
#include "orveklib/os_linux_server.cpp"
// The server's io_uring backend as stubs (day3 serves nothing): no liburing here.
#include "orveklib/os_linux_uring.cpp"
#include "orveklib/main.cpp"
#include "day3/day3.cpp"
