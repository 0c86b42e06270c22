// orveklib main: the process entry. Prepares the scratch arenas, the main
// arena and the argument list, then hands control to the application's
// orvek_entry. Nothing is released at exit; the system reclaims the mappings.
#include "orveklib/core.h"
#include "orveklib/os.h"

static const size_t MAIN_ARENA_SIZE = 64ull * 1024 * 1024;

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a closed 0, 1 or 2 gets the null device.
    orvek::os_openStandardDescriptors();
    if (!orvek::initialiseOrvekCore()) {
        orvek::os_writeConsole(orvek::StdStream_stderr,
                               orvek::STR("orveklib: cannot reserve the two 64 MiB scratch arenas\n"));
        return 1;
    }
    orvek::Arena* arena = orvek::arenaAlloc(MAIN_ARENA_SIZE);
    if (!arena) {
        orvek::os_writeConsole(orvek::StdStream_stderr, orvek::STR("orveklib: cannot reserve the 64 MiB main arena\n"));
        return 1;
    }
    orvek::StringList args = orvek::getArgs(arena, argc, argv);
    return orvek_entry(arena, args);
}
