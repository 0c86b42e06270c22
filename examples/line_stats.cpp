// line_stats: statistics over a request log, one request per line:
//
//   METHOD PATH STATUS BYTES SECONDS      e.g.  GET /index.html 200 5120 0.012
//
//   line_stats FILE
//
// Prints one row per request, then the totals. Lines that are not in that
// form are reported with their number and counted; empty lines are skipped.
// A log too large for the arenas is refused with one line on standard error
// and status 1: the report is whole or not printed at all.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "orveklib/core.h"
#include "orveklib/os.h"

struct Request {
    orvek::string method;  // views into the line
    orvek::string path;
    orvek::int32 status;
    orvek::int64 bytes;
    orvek::real32 seconds;
    bool valid;
    bool noRoom;  // the field list did not fit: no verdict on the line
};

struct Totals {
    size_t requests;
    size_t rejected;
    size_t byClass[6];  // index 2 counts 2xx, ... 5 counts 5xx
    orvek::int64 bytes;
    orvek::real32 slowestSeconds;
    orvek::string slowestPath;
};

// The most bytes one request may report, 2^40 (1 TiB). A log the main arena
// holds has fewer than 2^23 requests (each line takes at least 12 bytes), so
// the total stays below 2^63 and cannot overflow.
static const orvek::int64 MAX_BYTES = (orvek::int64)1 << 40;

// [guide:parse]
// Whether `text` is all digits with a value parsePositiveInt32 keeps whole.
static bool isInt32(orvek::string text) {
    return orvek::parseDecimalInt32(text, INT32_MAX).valid;
}

// "digits" or "digits.digits", the form parsePositiveReal32 reads in full;
// it ignores what follows its digits ("1.5x" would be 1.05), so the field is
// checked first.
static bool isDecimal(orvek::string text) {
    for (size_t i = 0; i < text.length; i++) {
        if (text.str[i] == '.')
            return isInt32(orvek::strSlice(text, 0, i)) && isInt32(orvek::strChopStart(text, i + 1));
    }
    return isInt32(text);
}

// Parses "METHOD PATH STATUS BYTES SECONDS". The field list is needed only
// here, so it goes to a scratch arena that is given back before returning;
// the strings of the result point into `line`.
static Request parseRequest(orvek::string line) {
    Request request = {};
    orvek::Scratch scratch = orvek::scratchStart(nullptr, 0);
    orvek::StringList fields = orvek::strSplit(scratch.arena, orvek::STR(" "), line);
    request.noRoom = fields.data == nullptr;  // `line` is never empty, so this is no room
    if (fields.length == 5 && fields.data[2].length == 3 && isDecimal(fields.data[4])) {
        // Whole fields: "12abc" is no number, and a byte count above MAX_BYTES no request.
        orvek::Int32Result status = orvek::parseDecimalInt32(fields.data[2], 999);
        orvek::Int64Result bytes = orvek::parseDecimalInt64(fields.data[3], MAX_BYTES);
        request.method = fields.data[0];
        request.path = fields.data[1];
        request.status = status.result;
        request.bytes = bytes.result;
        request.seconds = orvek::parsePositiveReal32(fields.data[4]).result;
        request.valid = status.valid && bytes.valid && request.method.length > 0 && request.path.length > 0;
    }
    orvek::scratchEnd(scratch);
    return request;
}
// [/guide:parse]

// [guide:report]
// Adds a row made by strPrintf; false when it had no room (a null string).
static bool addRow(orvek::StringList* rows, orvek::string row) {
    rows->data[rows->length++] = row;
    return row.str != nullptr;
}

// The report for a whole log, in `arena`. Its rows are temporaries in a
// scratch arena until the final join copies them into `arena`. `arena` is
// passed as the conflict: if the caller's arena were the scratch arena this
// function borrows, the rewind at the end would throw the report away. Any
// allocation can fail on a large log; then the result is invalid and `arena`
// gets nothing, never a report with rows or totals missing.
static orvek::StringResult buildReport(orvek::Arena* arena, orvek::string log) {
    orvek::Scratch scratch = orvek::scratchStart(&arena, 1);
    orvek::StringList lines = orvek::strSplit(scratch.arena, orvek::STR("\n"), log);
    orvek::StringList rows = {ORVEK_PUSH_ARRAY(scratch.arena, orvek::string, lines.length + 2), 0, lines.length + 2};
    bool room = (lines.data || log.length == 0) && rows.data;
    Totals totals = {};
    totals.slowestPath = orvek::STR("-");
    for (size_t i = 0; room && i < lines.length; i++) {
        if (lines.data[i].length == 0) continue;
        // parseRequest borrows a scratch arena too, most likely this same
        // one: it pushes above our lines and rows and rewinds to its own start.
        Request request = parseRequest(lines.data[i]);
        if (request.noRoom) {
            room = false;
        } else if (!request.valid) {
            totals.rejected++;
            room =
                addRow(&rows, orvek::strPrintf(scratch.arena, "line %zu: not a request: '%S'\n", i + 1, lines.data[i]));
        } else {
            totals.requests++;
            if (request.status >= 200 && request.status < 600) totals.byClass[request.status / 100]++;
            totals.bytes += request.bytes;
            if (request.seconds > totals.slowestSeconds || totals.requests == 1) {
                totals.slowestSeconds = request.seconds;
                totals.slowestPath = request.path;
            }
            room = addRow(
                &rows, orvek::strPrintf(scratch.arena, "%-6S %-16S %d %10lld B %7.3f s\n", request.method, request.path,
                                        request.status, (long long)request.bytes, (double)request.seconds));
        }
    }
    room = room &&
           addRow(&rows,
                  orvek::strPrintf(scratch.arena, "%zu requests (2xx %zu, 3xx %zu, 4xx %zu, 5xx %zu), %zu rejected\n",
                                   totals.requests, totals.byClass[2], totals.byClass[3], totals.byClass[4],
                                   totals.byClass[5], totals.rejected)) &&
           addRow(&rows, orvek::strPrintf(scratch.arena, "%lld bytes sent, slowest %S (%.3f s)\n",
                                          (long long)totals.bytes, totals.slowestPath, (double)totals.slowestSeconds));
    orvek::StringResult report = {};
    if (room) report.result = orvek::strListJoin(arena, rows);  // the null string when it does not fit
    report.valid = report.result.str != nullptr;
    orvek::scratchEnd(scratch);
    return report;
}
// [/guide:report]

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    if (args.length != 1) {
        orvek::printlnTo(orvek::StdStream_stderr, "usage: line_stats FILE");
        return 2;
    }
    orvek::FileReadResult log = orvek::os_readFile(arena, args.data[0]);
    if (!log.valid) {
        orvek::printlnTo(orvek::StdStream_stderr, "line_stats: cannot read %S: %s", args.data[0], strerror(log.error));
        return 1;
    }
    orvek::StringResult report = buildReport(arena, log.result);
    if (!report.valid) {
        orvek::printlnTo(orvek::StdStream_stderr, "line_stats: %S is too large to report on: out of memory",
                         args.data[0]);
        return 1;
    }
    if (!orvek::os_writeConsole(orvek::StdStream_stdout, report.result)) {
        orvek::printlnTo(orvek::StdStream_stderr, "line_stats: cannot write the report: %s", strerror(errno));
        return 1;
    }
    return 0;
}
