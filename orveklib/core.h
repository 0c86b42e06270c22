/// @file
/// orveklib core: the shared types and the platform-neutral runtime.
///
/// Memory: every allocation comes from an Arena, a linear allocator over one
/// operating-system mapping. Nothing is freed piecemeal; an arena is rewound to
/// a saved position or released whole. Functions that return memory take the
/// Arena* to allocate from; their temporaries live in one of the two global
/// scratch arenas, borrowed with scratchStart and given back with scratchEnd
/// before they return.
///
/// Strings are length-counted views (`string`) that never own their bytes;
/// slicing and splitting point into the string they came from.
///
/// Errors are values: a bool, a `valid` flag, a null pointer from an exhausted
/// arena, or the null string.
///
/// Threads: every thread has its own pair of scratch arenas and its own print
/// pointers, so borrowing scratch memory and printing need no locks. An arena
/// itself is not synchronised: one thread at a time uses it.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "orveklib/format_check.h"

// Under AddressSanitizer, memory an arena has taken back (by a rewind) is
// poisoned until it is handed out again, so a view used after its bytes were
// given back is reported. Elsewhere this costs nothing.
/// @cond INTERNAL
#if defined(__SANITIZE_ADDRESS__)
#define ORVEK_ARENA_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEK_ARENA_POISONING 1
#endif
#endif
#ifdef ORVEK_ARENA_POISONING
#include <sanitizer/asan_interface.h>
#define ORVEK_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION((at), (bytes))
#define ORVEK_POISON(at, bytes) ASAN_POISON_MEMORY_REGION((at), (bytes))
#else
#define ORVEK_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#define ORVEK_POISON(at, bytes) ((void)(at), (void)(bytes))
#endif
/// @endcond

// ---------------------------------------------------------------------------
// Version

/// The version of orveklib these headers belong to: major, minor and patch
/// numbers, and the same as text ("0.1.0"). Before 1.0 a minor version may
/// change the interface; code that needs a newer feature can test
/// `ORVEK_VERSION_MAJOR > 0 || ORVEK_VERSION_MINOR >= 2`.
///@{
#define ORVEK_VERSION_MAJOR 0
#define ORVEK_VERSION_MINOR 1
#define ORVEK_VERSION_PATCH 0
#define ORVEK_VERSION_STRING "0.1.0"
///@}

// ---------------------------------------------------------------------------
// Fixed-width names

/// The names of the fixed-width types in every signature: `byte` is `char`,
/// `real32` a 32-bit float, the others the `<stdint.h>` type of that width.
///@{
typedef char byte;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef float real32;
///@}

// ---------------------------------------------------------------------------
// Shared records

/// A byte string of `length` bytes at `str`. Not owned, not NUL-terminated
/// unless a function says so. The null string is {nullptr, 0}.
struct string {
    char* str;      ///< the first byte (null for the null string)
    size_t length;  ///< the number of bytes
};

/// A `string` over the bytes of a literal (or other char array), without its
/// terminating NUL; NULs inside it count: STR("a\0b") has length 3. Only an
/// array binds, so a `char*` does not compile instead of giving a pointer's
/// size. Usable in constant expressions.
template <size_t N>
constexpr string STR(const char (&literal)[N]) {
    return string{const_cast<char*>(literal), N - 1};
}

/// Fixed-capacity lists of strings, chars and ints: `length` entries in use at
/// `data`, room for `capacity`; an append happens only while length < capacity.
///@{
struct StringList {
    string* data;     ///< the first entry
    size_t length;    ///< entries in use
    size_t capacity;  ///< entries there is room for
};

/// A fixed-capacity list of chars, as StringList.
struct CharList {
    char* data;       ///< the first entry
    size_t length;    ///< entries in use
    size_t capacity;  ///< entries there is room for
};

/// A fixed-capacity list of ints, as StringList.
struct IntList {
    int* data;        ///< the first entry
    size_t length;    ///< entries in use
    size_t capacity;  ///< entries there is room for
};
///@}

/// Parse results: when `valid` is false, `result` is 0 (integers) or the quiet
/// NaN 0x7FC00000 (real32).
///@{
struct Int32Result {
    int32 result;  ///< the value; 0 when invalid
    bool valid;    ///< whether there was a number
};

/// The result of a 64-bit integer parser, as Int32Result.
struct Int64Result {
    int64 result;  ///< the value; 0 when invalid
    bool valid;    ///< whether there was a number
};

