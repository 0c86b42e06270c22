// Differential fuzzing of strPrintf: formats built from the input mix %S with
// the formatting library's own conversions (d, i, u, x, o, c, s, f, e, g, a and
// %%), with flags, widths and precisions, literal or '*', small, negative or
// past INT32_MAX. The whole format goes through strPrintf in one call, so %S
// must consume exactly its one `string` and leave the arguments after it in
// place. The model formats each conversion on its own with the same library
// (stb_snprintf) and joins the pieces; a %S piece is the string's bytes padded
// as %s pads (spaces on the left, on the right with '-', zeros on the left with
// '0'), never cut by a precision, and it is checked against the library's
// "%.*s" over a C-string copy whenever the bytes hold no NUL. A piece the
// library refuses as too long (-1) makes the whole text too long. A format may
// end inside a directive (flags, width, precision or length modifier and no
// conversion), which is written as it stands.
//
// Every format is placed so that its NUL is the last byte before a PROT_NONE
// page: a read past the end of the format faults. The result must be the
// expected bytes, NUL-terminated, at the arena's old top, with the head moved
// by exactly length + 1 and nothing after the NUL written; the null string
// when the text does not fit or is too long, with the head and everything
// below it unchanged and nothing at or past the capacity written (the free
// space between may hold the start of the text). Wide %S fields make texts
// longer than the first attempt writes, so the second pass runs too.
//
// With bit 0x40 of the first byte, every directive is a simple one (%d %i %u
// %x, also with l, ll or z, %c %s %S %%; no flags, width or precision), with extreme
// values likelier, which strPrintf writes without the library; the format is
// also written by the direct writer alone, into less room than the text, and
// compared with the library's text of the whole format.
//
// Only conversions whose arguments are supplied with their own types appear,
// so no va_arg ever reads a value of another type.
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "orveklib/core.h"
#include "orveklib/format.h"
#include "orvek_stb_sprintf.h"

// The formats are built at run time on purpose.
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

enum ArgKind { ArgInt, ArgPointer, ArgString, ArgDouble, ArgSize, ArgLong, ArgLongLong, ArgULongLong };

struct Arg {
    ArgKind kind;
    int i;
    const char* p;
    string s;
    double d;
    long long ll;  // also the value of a size_t, a long or an unsigned long long
};

// Calls f with args[0..count) as real variadic arguments of their own types,
// for at most Max arguments: ints, pointers, doubles and strings, or with
// `Simple` ints, pointers, strings and the wider integers (two
// instantiation trees of kinds^Max calls each, kept apart so that neither
// grows past what a compiler builds in reasonable memory).
template <size_t Max, bool Simple = false, typename F, typename... A>
auto applyArgs(F& f, const Arg* args, size_t count, A... a) {
    if constexpr (sizeof...(A) < Max) {
        if (sizeof...(A) < count) {
            const Arg& next = args[sizeof...(A)];
            if constexpr (Simple) {
                switch (next.kind) {
                    case ArgInt: return applyArgs<Max, Simple>(f, args, count, a..., next.i);
                    case ArgPointer: return applyArgs<Max, Simple>(f, args, count, a..., next.p);
                    case ArgSize: return applyArgs<Max, Simple>(f, args, count, a..., (size_t)next.ll);
                    case ArgLong: return applyArgs<Max, Simple>(f, args, count, a..., (long)next.ll);
                    case ArgLongLong: return applyArgs<Max, Simple>(f, args, count, a..., next.ll);
                    case ArgULongLong: return applyArgs<Max, Simple>(f, args, count, a..., (unsigned long long)next.ll);
                    default: return applyArgs<Max, Simple>(f, args, count, a..., next.s);
                }
            } else {
                switch (next.kind) {
                    case ArgInt: return applyArgs<Max>(f, args, count, a..., next.i);
                    case ArgPointer: return applyArgs<Max>(f, args, count, a..., next.p);
                    case ArgDouble: return applyArgs<Max>(f, args, count, a..., next.d);
                    default: return applyArgs<Max>(f, args, count, a..., next.s);
                }
            }
        }
    }
    return f(a...);
}

