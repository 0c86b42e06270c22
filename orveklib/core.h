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

// Everything declared from here on is the library's interface: the library
// itself is compiled with hidden visibility, so only these names leave it.
#pragma GCC visibility push(default)

/// Every name of the library's interface. Unless ORVEK_NO_GLOBAL_NAMES is
/// defined before the first include, the headers also make all of them
/// global names (`using namespace orvek;`), so `arenaAlloc` and `::arenaAlloc`
/// name `orvek::arenaAlloc`; with it defined, only `orvek::` reaches them and
/// the function-like macros exist under their ORVEK_ names alone.
namespace orvek {

// ---------------------------------------------------------------------------
// Version

/// The version of orveklib these headers belong to: major, minor and patch
/// numbers, and the same as text ("0.2.0"). Before 1.0 a minor version may
/// change the interface; code that needs a newer feature can test
/// `ORVEK_VERSION_MAJOR > 0 || ORVEK_VERSION_MINOR >= 2`.
///@{
#define ORVEK_VERSION_MAJOR 0
#define ORVEK_VERSION_MINOR 2
#define ORVEK_VERSION_PATCH 0
#define ORVEK_VERSION_STRING "0.2.0"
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

/// @addtogroup memory
/// @{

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
/// fit (or their size overflows). `pushArray` names it too, except with
/// ORVEK_NO_GLOBAL_NAMES.
#define ORVEK_PUSH_ARRAY(arena, Type, count) \
    ((Type*)::orvek::pushAligned((arena), ::orvek::orvekArrayBytes(sizeof(Type), (count)), alignof(Type)))
/// As ORVEK_PUSH_ARRAY, with the records zero-filled (also `pushArrayZero`).
#define ORVEK_PUSH_ARRAY_ZERO(arena, Type, count) \
    ((Type*)::orvek::pushAlignedZero((arena), ::orvek::orvekArrayBytes(sizeof(Type), (count)), alignof(Type)))
#ifndef ORVEK_NO_GLOBAL_NAMES
/// `count` records of `Type` at their natural alignment; null when they do not
/// fit (or their size overflows).
#define pushArray(arena, Type, count) ORVEK_PUSH_ARRAY(arena, Type, count)
/// As pushArray, with the records zero-filled.
#define pushArrayZero(arena, Type, count) ORVEK_PUSH_ARRAY_ZERO(arena, Type, count)
#endif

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

/// @}

// ---------------------------------------------------------------------------
// C-string copies, for operating-system boundaries

/// @addtogroup strings
/// @{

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

/// @}

// ---------------------------------------------------------------------------
// Program entry

}  // namespace orvek
/// Defined by the application; main calls it with the 64 MiB main arena and the
/// arguments after the program name. Its result is the exit status. A global
/// function in both modes.
int orvek_entry(orvek::Arena* arena, orvek::StringList args);
namespace orvek {

/// The arguments after argv[0], copied into `arena`: the element array first,
/// then each argument's bytes. Empty for argc <= 1.
StringList getArgs(Arena* arena, int argc, char** argv);

// ---------------------------------------------------------------------------
// Strings: comparison and search (byte by byte, no locale)

/// @addtogroup strings
/// @{

/// Equal lengths and equal bytes; pointers are never compared.
bool strEql(string s1, string s2);

/// Whether `str` begins with `testStr`; true for an empty `testStr`.
bool strStartsWith(string str, string testStr);

/// Whether some byte of `str` equals `c`.
bool strContainsChar(string str, char c);

/// Whether `search` occurs in `str`; true for an empty `search`.
bool strContains(string str, string search);

/// Whether `str` ends with `suffix`; true for an empty `suffix`.
bool strEndsWith(string str, string suffix);

/// The offset of the first occurrence of `needle` in `haystack`; -1 when there
/// is none; 0 for an empty `needle`.
int64 strFind(string haystack, string needle);

/// The offset of the last occurrence of `needle` in `haystack`; -1 when there
/// is none; `haystack.length` for an empty `needle`.
int64 strFindLast(string haystack, string needle);

/// Equal lengths and bytes equal once ASCII letters are folded to one case
/// ('A' to 'Z' as 'a' to 'z'); every other byte, 0x80 to 0xFF included, must
/// match exactly. No locale.
bool strEqualIgnoreCase(string s1, string s2);

/// The order of `s1` and `s2` by their bytes read as unsigned, a prefix before
/// the longer string: -1 when `s1` comes first, 0 when equal, 1 when `s2`
/// comes first. A qsort-style comparison of file names or keys, no locale.
int32 strCompare(string s1, string s2);

/// @}

// ---------------------------------------------------------------------------
// Strings: views (no bytes copied)

/// @addtogroup strings
/// @{

/// Bytes [start, stop); a `stop` of 0 means the end. The null string when
/// `stop` exceeds the length or `start` exceeds `stop`.
string strSlice(string str, size_t start, size_t stop);

/// Everything from `start` on; the null string when `start` is past the end.
string strChopStart(string str, size_t start);

/// {data + start, stop - start} over raw memory; the caller vouches for the range.
string strSliceCStr(char* data, size_t start, size_t stop);

/// `str` without the ASCII white space at either end (space, tab, line feed,
/// vertical tab, form feed, carriage return; no other byte): a view into
/// `str`. A string of white space only gives an empty view at its end.
string strTrim(string str);

/// The pieces of `inputStr` between non-overlapping occurrences of `splitStr`,
/// found left to right; the last piece is always produced, even when empty.
/// Pieces point into `inputStr`; the element array is in `arena`, with length
/// equal to capacity. Empty input gives the empty list; so does an arena that
/// cannot hold the element array (arena unchanged then).
StringList strSplit(Arena* arena, string splitStr, string inputStr);

/// @}

// ---------------------------------------------------------------------------
// Strings: new bytes

/// @addtogroup strings
/// @{

/// `str` reversed, in `arena`; the null string, arena unchanged, when it does not fit.
string strReverse(Arena* arena, string str);

/// All items one after another in `arena`; the null string, arena unchanged,
/// when they do not fit.
string strListJoin(Arena* arena, StringList list);

/// @}

// ---------------------------------------------------------------------------
// Strings: UTF-8
//
// Strings stay bytes; these read and write them as UTF-8 where a caller needs
// code points. Well-formed means the Unicode standard's definition: the
// shortest encoding of a scalar value (U+0000 to U+10FFFF, surrogates
// U+D800 to U+DFFF excluded), so overlong forms, encoded surrogates, values
// above U+10FFFF, truncated sequences and stray continuation bytes are all
// ill-formed.

/// @addtogroup strings
/// @{

/// What strUtf8Next returns at or past the end of the string: not a code point.
const uint32 UTF8_END = 0xFFFFFFFFu;

/// U+FFFD REPLACEMENT CHARACTER, which stands for an ill-formed sequence.
const uint32 UTF8_REPLACEMENT = 0xFFFDu;

/// Whether the whole of `str` is well-formed UTF-8 (the empty string is).
bool strUtf8Valid(string str);

/// The code point that starts at byte `*index` of `str`, with `*index` moved
/// past it. An ill-formed sequence gives UTF8_REPLACEMENT and moves past its
/// maximal subpart, as the Unicode standard recommends: the longest start of a
/// well-formed sequence that is there (one byte when the first byte can begin
/// none), so the byte that broke the sequence is read again as the start of
/// the next one. Each ill-formed stretch thus costs at least one replacement
/// and never swallows a good character. At or past the end: UTF8_END, `*index`
/// unchanged. Loop with `while (i < s.length) c = strUtf8Next(s, &i);`.
uint32 strUtf8Next(string str, size_t* index);

/// The UTF-8 bytes of `codePoint` (1 to 4 of them) at the arena's top, so that
/// appends with nothing else allocated between them make one contiguous
/// string. A value that is not a scalar value (a surrogate, or above U+10FFFF)
/// is written as U+FFFD. The null string, arena unchanged, when the bytes do
/// not fit.
string strUtf8Append(Arena* arena, uint32 codePoint);

/// @}

// ---------------------------------------------------------------------------
// Strings: paths
//
// Lexical operations on '/'-separated paths: nothing asks the file system, so
// symbolic links and ".." are not resolved against what is on disk. Bytes
// other than '/' are name bytes, 0x80 to 0xFF included. Trailing slashes do
// not make another component: "a/b/" has the base "b" and the parent "a".
// Parent, base and extension are views into the path; join and normalise
// write new bytes.

/// @addtogroup strings
/// @{

/// `head` and `tail` with exactly one '/' between them: the slashes at the end
/// of `head` and at the start of `tail` become one. `tail` is never taken as
/// absolute ("srv" and "/etc" give "srv/etc"), and "." and ".." are kept as
/// they are (strPathNormalise resolves them). An empty side gives a copy of
/// the other; "/" and "x" give "/x". In `arena`; the null string, arena
/// unchanged, when it does not fit.
string strPathJoin(Arena* arena, string head, string tail);

/// The directory part: everything before the last component, without the
/// slashes that separate them. "a/b" and "a/b/" give "a"; "/a" and "/" give
/// "/"; a name with no '/' ("a", "a/", ".profile") and "" give "" (the
/// current directory).
string strPathParent(string path);

/// The last component, without trailing slashes: "a/b" and "a/b/" give "b",
/// "a" gives "a"; "/" and "" give "". A name beginning with '.' is a name like
/// any other: the base of "x/.profile" is ".profile".
string strPathBase(string path);

/// The extension of the base, from its last '.' on, the dot included:
/// "a/b.tar.gz" gives ".gz", "b." gives ".". Dots at the start of the base
/// belong to the name, so ".profile", "..", "." and a base without a dot give
/// "" (an empty view), while ".profile.bak" gives ".bak".
string strPathExtension(string path);

/// `path` in its shortest lexical form, in `arena`: repeated slashes become
/// one, "." components go, a ".." removes the name before it, a trailing
/// slash goes. At the root ".." stays at the root ("/../a" gives "/a"); in a
/// relative path the ".."s that climb above its start are kept ("a/../../b"
/// gives "../b"). A path that becomes empty, "" included, gives ".". Never
/// longer than `path` (but for "" into "."). The work is done in a
/// reservation of that length, whose unused end is given back (it may hold
/// leftovers of the work). The null string, arena unchanged, when that
/// reservation does not fit.
string strPathNormalise(Arena* arena, string path);

/// @}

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

/// @addtogroup formatting
/// @{

// Formats checked by the compiler (C++20; ORVEK_NO_FORMAT_CHECKS turns it
// off): a literal format given to strPrintf, print, println, printTo,
// printlnTo, strBuilderPrintf (or os.h's writerPrint) must match the types of
// its arguments (%d an int, %lld or %zu a 64-bit integer, %f a double, %s a C
// string, %S a `string`, %p a pointer, %n an int pointer, a '*' an int), with
// one argument for each, or the call does not compile; the error names the
// conversion (say orvek_format_error::percent_S_wants_a_string). A format that
// is not a constant char array (a pointer, or an array filled at run time) is
// not checked. Each of these functions also exists unchecked, with C linkage,
// as orvek_unchecked::strPrintf and so on. Another printf-like function is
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
ORVEK_LIBRARY_PRINTF_FUNCTION(::orvek::string, strPrintf, ::orvek::Arena*)

/// The same over a started list, which it leaves as it was, on every
/// architecture: the caller may format it again or read its arguments itself,
/// from where the list stood before the call.
string strPrintfv(Arena* arena, const char* fmt, va_list args);

/// @}

// ---------------------------------------------------------------------------
// Printing: unbuffered, one write per call, through the first scratch arena
// (in pieces only when that arena cannot hold the text: nothing is dropped)

/// @addtogroup formatting
/// @{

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
ORVEK_LIBRARY_PRINTF_FUNCTION(void, printTo, ::orvek::StdStream)

/// printTo with a newline after the text, in the same write.
/// (`void printlnTo(StdStream target, const char* fmt, ...)`.)
ORVEK_LIBRARY_PRINTF_FUNCTION(void, printlnTo, ::orvek::StdStream)

/// The string's bytes and a newline, through `print`.
void printStr(string str);

/// "{ 1, 2 } length: 2, capacity: 8" and a newline, one `print` call per piece.
void printIntList(IntList l);

/// The same with each element between double quotes, unescaped.
void printStrList(StringList l);

/// -1, 0 or 1 for the ints at `a` and `b`; a qsort comparator (ascending).
int intCompare(const void* a, const void* b);

/// @}

// ---------------------------------------------------------------------------
// Number parsing, ASCII digits only: no sign, no spaces, no exponent. The
// parsePositive* parsers read the digits at the start of a string, ignore what
// follows, and wrap on overflow (still valid); the parseDecimal* parsers take
// the whole string and a maximum, for checking input such as a port number.

/// @addtogroup parsing
/// @{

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

/// @}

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

/// @addtogroup time
/// @{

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

/// @}

// ---------------------------------------------------------------------------
// Calendar arithmetic and RFC 3339 text, computed by the library itself: no
// lock, no time zone, safe on any thread at once (the arena aside).

/// @addtogroup time
/// @{

/// Seconds and nanoseconds since 1970-01-01 00:00:00 UTC, for the time parser.
/// When `valid` is false every other field is 0.
struct UnixTimeResult {
    UnixTimestamp seconds;  ///< whole seconds (top bit set: before 1970, as UnixTimestamp)
    uint32 nanoseconds;     ///< 0 to 999,999,999 within the second
    bool valid;             ///< whether there was a time
};

/// The Unix time of the UTC calendar time in `time`, the inverse of
/// timestampFromUnixTime, as the C library's `timegm` gives it but with no
/// lock: fields out of their usual ranges are carried into the next larger
/// field (second 60 is the next minute's 0, month index -1 is the previous
/// year's December, day 0 is the last day of the month before), tm_wday,
/// tm_yday, tm_isdst and tm_gmtoff are ignored, and the record is not
/// changed. Invalid, result 0, when the normalised year does not fit the
/// record's int year field, where `timegm` fails too. (`timegm` also fails
/// for some times that do fit, when the time without the seconds field would
/// not: it adds the seconds last. Those are given here.)
Int64Result unixTimeFromTimestamp(Timestamp time);

/// `time` as RFC 3339 text in UTC, "2026-12-25T10:00:00Z", with a fraction
/// only when `nanoseconds` is not 0, written without its trailing zeros
/// ("...T10:00:00.5Z", "...T10:00:00.000000001Z"). In a new reservation of the
/// text and a NUL that `length` does not count. The null string, arena
/// unchanged, for `nanoseconds` of 10^9 or more, a year outside 0000 to 9999
/// (which the format cannot write), or too little room.
string strRfc3339(Arena* arena, UnixTimestamp time, uint32 nanoseconds);

/// The moment written as RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", an optional
/// fraction ("." and one or more digits; digits past the ninth are dropped,
/// not rounded) and an offset, "Z" or "+HH:MM" / "-HH:MM" ("-00:00" is UTC).
/// "T" and "Z" may be lower case. Every field is checked against its range,
/// the day against its month (February 29th only in leap years); a leap
/// second (":60") is refused, as are a space for "T", a missing offset and any
/// byte after the text. The inverse of strRfc3339.
UnixTimeResult parseRfc3339(string text);

/// The local calendar time of `time`, in the zone that TZ names (read again
/// at each call) or, without TZ, the system's zone; tm_isdst and tm_gmtoff
/// tell which offset applied. The one time call that takes the C library's
/// lock (around its zone data): for a log line, not for a hot loop; and TZ
/// must not be changed while another thread may call it. An all-zero record
/// when the C library cannot represent the time.
Timestamp timestampLocalFromUnixTime(UnixTimestamp time);

/// @}

// ---------------------------------------------------------------------------
// Containers on arenas: a growable array whose elements never move, a hash map
// with string or uint64 keys, and a string builder
//
// Each is a plain record with free functions over untyped bytes (an element or
// value is `elementSize` / `valueSize` bytes, copied with memcpy), and a typed
// layer beside it: a template record (GrowArrayOf<T>, HashMapOf<K, V>) holding
// the untyped one, with inline overloads of the same names that fix the sizes
// at compile time and check the element and value types. The types must be
// trivially copyable (they are moved with memcpy and never destroyed). Memory
// comes from the arena given at init and only from it; nothing is freed
// piecemeal, so a container's memory goes back with its arena (a rewind or
// arenaFree). An exhausted arena is a value: a null pointer or false, and the
// container unchanged.

/// @addtogroup containers
/// @{

/// The most segments a GrowArray can have: segment k holds first << k
/// elements, so 64 of them cover every index a size_t can hold.
#define ORVEK_GROW_ARRAY_SEGMENTS 64
#ifndef ORVEK_NO_GLOBAL_NAMES
/// The same as ORVEK_GROW_ARRAY_SEGMENTS.
#define GROW_ARRAY_SEGMENTS ORVEK_GROW_ARRAY_SEGMENTS
#endif

/// A growable array of fixed-size elements in an arena, which never moves an
/// element once placed: a pointer to one stays valid as the array grows (until
/// that element is popped). Elements live in segments that double in size
/// (the first holds 1 << firstShift elements); an index is found in
/// constant time from the position of its highest bit. Segments of 8 MiB or
/// more are advised as huge pages (os_adviseHugePages). Zero-filled it is not
/// ready: start it with growArrayInit.
struct GrowArray {
    Arena* arena;         ///< where segments come from
    size_t elementSize;   ///< bytes per element (at least 1)
    size_t alignment;     ///< every element's alignment (a power of two)
    size_t length;        ///< elements in the array
    uint32 firstShift;    ///< log2 of the first segment's element count
    uint32 segmentCount;  ///< segments allocated so far (popping keeps them for reuse)
    byte* cursor;  ///< where the next pushed element goes, or equal to `limit` when a segment must be found first
    byte* limit;   ///< the end of the segment `cursor` points into
    byte* segments[ORVEK_GROW_ARRAY_SEGMENTS];  ///< the segments, in order; only the first segmentCount are set
};

/// A run of elements that lie one after another in memory: `count` elements at `data`.
struct GrowArrayRun {
    void* data;    ///< the first element of the run
    size_t count;  ///< elements in the run (0 past the last run)
};

/// Starts an empty array of `elementSize`-byte elements aligned to `alignment`
/// (a power of two; 0 means 1) in `arena`. The first segment holds
/// `firstCapacity` elements rounded up to a power of two (at least 16); it is
/// allocated at once when `firstCapacity` is non-zero, so a caller who knows
/// the final length gets one block. False, and the array empty but usable,
/// when that first segment does not fit; false also for an element size of 0.
bool growArrayInit(GrowArray* array, Arena* arena, size_t elementSize, size_t alignment, size_t firstCapacity);

/// Room for one more element, placed last: its address (never moved again),
/// with its bytes unset. Null, array unchanged, when the arena cannot hold the
/// next segment. Called by growArrayPush when the current segment is full.
void* growArrayPushSlow(GrowArray* array);

/// Room for one more element at the end (see growArrayPushSlow); inline, as the
/// common case is a comparison and an addition.
inline void* growArrayPush(GrowArray* array) {
    if (array->cursor == array->limit) return growArrayPushSlow(array);
    void* at = array->cursor;
    array->cursor += array->elementSize;
    array->length++;
    return at;
}

/// The element at `index`, or null when `index` is not below the length.
inline void* growArrayAt(const GrowArray* array, size_t index) {
    if (index >= array->length) return nullptr;
    size_t shifted = index + ((size_t)1 << array->firstShift);
    uint32 top = 63 - (uint32)__builtin_clzll((unsigned long long)shifted);
    size_t offset = shifted - ((size_t)1 << top);
    return array->segments[top - array->firstShift] + offset * array->elementSize;
}

/// Removes the last element and returns its address: its bytes stay readable
/// until the next push. Null when the array is empty.
void* growArrayPop(GrowArray* array);

/// The `index`-th run of consecutive elements, in order: run k is segment k's
/// elements in use. A run with count 0 once `index` passes the last element,
/// so `for (i = 0; (run = growArrayRunAt(a, i)).count; i++)` visits every
/// element in order.
GrowArrayRun growArrayRunAt(const GrowArray* array, uint32 index);

/// Every element, in order, copied into one contiguous block in `arena`
/// (aligned as the elements). Null, arena unchanged, when it does not fit; the
/// arena's (aligned) top when the array is empty.
void* growArrayCopy(const GrowArray* array, Arena* arena);

/// @cond INTERNAL
// The type itself, in a form a call cannot deduce from: the element or value
// argument of a typed call converts to the container's type instead of
// competing with it (growArrayPush(&bytes, 1) for a GrowArrayOf<uint64>).
template <typename T>
struct OrvekSame {
    typedef T type;
};
/// @endcond

/// A GrowArray of `T` (trivially copyable): the typed form of the calls above.
template <typename T>
struct GrowArrayOf {
    GrowArray untyped;  ///< the array itself, its elementSize sizeof(T)
};

/// growArrayInit for elements of type T.
template <typename T>
inline bool growArrayInit(GrowArrayOf<T>* array, Arena* arena, size_t firstCapacity = 0) {
    static_assert(__is_trivially_copyable(T), "GrowArrayOf holds trivially copyable types only");
    return growArrayInit(&array->untyped, arena, sizeof(T), alignof(T), firstCapacity);
}

/// Places `value` at the end: its address, or null (array unchanged) when the
/// arena is full.
template <typename T>
inline T* growArrayPush(GrowArrayOf<T>* array, const typename OrvekSame<T>::type& value) {
    GrowArray* a = &array->untyped;
    T* at;
    if (__builtin_expect(a->cursor != a->limit, 1)) {
        at = (T*)a->cursor;
        a->cursor += sizeof(T);
        a->length++;
    } else {
        at = (T*)growArrayPushSlow(a);
        if (!at) return nullptr;
    }
    *at = value;
    return at;
}

/// The element at `index`, or null past the end.
template <typename T>
inline T* growArrayAt(const GrowArrayOf<T>* array, size_t index) {
    return (T*)growArrayAt(&array->untyped, index);
}

/// Removes the last element into `*out` (when `out` is not null); false when
/// the array is empty.
template <typename T>
inline bool growArrayPop(GrowArrayOf<T>* array, T* out) {
    T* last = (T*)growArrayPop(&array->untyped);
    if (!last) return false;
    if (out) *out = *last;
    return true;
}

/// The number of elements.
template <typename T>
inline size_t growArrayLength(const GrowArrayOf<T>* array) {
    return array->untyped.length;
}

/// The elements as one contiguous block of growArrayLength elements in
/// `arena` (see the untyped growArrayCopy).
template <typename T>
inline T* growArrayCopy(const GrowArrayOf<T>* array, Arena* arena) {
    return (T*)growArrayCopy(&array->untyped, arena);
}

/// A typed run: `count` consecutive elements at `data`.
template <typename T>
struct GrowArrayRunOf {
    T* data;       ///< the first element of the run
    size_t count;  ///< elements in the run (0 past the last run)
};

/// growArrayRunAt for elements of type T.
template <typename T>
inline GrowArrayRunOf<T> growArrayRunAt(const GrowArrayOf<T>* array, uint32 index) {
    GrowArrayRun run = growArrayRunAt(&array->untyped, index);
    return GrowArrayRunOf<T>{(T*)run.data, run.count};
}

/// The kind of key a HashMap holds.
enum HashMapKeys : uint32 {
    HashMapKeys_uint64 = 0,  ///< 64-bit integers, compared by value
    HashMapKeys_string = 1,  ///< `string` values, compared byte by byte (length and bytes; pointers never)
};

/// A hash map in an arena: keys of one kind (HashMapKeys), values of a fixed
/// size, at most 2^31 entries; string keys are at most 2^32 - 1 bytes long.
///
/// Open addressing with linear probing over one tag byte per slot (7 bits of
/// the hash, or "empty"), which a lookup compares 16 at a time (SSE2 on
/// x86-64, NEON on aarch64; 8 at a time in portable code elsewhere). A removal
/// moves the later entries of its probe run back (backward shift), so there
/// are no tombstones: a map that has seen any number of removals probes as one
/// that never had the removed keys. The table doubles when the entries reach
/// 7/8 of its slots; the new table comes from the arena and the old one stays
/// there unused, so a map that grows from empty has used at most twice its
/// final table (give `expected` to size it at once). Values stay where they
/// are until the next insertion or removal, which may move them.
///
/// String keys are hashed with XXH3 (64-bit, hashBytes), uint64 keys with
/// hashUint64, both under a seed drawn per map from the system's random
/// source, so keys chosen to collide in one map (or one run) spread in
/// another. Tables of 8 MiB or more are advised as huge pages
/// (os_adviseHugePages). A string key's bytes are copied into the arena at insertion when
/// `copyKeys` is set; otherwise the map keeps the caller's pointer and the
/// caller keeps the bytes alive and unchanged while the entry exists.
///
/// A zero-filled map is not ready: start it with hashMapInit. Not synchronised.
struct HashMap {
    Arena* arena;        ///< where tables and copied key bytes come from
    byte* tags;          ///< one tag per slot, then a copy of the first tags (for group loads past the end)
    byte* slots;         ///< `capacity` slots of slotSize bytes: the key, then the value at valueOffset
    size_t capacity;     ///< slots: 0 before the first table, else a power of two, at least 16
    size_t count;        ///< entries in the map
    size_t growAt;       ///< the entry count at which the table is full and the next insertion doubles it
    uint64 seed;         ///< the hash seed; set it (for a test) only while the map is empty
    uint64 hashMask;     ///< test hook: every hash is ANDed with it; all ones by default, 0 makes every key collide
    size_t valueSize;    ///< bytes per value (0: a set)
    size_t valueOffset;  ///< where a slot's value begins
    size_t slotSize;     ///< bytes per slot
    size_t slotAlign;    ///< the slots' alignment
    HashMapKeys keys;    ///< the key kind
    bool copyKeys;       ///< string keys: copy their bytes into the arena at insertion
};

/// One entry, as iteration hands it out. `key` is set for uint64 maps,
/// `keyString` for string maps.
struct HashMapEntry {
    uint64 key;        ///< the key of a uint64 map
    string keyString;  ///< the key of a string map (its bytes in the arena or the caller's)
    void* value;       ///< the entry's value, valueSize bytes
};

/// Starts an empty map of `keys` keys and `valueSize`-byte values aligned to
/// `valueAlign` (a power of two; 0 means 1) in `arena`, with a seed from the
/// system's random source (from the clock and addresses when that fails).
/// With `expected` non-zero the table for that many entries is made at once;
/// false, and the map empty but usable, when it does not fit.
bool hashMapInit(HashMap* map, Arena* arena, HashMapKeys keys, size_t valueSize, size_t valueAlign, bool copyKeys,
                 size_t expected);

/// The value of `key`, or null when it is absent (or the map is not a string map).
void* hashMapFindStr(const HashMap* map, string key);

/// The value of `key`, added when absent: `*added` (when not null) tells
/// which. A new entry's value bytes are unset: the caller writes them. Null,
/// map unchanged, when the table must grow and the arena cannot hold it.
void* hashMapPutU64(HashMap* map, uint64 key, bool* added);

/// The same for a string key; a new key's bytes are copied into the arena
/// first when the map copies keys. Null, map unchanged, also for a key of
/// 2^32 bytes or more or one whose copy does not fit.
void* hashMapPutStr(HashMap* map, string key, bool* added);

/// Removes `key`; false when it was absent. Never allocates.
bool hashMapRemoveU64(HashMap* map, uint64 key);

/// Removes `key`; false when it was absent. Never allocates (a copied key's
/// bytes stay in the arena).
bool hashMapRemoveStr(HashMap* map, string key);

/// Iteration in table order: start `*position` at 0; each call fills `*entry`
/// with the next entry and returns true, or returns false at the end. The map
/// must not change during an iteration.
bool hashMapNext(const HashMap* map, size_t* position, HashMapEntry* entry);

/// The longest probe any present key needs, in slots from its home slot
/// (0: every key sits at home). For tests and tuning; a walk over the table.
size_t hashMapLongestProbe(const HashMap* map);

/// The map's hash of a byte string under `seed`: XXH3, 64 bits.
uint64 hashBytes(string bytes, uint64 seed);

/// The map's hash of a uint64 key under `seed`: the 128-bit product of the
/// key mixed with the seed and an odd constant, its halves folded by xor
/// (every output bit depends on every key bit). Inline, as is the common path
/// of hashMapFindU64: a lookup of a few instructions leaves room for many
/// lookups in flight at once, whose memory accesses then overlap.
inline uint64 hashUint64(uint64 key, uint64 seed) {
    __uint128_t product = (__uint128_t)(key ^ seed) * 0x9E3779B97F4A7C15ull;
    return (uint64)product ^ (uint64)(product >> 64);
}

/// The rest of a uint64 lookup that its home slot did not settle: the probe
/// from there for `hash` (the map's, hashMask applied). The value, or null
/// when absent.
void* hashMapProbeU64(const HashMap* map, uint64 key, uint64 hash);

/// The value of `key`, or null when it is absent (or the map is not a uint64
/// map). The first 8 slots from the key's home are looked at here, inline,
/// through their tags (one 8-byte word: the tags are an eighth of the table's
/// bytes and stay in cache far longer than slots): the slot of the first
/// matching tag is compared, an empty tag with no match ends the lookup, and
/// anything else continues in hashMapProbeU64. Both outcomes of a typical
/// lookup, found near home or absent, take branches that the processor
/// predicts, so that it keeps many lookups in flight.
inline void* hashMapFindU64(const HashMap* map, uint64 key) {
    if (map->count == 0 || map->keys != HashMapKeys_uint64) return nullptr;
    const uint64 ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
    uint64 hash = hashUint64(key, map->seed) & map->hashMask;
    size_t mask = map->capacity - 1;
    size_t home = (size_t)(hash >> 7) & mask;
    // The home slot is fetched beside its tags, not after them: most keys
    // sit there, and a lookup then waits for one memory access, not two.
    __builtin_prefetch(map->slots + home * map->slotSize);
    uint64 tags;
    __builtin_memcpy(&tags, map->tags + home, sizeof tags);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    tags = __builtin_bswap64(tags);
#endif
    uint64 differ = tags ^ (ones * (hash & 0x7F));
    // The lowest lane flagged is a true match; a lane above it may be flagged
    // falsely, which the probe's key comparison settles.
    uint64 match = (differ - ones) & ~differ & tops;
    if (match) {
        size_t lane = (size_t)__builtin_ctzll(match) >> 3;
        byte* slot = map->slots + ((home + lane) & mask) * map->slotSize;
        uint64 stored;
        __builtin_memcpy(&stored, slot, sizeof stored);
        if (stored == key) return slot + map->valueOffset;
    } else if (tags & tops) {
        return nullptr;  // an empty slot before any match: the key's run ended
    }
    return hashMapProbeU64(map, key, hash);
}

/// A HashMap from `K` (uint64 or string) to `V` (trivially copyable): the
/// typed form of the calls above.
template <typename K, typename V>
struct HashMapOf {
    HashMap untyped;  ///< the map itself
};

/// hashMapInit for a uint64-keyed map of V.
template <typename V>
inline bool hashMapInit(HashMapOf<uint64, V>* map, Arena* arena, size_t expected = 0) {
    static_assert(__is_trivially_copyable(V), "HashMapOf holds trivially copyable values only");
    return hashMapInit(&map->untyped, arena, HashMapKeys_uint64, sizeof(V), alignof(V), false, expected);
}

/// hashMapInit for a string-keyed map of V; `copyKeys` as in HashMap.
template <typename V>
inline bool hashMapInit(HashMapOf<string, V>* map, Arena* arena, bool copyKeys, size_t expected = 0) {
    static_assert(__is_trivially_copyable(V), "HashMapOf holds trivially copyable values only");
    return hashMapInit(&map->untyped, arena, HashMapKeys_string, sizeof(V), alignof(V), copyKeys, expected);
}

/// The value of `key`, or null when absent.
template <typename V>
inline V* hashMapFind(const HashMapOf<uint64, V>* map, uint64 key) {
    return (V*)hashMapFindU64(&map->untyped, key);
}

/// The value of `key`, or null when absent.
template <typename V>
inline V* hashMapFind(const HashMapOf<string, V>* map, string key) {
    return (V*)hashMapFindStr(&map->untyped, key);
}

/// Sets `key` to `value`, adding the entry when absent (`*added` tells, when
/// not null): the value's address, or null (map unchanged) when the arena is full.
template <typename V>
inline V* hashMapPut(HashMapOf<uint64, V>* map, uint64 key, const typename OrvekSame<V>::type& value,
                     bool* added = nullptr) {
    V* at = (V*)hashMapPutU64(&map->untyped, key, added);
    if (at) *at = value;
    return at;
}

/// Sets `key` to `value`, as the uint64 form; see hashMapPutStr for the key's bytes.
template <typename V>
inline V* hashMapPut(HashMapOf<string, V>* map, string key, const typename OrvekSame<V>::type& value,
                     bool* added = nullptr) {
    V* at = (V*)hashMapPutStr(&map->untyped, key, added);
    if (at) *at = value;
    return at;
}

/// Removes `key`; false when it was absent.
template <typename V>
inline bool hashMapRemove(HashMapOf<uint64, V>* map, uint64 key) {
    return hashMapRemoveU64(&map->untyped, key);
}

/// Removes `key`; false when it was absent.
template <typename V>
inline bool hashMapRemove(HashMapOf<string, V>* map, string key) {
    return hashMapRemoveStr(&map->untyped, key);
}

/// The number of entries.
template <typename K, typename V>
inline size_t hashMapCount(const HashMapOf<K, V>* map) {
    return map->untyped.count;
}

/// Typed iteration of a uint64 map: as hashMapNext, filling `*key` and `*value`.
template <typename V>
inline bool hashMapNext(const HashMapOf<uint64, V>* map, size_t* position, uint64* key, V** value) {
    HashMapEntry entry;
    if (!hashMapNext(&map->untyped, position, &entry)) return false;
    *key = entry.key;
    *value = (V*)entry.value;
    return true;
}

/// Typed iteration of a string map: as hashMapNext, filling `*key` and `*value`.
template <typename V>
inline bool hashMapNext(const HashMapOf<string, V>* map, size_t* position, string* key, V** value) {
    HashMapEntry entry;
    if (!hashMapNext(&map->untyped, position, &entry)) return false;
    *key = entry.keyString;
    *value = (V*)entry.value;
    return true;
}

/// Text built piece by piece in an arena without knowing its final size; the
/// result is one contiguous `string`. The text grows in place while it is the
/// arena's last allocation, and otherwise moves to a new block of twice the
/// size (the old one stays in the arena unused), so the arena may be used for
/// other things between appends. When an append does not fit, the builder is
/// failed: later appends do nothing and strBuilderFinish gives the null string.
struct StringBuilder {
    Arena* arena;     ///< where the text grows
    char* data;       ///< the text so far (null before the first byte)
    size_t length;    ///< bytes of text
    size_t capacity;  ///< bytes reserved at `data`
    bool failed;      ///< an append did not fit
};

/// A new, empty builder over `arena` (nothing is allocated yet).
StringBuilder strBuilder(Arena* arena);

/// Appends `count` bytes from `bytes` (which may lie anywhere, even in the
/// builder's own text).
void strBuilderAppendBytes(StringBuilder* builder, const void* bytes, size_t count);

/// Appends the bytes of `str`.
void strBuilderAppend(StringBuilder* builder, string str);

/// Appends one byte.
void strBuilderAppendByte(StringBuilder* builder, char c);

/// Appends the text of a format, %S included (the formats of strPrintf, and
/// checked as its are). (`void strBuilderPrintf(StringBuilder* builder, const
/// char* fmt, ...)`.)
ORVEK_LIBRARY_PRINTF_FUNCTION(void, strBuilderPrintf, ::orvek::StringBuilder*)

/// The same over a started list, which it leaves as it was.
void strBuilderPrintfv(StringBuilder* builder, const char* fmt, va_list args);

/// The text: one contiguous string in the arena, followed there by a NUL that
/// `length` does not count. Room reserved beyond it is given back when the
/// text is the arena's last allocation. The null string when the builder
/// failed (or the NUL does not fit). The builder is empty again afterwards.
string strBuilderFinish(StringBuilder* builder);

/// @}

}  // namespace orvek

#ifndef ORVEK_NO_GLOBAL_NAMES
using namespace orvek;
#endif

#pragma GCC visibility pop