/// The result of the real parser, as Int32Result; NaN when invalid.
struct Real32Result {
    real32 result;  ///< the value; the quiet NaN 0x7FC00000 when invalid
    bool valid;     ///< whether there was a number
};
///@}

/// A string that may be missing: when `valid` is false, `result` has length 0.
struct StringResult {
    string result;  ///< the bytes; length 0 when invalid
    bool valid;     ///< whether the operation gave a string
};

/// The console target. Any other value writes to descriptor 1.
enum StdStream : uint32 {
    StdStream_stdout = 0,  ///< descriptor 1
    StdStream_stdin = 1,   ///< descriptor 0
    StdStream_stderr = 2,  ///< descriptor 2
};

/// Seconds since 1970-01-01 00:00:00 UTC; handed to the C library as a signed
/// time_t, so a value with the top bit set is a moment before 1970.
typedef uint64 UnixTimestamp;

/// The C library's broken-down calendar time, filled in UTC.
typedef struct tm Timestamp;

// ---------------------------------------------------------------------------
// Arenas

/// `memory` begins right after this record, which sits at the start of the
/// arena's own mapping. pushSize hands out bytes exactly at the head, with no
/// alignment; pushAligned and pushArray skip to the alignment asked for. Only
/// the Fill and Zero forms set the bytes they hand out; the others leave
/// whatever an earlier use of the arena wrote there.
struct Arena {
    byte* memory;     ///< the first usable byte, right after this record
    size_t capacity;  ///< usable bytes at `memory`
    size_t head;      ///< bytes handed out so far: the next allocation starts at memory + head
};

/// A scratch arena on loan and its head when it was lent.
struct Scratch {
    Arena* arena;  ///< the scratch arena lent (null when none could be made)
    size_t start;  ///< its head when it was lent, where scratchEnd rewinds it to
};

/// The calling thread's two scratch arenas (64 MiB each, address space only
/// until used). The main thread's are made by initialiseOrvekCore and live for
/// the whole process. Any other thread's are made at its first scratchStart
/// (so a thread that never borrows maps nothing) and released when it ends;
/// both stay null when they cannot be made, and scratchStart then lends the
/// empty Scratch. `__thread` rather than `thread_local`: a plain per-thread
/// slot with no initialisation wrapper to call on each access.
extern __thread Arena* scratchArenas[2];

/// A new arena of `capacity` usable bytes in one mapping; null when the mapping
/// is refused (nothing is written then).
Arena* arenaAlloc(size_t capacity);

/// Releases the whole mapping, record included. The arena is gone afterwards.
void arenaFree(Arena* arena);

/// `bytes` bytes at the arena's top, or null (arena unchanged) when fewer remain.
/// A request of 0 bytes returns the current top. Inline: every allocation is
/// this comparison and addition, which a call would cost more than.
inline void* pushSize(Arena* arena, size_t bytes) {
    if (arena->capacity - arena->head < bytes) return nullptr;
    void* result = arena->memory + arena->head;
    arena->head += bytes;
    ORVEK_UNPOISON(result, bytes);
    return result;
}

/// As pushSize, with every byte of the new range set to `fill`.
void* pushSizeFill(Arena* arena, size_t bytes, byte fill);

/// As pushSize, but starting at the next multiple of `alignment` (a power of
/// two), skipping up to alignment - 1 bytes. Records and arrays of records go
/// here: reading a record at a misaligned address is undefined behaviour.
void* pushAligned(Arena* arena, size_t bytes, size_t alignment);

/// As pushAligned, with the new range zero-filled.
void* pushAlignedZero(Arena* arena, size_t bytes, size_t alignment);

/// `count` records of `Type` at their natural alignment; null when they do not
/// fit (or their size overflows).
#define pushArray(arena, Type, count) \
    ((Type*)pushAligned((arena), orvekArrayBytes(sizeof(Type), (count)), alignof(Type)))
/// As pushArray, with the records zero-filled.
#define pushArrayZero(arena, Type, count) \
    ((Type*)pushAlignedZero((arena), orvekArrayBytes(sizeof(Type), (count)), alignof(Type)))

/// size * count, or SIZE_MAX (which no arena can supply) when that overflows.
static inline size_t orvekArrayBytes(size_t size, size_t count) {
    return count && size > SIZE_MAX / count ? SIZE_MAX : size * count;
}

/// Rewinds to `position`, a pointer this arena returned (or its top).
void arenaPopTo(Arena* arena, void* position);