const size_t MAX_ARGS = 6;
const size_t SIMPLE_MAX_ARGS = 4;
const size_t MAX_ITEMS = 24;

// Owns the argument bytes for one input: C strings for %s, exact heap copies
// for %S.
struct Storage {
    std::deque<std::string> cstrings;  // elements never move
    std::vector<HeapString*> strings;
    ~Storage() {
        for (HeapString* s : strings) delete s;
    }
};

// The library's text for one conversion with its own (at most three)
// arguments; false when the library refuses it as too long.
template <bool Simple = false>
bool libraryPiece(const std::string& directive, const std::vector<Arg>& args, std::string* piece) {
    char buffer[4096];
    auto call = [&](auto... xs) { return stb_snprintf(buffer, (int)sizeof buffer, directive.c_str(), xs...); };
    int n = applyArgs < Simple ? 1 : 3, Simple > (call, args.data(), args.size());
    if (n < 0) return false;
    FUZZ_CHECK((size_t)n < sizeof buffer);
    *piece = std::string(buffer, (size_t)n);
    return true;
}

// A field size past anything that can be made: the library must refuse it,
// never wrap it.
const char* const HUGE_SIZES[] = {"2147483647", "2147483648", "4294967297", "99999999999999999999", "2147483134"};
const int HUGE_STAR_SIZES[] = {INT32_MAX, INT32_MAX - 513, INT32_MIN, -1};

// Formats whose NUL is the last byte before an unmapped page.
const size_t FORMAT_SPACE = 1u << 16;

char* guardedFormat(const std::string& format) {
    static char* space = [] {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        char* map =
            (char*)mmap(nullptr, FORMAT_SPACE + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED || mprotect(map + FORMAT_SPACE, page, PROT_NONE) != 0) abort();
        return map;
    }();
    FUZZ_CHECK(format.size() < FORMAT_SPACE);
    char* at = space + FORMAT_SPACE - (format.size() + 1);
    memcpy(at, format.c_str(), format.size() + 1);
    return at;
}

Arg intArg(int i) {
    return Arg{ArgInt, i, nullptr, {}, 0, 0};
}
Arg pointerArg(const char* p) {
    return Arg{ArgPointer, 0, p, {}, 0, 0};
}
Arg stringArg(string s) {
    return Arg{ArgString, 0, nullptr, s, 0, 0};
}
Arg doubleArg(double d) {
    return Arg{ArgDouble, 0, nullptr, {}, d, 0};
}
Arg wideArg(ArgKind kind, uint64_t v) {
    return Arg{kind, 0, nullptr, {}, 0, (long long)v};
}

// The value of a literal width or precision, as far as it matters: saturated
// at INT32_MAX.
int64_t literalSize(const char* digits) {
    int64_t v = 0;
    for (const char* c = digits; *c; c++) v = v > INT32_MAX ? v : v * 10 + (*c - '0');
    return v > INT32_MAX ? INT32_MAX : v;
}

// A field this large is refused by the library (the whole text is too long).
const int64_t FIELD_LIMIT = ORVEK_STB_TEXT_LIMIT;

// %S as documented: the whole string, padded to the width like %s.
std::string stringPiece(string s, bool minus, bool zero, int64_t width) {
    std::string bytes(s.length ? s.str : "", s.length);
    size_t pad = width > 0 && (size_t)width > s.length ? (size_t)width - s.length : 0;
    if (minus) return bytes + std::string(pad, ' ');
    return std::string(pad, zero ? '0' : ' ') + bytes;
}

