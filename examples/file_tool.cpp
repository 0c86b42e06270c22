// file_tool: whole-file reading, overwriting, appending and replacing, and
// directory listings.
//
//   file_tool show FILE...       prints each file with its size
//   file_tool put FILE TEXT      writes TEXT over the start of FILE
//   file_tool append FILE TEXT   adds TEXT (and a newline) at the end of FILE
//   file_tool replace FILE TEXT  makes FILE hold TEXT (and a newline), atomically
//   file_tool list DIR           prints each entry of DIR with its kind, sorted
//
// put and append change existing files only: neither creates nor truncates one.
// replace creates FILE or replaces it whole: a reader sees the old file or the
// new one, never a part.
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
static int showFiles(orvek::Arena* arena, orvek::StringList names) {
    int status = 0;
    for (size_t i = 0; i < names.length; i++) {
        void* mark = orvek::pushSize(arena, 0);  // the arena's top
        orvek::FileReadResult file = orvek::os_readFile(arena, names.data[i]);
        if (file.valid) {
            orvek::println("== %S: %zu bytes", names.data[i], file.result.length);
            if (!orvek::os_writeConsole(orvek::StdStream_stdout, file.result)) {
                orvek::printlnTo(orvek::StdStream_stderr, "file_tool: cannot write %S: %s", names.data[i],
                                 strerror(errno));
                return 1;
            }
        } else {
            orvek::printlnTo(orvek::StdStream_stderr, "file_tool: cannot read %S: %s", names.data[i],
                             strerror(file.error));
            status = 1;
        }
        orvek::arenaPopTo(arena, mark);
    }
    return status;
}
// [/guide:show]

// [guide:write]
// put: the first bytes of the file become TEXT, the rest stays. append: TEXT
// and a newline go at the end. The arena receives nothing: the library copies
// the name into a scratch arena, and `arena` tells it which one to avoid.
static int writeFile(orvek::Arena* arena, orvek::string command, orvek::string name, orvek::string text) {
    bool written;
    if (orvek::strEql(command, orvek::STR("put"))) {
        written = orvek::os_writeEntireFile(arena, name, text.str, text.length);
    } else {
        orvek::string line = orvek::strPrintf(arena, "%S\n", text);
        if (!line.str) {  // the null string: the arena had no room
            orvek::printlnTo(orvek::StdStream_stderr, "file_tool: out of memory");
            return 1;
        }
        written = orvek::os_fileAppend(arena, name, line.str, line.length);
    }
    if (!written) {
        orvek::printlnTo(orvek::StdStream_stderr, "file_tool: cannot %S %S (the file must exist)", command, name);
        return 1;
    }
    return 0;
}
// [/guide:write]

// [guide:replace]
// replace: the file holds TEXT and a newline, or, on failure, what it held.
static int replaceFile(orvek::Arena* arena, orvek::string name, orvek::string text) {
    orvek::string contents = orvek::strPrintf(arena, "%S\n", text);
    if (!contents.str) {
        orvek::printlnTo(orvek::StdStream_stderr, "file_tool: out of memory");
        return 1;
    }
    if (!orvek::os_writeFileReplace(name, contents)) {
        orvek::printlnTo(orvek::StdStream_stderr, "file_tool: cannot replace %S: %s", name, strerror(errno));
        return 1;
    }
    return 0;
}
// [/guide:replace]

// [guide:list]
// list: one line per entry, "d" for a directory, "l" for a symbolic link, "-"
// for a regular file and "?" for anything else, through a buffered writer:
// a directory of 100,000 entries is a few dozen writes, not 100,000.
static int listDirectory(orvek::Arena* arena, orvek::string path) {
    orvek::OS_DirectoryListing listing = orvek::os_listDirectory(arena, path);
    if (!listing.valid) {
        orvek::printlnTo(orvek::StdStream_stderr, "file_tool: cannot list %S: %s", path, strerror(listing.error));
        return 1;
    }
    orvek::Writer out = orvek::writerForStream(arena, orvek::StdStream_stdout, 64 * 1024);
    for (size_t i = 0; i < listing.length; i++) {
        orvek::OS_DirectoryEntry entry = listing.entries[i];
        const char* kind = entry.kind == orvek::OS_FileKind_Directory      ? "d"
                           : entry.kind == orvek::OS_FileKind_SymbolicLink ? "l"
                           : entry.kind == orvek::OS_FileKind_Regular      ? "-"
                                                                           : "?";
        orvek::writerPrint(&out, "%s %S\n", kind, entry.name);
    }
    if (!orvek::writerClose(&out)) {  // false when any write failed, or the arena had no room for the buffer
        orvek::printlnTo(orvek::StdStream_stderr, "file_tool: cannot write the listing: %s", strerror(out.error));
        return 1;
    }
    return 0;
}
// [/guide:list]

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    if (args.length >= 2 && orvek::strEql(args.data[0], orvek::STR("show"))) {
        orvek::StringList names = {args.data + 1, args.length - 1, args.length - 1};
        return showFiles(arena, names);
    }
    if (args.length == 3 &&
        (orvek::strEql(args.data[0], orvek::STR("put")) || orvek::strEql(args.data[0], orvek::STR("append")))) {
        return writeFile(arena, args.data[0], args.data[1], args.data[2]);
    }
    if (args.length == 3 && orvek::strEql(args.data[0], orvek::STR("replace")))
        return replaceFile(arena, args.data[1], args.data[2]);
    if (args.length == 2 && orvek::strEql(args.data[0], orvek::STR("list"))) return listDirectory(arena, args.data[1]);
    orvek::printlnTo(orvek::StdStream_stderr,
                     "usage: file_tool show FILE... | file_tool put|append|replace FILE TEXT | file_tool list DIR");
    return 2;
}