/// Rewinds to the byte offset `position`.
void arenaFreeFrom(Arena* arena, size_t position);

/// Creates the calling thread's two scratch arenas; called first by main. False
/// when either could not be mapped.
bool initialiseOrvekCore();

/// Lends the calling thread's first scratch arena that is not among `conflicts`
/// (pointer identity); the empty Scratch (null arena) when both are listed or
/// the thread has none. Borrowings nest and must end in the reverse order of
/// their start.
Scratch scratchStart(Arena** conflicts, size_t conflictCount);

/// Rewinds the lent arena to where it was when it was lent.
void scratchEnd(Scratch scratch);

// ---------------------------------------------------------------------------
// C-string copies, for operating-system boundaries

/// A NUL-terminated copy of `str` (the ranges may overlap); null, arena
/// unchanged, when the copy does not fit.
const char* cstring(Arena* arena, string str);

/// The same for the first `buf.length` bytes of `buf.data`.
const char* cstringFromCharList(Arena* arena, CharList buf);

/// Bytes before the first NUL; 0 for a null pointer.
size_t calcStringLen(const char* str);

/// A copy of the C string without its NUL; the null string, arena unchanged,
/// when it does not fit.
string strFromCString(Arena* arena, const char* str);

// ---------------------------------------------------------------------------
// Program entry

/// Defined by the application; main calls it with the 64 MiB main arena and the
/// arguments after the program name. Its result is the exit status.
int orvek_entry(Arena* arena, StringList args);

/// The arguments after argv[0], copied into `arena`: the element array first,
/// then each argument's bytes. Empty for argc <= 1.
StringList getArgs(Arena* arena, int argc, char** argv);

// ---------------------------------------------------------------------------
// Strings: comparison and search (byte by byte, no locale)

/// Equal lengths and equal bytes; pointers are never compared.
bool strEql(string s1, string s2);

/// Whether `str` begins with `testStr`; true for an empty `testStr`.
bool strStartsWith(string str, string testStr);

/// Whether some byte of `str` equals `c`.
bool strContainsChar(string str, char c);

/// Whether `search` occurs in `str`; true for an empty `search`.
bool strContains(string str, string search);

// ---------------------------------------------------------------------------
// Strings: views (no bytes copied)

/// Bytes [start, stop); a `stop` of 0 means the end. The null string when
/// `stop` exceeds the length or `start` exceeds `stop`.
string strSlice(string str, size_t start, size_t stop);

/// Everything from `start` on; the null string when `start` is past the end.
string strChopStart(string str, size_t start);

/// {data + start, stop - start} over raw memory; the caller vouches for the range.
string strSliceCStr(char* data, size_t start, size_t stop);

/// The pieces of `inputStr` between non-overlapping occurrences of `splitStr`,
/// found left to right; the last piece is always produced, even when empty.
/// Pieces point into `inputStr`; the element array is in `arena`, with length
/// equal to capacity. Empty input gives the empty list; so does an arena that
/// cannot hold the element array (arena unchanged then).
StringList strSplit(Arena* arena, string splitStr, string inputStr);

// ---------------------------------------------------------------------------
// Strings: new bytes

/// `str` reversed, in `arena`; the null string, arena unchanged, when it does not fit.
string strReverse(Arena* arena, string str);

/// All items one after another in `arena`; the null string, arena unchanged,
/// when they do not fit.
string strListJoin(Arena* arena, StringList list);

// ---------------------------------------------------------------------------
// Formatted strings
//
// printf formats plus %S, which prints a `string` passed by value, whole:
// width and the '-' and '0' flags apply as for %s, precision is ignored.
// A format that ends inside a directive (a '%' followed by nothing but flags,
// a width, a precision or a length modifier, as in "50%" or "50%-.3l") has
// that directive written as it stands; nothing past the format's NUL is read.
// Widths and precisions may take any value: a negative '*' precision counts as
// none, and a field too long to make (2^31 - 514 bytes or more) makes the
// whole text too long.

// Formats checked by the compiler (C++20; ORVEK_NO_FORMAT_CHECKS turns it
// off): a literal format given to strPrintf, print, println, printTo or
// printlnTo must match the types of its arguments (%d an int, %lld or %zu a
// 64-bit integer, %f a double, %s a C string, %S a `string`, %p a pointer,
// %n an int pointer, a '*' an int), with one argument for each, or the call
// does not compile; the error names the conversion (say
// orvek_format_error::percent_S_wants_a_string). A format that is not a
// constant char array (a pointer, or an array filled at run time) is not
// checked. Each of these functions also exists unchecked, with C linkage, as
// orvek_unchecked::strPrintf and so on. Another printf-like function is
// declared the same way, ORVEK_PRINTF_FUNCTION(Return, name, FirstParameter),
// and defined as `Return orvek_unchecked::name(FirstParameter, const char*
// fmt, ...) {...}`.