// formatSimple with its own argument list.
int64_t simpleFormat(char* dest, size_t capacity, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    int64_t length = formatSimple(dest, capacity, fmt, list);
    va_end(list);
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in = {data, size, 0};
    uint8_t control = in.u8();
    size_t head = control & 0x0f;
    size_t capacity = (control & 0x10) ? head + in.u8() * 2u : FUZZ_ARENA_BYTES;
    bool simpleOnly = control & 0x40;

    std::string format;
    std::string expected;
    bool tooLong = false;
    std::vector<Arg> args;
    Storage storage;

    for (size_t item = 0; item < MAX_ITEMS && in.left() > 0; item++) {
        uint8_t kind = in.u8() % 16;
        if (kind == 0) {
            // Literal text: any bytes but '%' and NUL.
            std::string literal = in.bytes(in.u8() % 9);
            for (char& c : literal) {
                if (c == '%') c = '#';
                if (c == 0) c = ' ';
            }
            format += literal;
            expected += literal;
            continue;
        }
        if (kind == 1) {
            format += "%%";
            expected += "%";
            continue;
        }
        if (simpleOnly) {
            // Only what strPrintf writes without the library: no flags,
            // width or precision; the extremes of each type likelier.
            struct Simple {
                const char* directive;
                ArgKind kind;
            };
            static const Simple simple[] = {
                {"%d", ArgInt},         {"%i", ArgInt},        {"%u", ArgInt},
                {"%x", ArgInt},         {"%c", ArgInt},        {"%s", ArgPointer},
                {"%S", ArgString},      {"%S", ArgString},     {"%zu", ArgSize},
                {"%zx", ArgSize},       {"%lu", ArgSize},      {"%lx", ArgSize},
                {"%zd", ArgLong},       {"%ld", ArgLong},      {"%li", ArgLong},
                {"%lld", ArgLongLong},  {"%lli", ArgLongLong}, {"%llu", ArgULongLong},
                {"%llx", ArgULongLong}, {"%%", ArgDouble},  // no argument
            };
            const Simple& pickedDirective = simple[in.u8() % (sizeof simple / sizeof simple[0])];
            std::string directive = pickedDirective.directive;
            static const uint64_t extremes[] = {0,
                                                1,
                                                9,
                                                10,
                                                99,
                                                100,
                                                0x7fffffff,
                                                0x80000000,
                                                0xffffffff,
                                                0x7fffffffffffffff,
                                                0x8000000000000000,
                                                0xffffffffffffffff};
            uint8_t pick = in.u8();
            uint64_t value = pick < 96 ? extremes[pick % 12] : in.u64() >> (pick % 64);
            if (pick & 1) value = 0 - value;
            std::vector<Arg> own;
            switch (pickedDirective.kind) {
                case ArgInt: own.push_back(intArg((int)(uint32_t)value)); break;
                case ArgPointer:
                    storage.cstrings.push_back(in.bytes(in.u8() % 24).c_str());
                    own.push_back(pointerArg((pick & 0x80) ? nullptr : storage.cstrings.back().c_str()));
                    break;
                case ArgString: {
                    std::string bytes = in.bytes(in.u8() % 40);
                    HeapString* h = new HeapString(bytes, (pick & 0x80) != 0 && bytes.empty());
                    storage.strings.push_back(h);
                    own.push_back(stringArg(h->view()));
                    break;
                }
                case ArgDouble: break;
                default: own.push_back(wideArg(pickedDirective.kind, value)); break;
            }
            char c = directive.back();
            if (args.size() + own.size() > SIMPLE_MAX_ARGS) break;
            std::string piece;
            if (c == 'S') {
                piece = stringPiece(own[0].s, false, false, 0);
            } else if (c == '%') {
                piece = "%";
            } else {
                FUZZ_CHECK(libraryPiece<true>(directive, own, &piece));
            }
            expected += piece;
            format += directive;
            args.insert(args.end(), own.begin(), own.end());
            continue;
        }
        static const char conversions[] = "diuxocsSSSSfega";
        char conversion = conversions[kind - 2];

        uint8_t flags = in.u8();
        bool minus = flags & 1, zero = flags & 2;
        std::string directive = "%";
        if (minus) directive += '-';
        if (flags & 4) directive += '+';
        if (flags & 8) directive += ' ';
        if (flags & 16) directive += '#';
        if (zero) directive += '0';  // the library ends its flags at '0', so it comes last

        std::vector<Arg> own;
        int64_t width = 0;
        int widthMode = in.u8() % 8;
        switch (widthMode) {
            case 1:
            case 5:
                width = in.u8() % 60 + 1;
                directive += std::to_string(width);
                break;
            case 2:
            case 6:
                width = (int)(in.u8() % 121) - 20;
                directive += '*';
                own.push_back(intArg((int)width));
                break;
            case 7:
                if (conversion != 'S') break;
                width = 30000 + in.u16() % 40000;  // past the first attempt's 64 KiB in two or three
                directive += std::to_string(width);
                break;
            case 3: {
                const char* digits = HUGE_SIZES[in.u8() % (sizeof HUGE_SIZES / sizeof HUGE_SIZES[0])];
                width = literalSize(digits);
                directive += digits;
                break;
            }
            case 4:
                width = HUGE_STAR_SIZES[in.u8() % (sizeof HUGE_STAR_SIZES / sizeof HUGE_STAR_SIZES[0])];
                directive += '*';
                own.push_back(intArg((int)width));
                break;
            default: break;
        }
        switch (in.u8() % 8) {
            case 1: directive += '.'; break;
            case 2: directive += '.' + std::to_string(in.u8() % 50); break;
            case 5: directive += '.' + std::to_string(in.u16() % 1100); break;  // past the digit buffer
            case 3:
            case 6:
                directive += ".*";
                own.push_back(intArg((int)(in.u8() % 71) - 20));
                break;
            case 4:
                directive += std::string(".") + HUGE_SIZES[in.u8() % (sizeof HUGE_SIZES / sizeof HUGE_SIZES[0])];
                break;
            case 7:
                directive += ".*";
                own.push_back(intArg(HUGE_STAR_SIZES[in.u8() % (sizeof HUGE_STAR_SIZES / sizeof HUGE_STAR_SIZES[0])]));
                break;
            default: break;
        }

        if (conversion == 'S') {
            static const char* const modifiers[] = {"", "", "", "h", "l", "ll", "z", ""};
            directive += modifiers[flags >> 5];
            directive += 'S';
            std::string bytes = in.bytes(in.u8() % 40);
            HeapString* s = new HeapString(bytes, (flags & 0x80) != 0 && bytes.empty());
            storage.strings.push_back(s);
            own.push_back(stringArg(s->view()));
            bool fieldTooLong = width >= FIELD_LIMIT;
            std::string piece = fieldTooLong ? std::string() : stringPiece(s->view(), minus, zero, width);
            if (bytes.find('\0') == std::string::npos && widthMode != 7) {
                // The library's own %s over a C-string copy, precision = the length.
                std::string cdirective = std::string("%") + (minus ? "-" : "") + (zero ? "0" : "");
                std::vector<Arg> cargs;
                if (widthMode == 1 || widthMode == 5 || widthMode == 3) cdirective += std::to_string(width);
                if (widthMode == 2 || widthMode == 6 || widthMode == 4) {
                    cdirective += '*';
                    cargs.push_back(intArg((int)width));
                }
                cdirective += ".*s";
                storage.cstrings.push_back(bytes);
                cargs.push_back(intArg((int)bytes.size()));
                cargs.push_back(pointerArg(storage.cstrings.back().c_str()));
                std::string cpiece;
                bool made = libraryPiece(cdirective, cargs, &cpiece);
                FUZZ_CHECK(made == !fieldTooLong);
                FUZZ_CHECK(!made || cpiece == piece);
            }
            if (args.size() + own.size() > MAX_ARGS) break;
            expected += piece;
            tooLong = tooLong || fieldTooLong;
        } else {
            directive += conversion;
            if (conversion == 's') {
                storage.cstrings.push_back(in.bytes(in.u8() % 24).c_str());
                bool null = (flags & 0x80) != 0;
                own.push_back(pointerArg(null ? nullptr : storage.cstrings.back().c_str()));
            } else if (strchr("fega", conversion)) {
                uint64_t bits = in.u64();
                double d;
                memcpy(&d, &bits, sizeof d);
                own.push_back(doubleArg(d));
            } else {
                own.push_back(intArg((int)in.u32()));
            }
            if (args.size() + own.size() > MAX_ARGS) break;
            std::string piece;
            if (libraryPiece(directive, own, &piece)) {
                expected += piece;
            } else {
                tooLong = true;
            }
        }
        format += directive;
        args.insert(args.end(), own.begin(), own.end());
    }

    // A format that ends inside a directive: written as it stands; a '*' in
    // it takes its int all the same.
    if ((control & 0x20) && !simpleOnly && args.size() + 2 <= MAX_ARGS) {
        // Flags, width, precision and length modifier, each perhaps absent,
        // in the order the library reads them.
        static const char* const flagParts[] = {"", "-", "+", " ", "#", "'", "$", "_", "0", "-0"};
        static const char* const widthParts[] = {"", "7", "12", "*", "2147483648"};
        static const char* const precisionParts[] = {"", ".", ".3", ".*", ".99999999999"};
        static const char* const modifierParts[] = {"", "h", "hh", "l", "ll", "j", "z", "t", "I", "I64"};
        const char* const* const groups[] = {flagParts, widthParts, precisionParts, modifierParts};
        const size_t sizes[] = {10, 5, 5, 10};
        std::string trailing = "%";
        for (size_t g = 0; g < 4; g++) {
            std::string part = groups[g][in.u8() % sizes[g]];
            if (part.find('*') != std::string::npos) args.push_back(intArg((int)in.u8()));
            trailing += part;
        }
        format += trailing;
        expected += trailing;
    }

    // The direct writer against the library over the whole format, whenever
    // it would take the format: the same length, the same bytes, however
    // little room it is given.
    if (simpleOnly) {
        std::string library(expected.size() + 1, '\0');
        auto viaLibrary = [&](auto... xs) {
            return stb_snprintf(library.data(), (int)library.size(), format.c_str(), xs...);
        };
        int libraryLength = applyArgs<SIMPLE_MAX_ARGS, true>(viaLibrary, args.data(), args.size());
        FUZZ_CHECK(libraryLength == (int)expected.size());
        FUZZ_CHECK(memcmp(library.data(), expected.data(), expected.size()) == 0);
        size_t room = expected.size() - (expected.size() ? control % (expected.size() + 1) : 0);
        std::string direct(room, '\x55');
        auto viaDirect = [&](auto... xs) { return simpleFormat(direct.data(), room, format.c_str(), xs...); };
        int64_t directLength = applyArgs<SIMPLE_MAX_ARGS, true>(viaDirect, args.data(), args.size());
        FUZZ_CHECK(directLength == (int64_t)expected.size());
        FUZZ_CHECK(memcmp(direct.data(), expected.data(), room) == 0);
    }

    Arena* arena = fuzzArena(head, capacity);
    head = arena->head;
    const char* placed = guardedFormat(format);
    auto call = [&](auto... xs) { return strPrintf(arena, placed, xs...); };
    string result = simpleOnly ? applyArgs<SIMPLE_MAX_ARGS, true>(call, args.data(), args.size())
                               : applyArgs<MAX_ARGS>(call, args.data(), args.size());

    if (tooLong || arena->capacity - head < expected.size() + 1) {
        FUZZ_CHECK(result.str == nullptr && result.length == 0);
        FUZZ_CHECK(arena->head == head);
        FUZZ_CHECK(untouchedBelow(arena, head));
        FUZZ_CHECK(untouchedFrom(arena, arena->capacity));
        return 0;
    }
    FUZZ_CHECK(untouchedBelow(arena, head));
    FUZZ_CHECK(result.str == arena->memory + head);
    FUZZ_CHECK(result.length == expected.size());
    FUZZ_CHECK(memcmp(result.str, expected.data(), expected.size()) == 0);
    FUZZ_CHECK(result.str[result.length] == 0);
    FUZZ_CHECK(arena->head == head + expected.size() + 1);
    FUZZ_CHECK(untouchedFrom(arena, arena->head));
    return 0;
}
