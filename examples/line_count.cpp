// line_count: counts the lines of a file with several readers at once.
//
//   line_count [--time] FILE [READERS]
//
// READERS threads (1 to 64; default $LINE_COUNT_READERS, else 4) each read
// the lines that start in their share of the file's bytes, so together they
// see every line once. Prints the count and where the longest line is:
//
//   LINES lines in BYTES bytes; the longest, LENGTH bytes, is line NUMBER at offset OFFSET
//
// With --time, the time the readers took goes to standard error.
#include <string.h>

#include "orveklib/core.h"
#include "orveklib/os.h"

static const orvek::int32 MAX_READERS = 64;

// [guide:ranges]
// One reader's share: the lines that start in its byte range.
struct Share {
    orvek::LineReader reader;     // opened by the main thread, read by the share's own
    orvek::uint64 lines;          // lines that start in the share
    orvek::uint64 longest;        // the longest of them, in bytes (without its "\n")
    orvek::uint64 longestIndex;   // its index among the share's lines
    orvek::uint64 longestOffset;  // its offset in the file
    orvek::int32 error;           // errno of a failed read; 0 otherwise
};

// Runs on its own thread. A line longer than the reader's limit comes in
// pieces; each piece carries its file offset, so the offset of a line is the
// offset of its first piece.
static void* countShare(void* context) {
    Share* share = (Share*)context;
    orvek::uint64 length = 0, offset = 0;
    bool inLine = false;
    orvek::LinePiece piece;
    while ((piece = orvek::os_readLine(&share->reader)).valid) {
        if (!inLine) offset = piece.offset;
        inLine = !piece.lineEnds;
        length += piece.text.length;
        if (piece.lineEnds) {
            if (share->lines == 0 || length > share->longest) {
                share->longest = length;
                share->longestIndex = share->lines;
                share->longestOffset = offset;
            }
            share->lines++;
            length = 0;
        }
    }
    share->error = piece.error;
    orvek::os_closeLineReader(&share->reader);
    return share;
}

// Counts with `readers` shares of the file's `size` bytes. The readers (and
// their buffers, from `arena`) are made here, on the main thread; each
// thread only reads its own. A line's number is the count of the shares
// before its own plus its index in its share.
static int countLines(orvek::Arena* arena, orvek::string name, orvek::uint64 size, orvek::int32 readers) {
    Share* shares = ORVEK_PUSH_ARRAY_ZERO(arena, Share, (size_t)readers);
    orvek::OS_Thread* threads = ORVEK_PUSH_ARRAY_ZERO(arena, orvek::OS_Thread, (size_t)readers);
    if (!shares || !threads) {
        orvek::printlnTo(orvek::StdStream_stderr, "line_count: out of memory");
        return 1;
    }
    for (orvek::int32 i = 0; i < readers; i++) {
        orvek::uint64 first = size / (orvek::uint64)readers * (orvek::uint64)i;
        orvek::uint64 end = i == readers - 1 ? size : first + size / (orvek::uint64)readers;
        shares[i].reader = orvek::os_openLineReaderRange(arena, name, 64 * 1024, first, end);
        if (!shares[i].reader.valid) {
            orvek::printlnTo(orvek::StdStream_stderr, "line_count: cannot read %S: %s", name,
                             strerror(shares[i].reader.error));
            return 1;
        }
    }
    for (orvek::int32 i = 0; i < readers; i++) {
        threads[i] = orvek::os_createThread(countShare, &shares[i]);
        if (threads[i].id == 0) countShare(&shares[i]);  // no thread to be had: count it here
    }
    orvek::uint64 lines = 0, longest = 0, number = 0, offset = 0;
    for (orvek::int32 i = 0; i < readers; i++) {
        if (threads[i].id != 0) orvek::os_joinThread(threads[i]);
        Share* share = &shares[i];
        if (share->error) {
            orvek::printlnTo(orvek::StdStream_stderr, "line_count: cannot read %S: %s", name, strerror(share->error));
            return 1;
        }
        if (share->lines && (lines == 0 || share->longest > longest)) {
            longest = share->longest;
            number = lines + share->longestIndex + 1;
            offset = share->longestOffset;
        }
        lines += share->lines;
    }
    orvek::println("%llu lines in %llu bytes; the longest, %llu bytes, is line %llu at offset %llu",
                   (unsigned long long)lines, (unsigned long long)size, (unsigned long long)longest,
                   (unsigned long long)number, (unsigned long long)offset);
    return 0;
}
// [/guide:ranges]

// [guide:environment]
// The number of readers: the argument if there is one, else the environment
// variable LINE_COUNT_READERS, else 4. A value that is no number from 1 to
// MAX_READERS is refused, wherever it came from.
static orvek::Int32Result readerCount(orvek::StringList args, size_t at) {
    orvek::StringResult fromEnvironment = orvek::os_getEnvironment(orvek::STR("LINE_COUNT_READERS"));
    orvek::string text = at < args.length        ? args.data[at]
                         : fromEnvironment.valid ? fromEnvironment.result
                                                 : orvek::STR("4");
    orvek::Int32Result count = orvek::parseDecimalInt32(text, MAX_READERS);
    if (count.valid && count.result == 0) count.valid = false;
    return count;
}
// [/guide:environment]

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    bool timing = args.length > 0 && orvek::strEql(args.data[0], orvek::STR("--time"));
    size_t at = timing ? 1 : 0;
    orvek::Int32Result readers = readerCount(args, at + 1);
    if (args.length < at + 1 || args.length > at + 2 || !readers.valid) {
        orvek::printlnTo(orvek::StdStream_stderr, "usage: line_count [--time] FILE [READERS]   (1 to %d readers)",
                         MAX_READERS);
        return 2;
    }
    orvek::string name = args.data[at];
    orvek::OS_FileStatus status = orvek::os_fileStatusByName(name);
    if (!status.valid || !status.regular) {
        orvek::printlnTo(orvek::StdStream_stderr, "line_count: cannot read %S: %s", name,
                         status.valid ? "not a regular file" : strerror(status.error));
        return 1;
    }
    // [guide:clock]
    // The monotonic clock measures an interval: it never jumps when the
    // system's time is set, as the wall clock may.
    orvek::uint64 started = orvek::os_monotonicNanoseconds();
    int result = countLines(arena, name, status.size, readers.result);
    orvek::uint64 elapsed = orvek::os_monotonicNanoseconds() - started;
    if (timing && result == 0) {
        orvek::printlnTo(orvek::StdStream_stderr, "line_count: %d readers took %.3f ms", readers.result,
                         (double)elapsed / 1e6);
    }
    // [/guide:clock]
    return result;
}