/// The formatted text in `arena`, followed there by a NUL that `length` does not
/// count; the arena grows by exactly length + 1. The text is formatted straight
/// into the arena's free space, in one pass when it is shorter than 64 KiB.
/// The null string, arena unchanged, when the text does not fit or is too long
/// for the formatting library's int counts (from 2^31 - 514 bytes on); its free
/// space may then hold the start of the text (never more than 64 KiB of it).
/// (`string strPrintf(Arena* arena, const char* fmt, ...)`.)
ORVEK_PRINTF_FUNCTION(string, strPrintf, Arena*)

/// The same over a started list, which it leaves as it was, on every
/// architecture: the caller may format it again or read its arguments itself,
/// from where the list stood before the call.
string strPrintfv(Arena* arena, const char* fmt, va_list args);

// ---------------------------------------------------------------------------
// Printing: unbuffered, one write per call, through the first scratch arena
// (in pieces only when that arena cannot hold the text: nothing is dropped)

/// A printer: a printf format and its arguments, written in one call.
typedef void PrintFunction(const char* fmt, ...);

/// @cond INTERNAL
template <typename F>
struct OrvekOnlyPrintFunction {};
template <>
struct OrvekOnlyPrintFunction<PrintFunction> {
    typedef int type;
};
/// @endcond

/// The calling thread's two printers, the pointers behind `print` (0) and
/// `println` (1). Every thread starts with {standard output, standard output
/// with a newline appended}; setStdout and setStderr switch the calling
/// thread's pair only, so threads never race on them.
extern __thread PrintFunction* orvekPrinters[2];

/// What `print` and `println` are: a name for one of the calling thread's
/// printers, `orvekPrinters[Which]`, that is called, assigned and compared as
/// that pointer itself (`print = f`, `PrintFunction* p = print`, `print == p`),
/// and whose calls have their literal formats checked. It holds nothing
/// itself, so it is a constant that every thread shares.
template <int Which>
struct PrintPointer {
    /// Points the calling thread's printer at `printer`.
    const PrintPointer& operator=(PrintFunction* printer) const {
        orvekPrinters[Which] = printer;
        return *this;
    }

    /// Points the calling thread's printer where the other one points.
    template <int Other>
    const PrintPointer& operator=(const PrintPointer<Other>&) const {
        orvekPrinters[Which] = orvekPrinters[Other];
        return *this;
    }

    /// The calling thread's printer as a plain pointer. (A template, so that
    /// no call can reach the printer through it without the format check.)
    template <typename F, typename OrvekOnlyPrintFunction<F>::type = 0>
    operator F*() const {
        return orvekPrinters[Which];
    }

    /// Whether it points at a printer.
    explicit operator bool() const { return orvekPrinters[Which] != nullptr; }

#ifdef ORVEK_FORMAT_CHECKS
    /// @cond INTERNAL
    template <typename... Args>
    void operator()(typename orvek_format::Identity<orvek_format::Checked<Args...>>::type fmt, Args... args) const {
        orvekPrinters[Which](fmt.text, args...);
    }
    template <typename Format, typename... Args, orvek_format::IfRuntime<Format> = 0>
    void operator()(Format&& fmt, Args... args) const {
        orvekPrinters[Which](fmt, args...);
    }
    /// @endcond
#else
    /// Calls the printer with `fmt` and `args`.
    template <typename... Args>
    void operator()(const char* fmt, Args... args) const {
        orvekPrinters[Which](fmt, args...);
    }
#endif
};

/// Whether two print pointers point at the same printer.
template <int A, int B>
bool operator==(const PrintPointer<A>&, const PrintPointer<B>&) {
    return orvekPrinters[A] == orvekPrinters[B];
}

/// Whether two print pointers point at different printers.
template <int A, int B>
bool operator!=(const PrintPointer<A>&, const PrintPointer<B>&) {
    return orvekPrinters[A] != orvekPrinters[B];
}

/// @cond INTERNAL
#if __cplusplus >= 201703L
#define ORVEK_INLINE_VARIABLE inline
#else
#define ORVEK_INLINE_VARIABLE
#endif
/// @endcond

