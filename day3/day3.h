// day3: the joltage solver. From every line of digits it takes the largest
// two-digit number whose digits keep their order in the line (the line's
// joltage) and adds them up, stopping at the first empty line.
#pragma once

#include "orveklib/core.h"

// The total over a list of lines, or where the first non-digit byte stands.
struct JoltageTotal {
    orvek::int64 total;   // sum of the joltages up to the first empty line
    bool valid;           // false: a processed line holds a byte that is not a digit
    size_t line;          // 1-based line of that byte
    size_t column;        // 1-based column of that byte
    orvek::byte badByte;  // the byte itself
};

/// A line's joltage so far, from the digits seen: `lead` is the largest of
/// them, `best` the largest two-digit number of two of them in order, or the
/// one digit of a one-digit line (as if a 0 came before the line). Both start
/// at 0, and `best` is the line's joltage once its last digit is in.
struct JoltageScan {
    orvek::int32 lead;
    orvek::int32 best;
};

/// Folds the next `length` bytes of a line into `scan`. Returns `length`, or
/// the index of the first byte that is not a digit, `scan` then holding the
/// digits before it.
size_t foldDigits(JoltageScan* scan, const char* bytes, size_t length);

/// foldDigits by the byte loop alone, which foldDigits' vector form (SSE2 on
/// x86-64, NEON on aarch64) leaves short runs and odd cases to: the same
/// result and `scan` on every input. For comparing the two.
size_t foldDigitsBytes(JoltageScan* scan, const char* bytes, size_t length);

/// The ways joltageAddText scans text: the byte loop, or one pass over
/// 64-byte windows with one instruction set's vectors. Which ones run depends
/// on the build's architecture and the processor (joltageKernelRuns).
enum JoltageKernel {
    JoltageKernel_bytes,     ///< the byte loop: every build, the yardstick of the others
    JoltageKernel_sse2,      ///< x86-64
    JoltageKernel_avx2,      ///< x86-64 with AVX2
    JoltageKernel_avx512bw,  ///< x86-64 with AVX-512BW
    JoltageKernel_neon,      ///< aarch64
    JoltageKernel_count,     ///< how many there are
    /// The widest one the processor runs, settled at the first text of 64 KiB
    /// or more (asking the processor costs more than a small input's count);
    /// until then the architecture's base (SSE2, NEON, the byte loop).
    JoltageKernel_widest = JoltageKernel_count
};

/// Whether `kernel` is built in and this processor runs it.
bool joltageKernelRuns(JoltageKernel kernel);

/// The widest kernel this processor runs: what JoltageKernel_widest, which
/// joltageCounterStart picks, becomes.
JoltageKernel joltageWidestKernel();

/// The kernel's short name ("avx2"), for reports.
const char* joltageKernelName(JoltageKernel kernel);

/// The total over lines that arrive whole or in pieces, as a line reader
/// hands them out. A carriage return that ends a line belongs to its CRLF
/// line ending, also when it ends one piece and the line's end comes next.
struct JoltageCounter {
    JoltageTotal total;    // so far; valid false once a bad byte was found
    JoltageScan scan;      // the current line
    size_t line;           // 1-based number of the current line
    size_t column;         // bytes of the current line so far (a held "\r" not counted)
    bool heldReturn;       // the last piece ended in "\r": a line ending or a bad byte
    bool done;             // the first empty line or a bad byte was reached
    JoltageKernel kernel;  // joltageAddText's kernel: one that runs here, or JoltageKernel_widest
};

/// A counter before the first line, with JoltageKernel_widest.
JoltageCounter joltageCounterStart();

/// Adds the next piece of the current line (`lineEnds`: the line ends with
/// it). False once the counter is done: at the first empty line, which ends
/// the input, or at the first byte that is not a digit (`total` says where).
bool joltageAddPiece(JoltageCounter* counter, orvek::string text, bool lineEnds);

/// Adds the next bytes of the input, lines separated by "\n", cut anywhere
/// (inside a line, or between a "\r" and its "\n"): the same total, stop
/// and bad byte as handing joltageAddPiece each line, then the unfinished
/// last one as a piece without its end. False once the counter is done.
bool joltageAddText(JoltageCounter* counter, orvek::string text);

/// Ends the input after joltageAddText: an unfinished last line (no final
/// newline) counts as a line. After a newline nothing changes (the counter
/// is not done), so the input may also be one part of a longer one.
void joltageEndText(JoltageCounter* counter);

/// A file's count: the total, or where its first bad byte is, and the errno
/// of a failure to open or read it (0 when none).
struct JoltageFileCount {
    JoltageTotal total;
    orvek::int32 error;
};

/// The count of the file at `path`, as the solver makes it. A regular file
/// of `parallelFrom` bytes or more is cut into ranges of `rangeBytes` bytes,
/// each line counted in the range where it starts, on `workers` threads, and
/// the ranges' counts are added in order up to the first that stops (an
/// empty line, a bad byte or a failure), so the result is what one thread
/// finds; anything else, or `workers` below 2, is read on this thread alone.
/// The solver passes its own settings; tests pass others.
JoltageFileCount joltageCountFile(orvek::Arena* arena, orvek::string path, orvek::uint32 workers,
                                  orvek::uint64 parallelFrom, orvek::uint64 rangeBytes);

// The joltage of one line of digits: first digit leftmost maximum among all
// positions but the last, second digit the maximum after it. A one-digit line
// gives that digit. Returns -1 at the first byte that is not a digit, whose
// index goes to *badIndex.
orvek::int32 lineJoltage(orvek::string line, size_t* badIndex);

// Sums lineJoltage over `lines` up to the first empty one. A carriage return
// ending a line belongs to its CRLF line ending, not to the line.
JoltageTotal totalJoltage(orvek::StringList lines);
