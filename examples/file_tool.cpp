// file_tool: whole-file reading, overwriting and appending.
//
//   file_tool show FILE...       prints each file with its size
//   file_tool put FILE TEXT      writes TEXT over the start of FILE
//   file_tool append FILE TEXT   adds TEXT (and a newline) at the end of FILE
//
// put and append change existing files only: neither creates nor truncates one.
#include <errno.h>
#include <string.h>

#include "orveklib/core.h"
#include "orveklib/os.h"

// [guide:show]
// Prints every file in turn. Each one is read into the main arena, printed,
// and given back by rewinding the arena to where it was: however many files
// there are, the arena holds at most one of them. A file larger than the
// arena's free room is not read (EFBIG, "File too large"). Its bytes go out
// as they are, with no formatting copy; a failed write ends the run.
static int showFiles(Arena* arena, StringList names) {
    int status = 0;
    for (size_t i = 0; i < names.length; i++) {
        void* mark = pushSize(arena, 0);  // the arena's top
        FileReadResult file = os_readFile(arena, names.data[i]);
        if (file.valid) {
            println("== %S: %zu bytes", names.data[i], file.result.length);
            if (!os_writeConsole(StdStream_stdout, file.result)) {
                printlnTo(StdStream_stderr, "file_tool: cannot write %S: %s", names.data[i], strerror(errno));
                return 1;
            }
        } else {
            printlnTo(StdStream_stderr, "file_tool: cannot read %S: %s", names.data[i], strerror(file.error));
            status = 1;
        }
        arenaPopTo(arena, mark);
    }
    return status;
}
// [/guide:show]

// [guide:write]
// put: the first bytes of the file become TEXT, the rest stays. append: TEXT
// and a newline go at the end. The arena receives nothing: the library copies
// the name into a scratch arena, and `arena` tells it which one to avoid.
static int writeFile(Arena* arena, string command, string name, string text) {
    bool written;
    if (strEql(command, STR("put"))) {
        written = os_writeEntireFile(arena, name, text.str, text.length);
    } else {
        string line = strPrintf(arena, "%S\n", text);
        if (!line.str) {  // the null string: the arena had no room
            printlnTo(StdStream_stderr, "file_tool: out of memory");
            return 1;
        }
        written = os_fileAppend(arena, name, line.str, line.length);
    }
    if (!written) {
        printlnTo(StdStream_stderr, "file_tool: cannot %S %S (the file must exist)", command, name);
        return 1;
    }
    return 0;
}
// [/guide:write]

int orvek_entry(Arena* arena, StringList args) {
    if (args.length >= 2 && strEql(args.data[0], STR("show"))) {
        StringList names = {args.data + 1, args.length - 1, args.length - 1};
        return showFiles(arena, names);
    }
    if (args.length == 3 && (strEql(args.data[0], STR("put")) || strEql(args.data[0], STR("append")))) {
        return writeFile(arena, args.data[0], args.data[1], args.data[2]);
    }
    printlnTo(StdStream_stderr, "usage: file_tool show FILE... | file_tool put FILE TEXT | file_tool append FILE TEXT");
    return 2;
}