/// The calling thread's printers: print formats and writes, println the same
/// with a newline appended.
///@{
ORVEK_INLINE_VARIABLE constexpr PrintPointer<0> print = {};
ORVEK_INLINE_VARIABLE constexpr PrintPointer<1> println = {};
///@}

/// Points the calling thread's print pointers at standard output (the pair
/// every thread starts with).
void setStdout();

/// Points the calling thread's print pointers at standard error.
void setStderr();

/// Formats and writes to `target`, in one write, whatever the print pointers
/// hold: for a single message to a stream other than the current one.
/// (`void printTo(StdStream target, const char* fmt, ...)`.)
ORVEK_PRINTF_FUNCTION(void, printTo, StdStream)

/// printTo with a newline after the text, in the same write.
/// (`void printlnTo(StdStream target, const char* fmt, ...)`.)
ORVEK_PRINTF_FUNCTION(void, printlnTo, StdStream)

/// The string's bytes and a newline, through `print`.
void printStr(string str);

/// "{ 1, 2 } length: 2, capacity: 8" and a newline, one `print` call per piece.
void printIntList(IntList l);

/// The same with each element between double quotes, unescaped.
void printStrList(StringList l);

/// -1, 0 or 1 for the ints at `a` and `b`; a qsort comparator (ascending).
int intCompare(const void* a, const void* b);

// ---------------------------------------------------------------------------
// Number parsing, ASCII digits only: no sign, no spaces, no exponent. The
// parsePositive* parsers read the digits at the start of a string, ignore what
// follows, and wrap on overflow (still valid); the parseDecimal* parsers take
// the whole string and a maximum, for checking input such as a port number.

/// The ten digit bytes "0123456789".
extern const string NUMERIC_CHARS;

/// The leading digits accumulated modulo 2^32; invalid when there are none.
Int32Result parsePositiveInt32(string str);

/// The leading digits accumulated modulo 2^64; invalid when there are none.
Int64Result parsePositiveInt64(string str);

/// "digits" or "digits.digits" in single precision: fraction * (1 / 10^n) +
/// whole, n counting every byte after the first point ("1.5x" is 1.05).
/// Invalid (NaN) when either part is empty or does not begin with a digit.
Real32Result parsePositiveReal32(string str);

/// Strict decimal parser for 32 bits: the whole of `str` is the number.
///
/// Valid only when `str` is one or more ASCII digits and nothing else and its
/// value is at most `max` (leading zeros are allowed: "007" is 7). Invalid,
/// with result 0, for an empty string, any byte that is not a digit (a sign,
/// a space, a trailing "x"), or a value above `max`; nothing wraps. A negative
/// `max` admits no value.
Int32Result parseDecimalInt32(string str, int32 max);

/// Strict decimal parser for 64 bits: parseDecimalInt32 with an int64 limit.
Int64Result parseDecimalInt64(string str, int64 max);

// ---------------------------------------------------------------------------
// Time and dates, always in UTC whatever TZ says
//
// The formatters return exactly L bytes (8 for times, 10 for dates) in a fresh
// reservation of L + 1 bytes in `arena`, the last one a NUL. The text is the C
// library's: each field in decimal, at least two digits for all but the year,
// a minus sign where a field is negative. When that text is not exactly L
// characters, the L bytes are all '?': a date whose year is not four
// characters (outside 1000..9999 and -999..-100), a field of three characters
// or more, a time the UTC conversion cannot represent. A caller's record is
// neither normalised nor checked, so a field out of range that still fits
// shows as it is (hour 24, month index 12 as "13", day -1 as "-1"). The null
// string, arena unchanged, when the L + 1 bytes do not fit.

/// The current time (C library `time`).
UnixTimestamp getSystemUnixTime();

/// The UTC calendar time of *unixTimestamp; an all-zero record when the C
/// library cannot represent it.
Timestamp timestampFromUnixTime(UnixTimestamp* unixTimestamp);

/// "HH:MM:SS" for the UTC time of `time`.
string formatTimeHmsUnix(Arena* arena, UnixTimestamp time);

/// "HH:MM:SS" for the caller's record.
string formatTimeHms(Arena* arena, Timestamp* time);

/// "YYYY-mm-dd" for the UTC date of `time`.
string formatTimeYmdUnix(Arena* arena, UnixTimestamp time);

/// "YYYY-mm-dd" for the caller's record.
string formatTimeYmd(Arena* arena, Timestamp* time);
