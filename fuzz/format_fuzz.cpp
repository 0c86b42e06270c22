// Differential fuzzing of strPrintf: formats built from the input mix %S with
// the formatting library's own conversions (d, i, u, x, c, s and %%), with
// flags, widths and precisions, literal or '*'. The whole format goes through
// strPrintf in one call, so %S must consume exactly its one `string` and leave
// the arguments after it in place. The model formats each conversion on its
// own with the same library (stb_snprintf) and joins the pieces; a %S piece is
// the string's bytes padded as %s pads (spaces on the left, on the right with
// '-', zeros on the left with '0'), never cut by a precision, and it is checked
// against the library's "%.*s" over a C-string copy whenever the bytes hold no
// NUL. The result must be those bytes, NUL-terminated, at the arena's old top,
// with the head moved by exactly length + 1; the null string with the arena
// untouched when the text does not fit.
//
// Only conversions whose arguments are supplied with their own types appear,
// so no va_arg ever reads a value of another type.
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "orveklib/core.h"
#include "orvek_stb_sprintf.h"

// The formats are built at run time on purpose.
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

enum ArgKind { ArgInt, ArgPointer, ArgString };

struct Arg {
    ArgKind kind;
    int i;
    const char* p;
    string s;
};

// Calls f with args[0..count) as real variadic arguments of their own types,
// for at most Max arguments.
template <size_t Max, typename F, typename... A>
auto applyArgs(F& f, const Arg* args, size_t count, A... a) {
    if constexpr (sizeof...(A) < Max) {
        if (sizeof...(A) < count) {
            const Arg& next = args[sizeof...(A)];
            switch (next.kind) {
                case ArgInt: return applyArgs<Max>(f, args, count, a..., next.i);
                case ArgPointer: return applyArgs<Max>(f, args, count, a..., next.p);
                default: return applyArgs<Max>(f, args, count, a..., next.s);
            }
        }
    }
    return f(a...);
}

const size_t MAX_ARGS = 6;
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

// The library's text for one conversion with its own (at most three) arguments.
std::string libraryPiece(const std::string& directive, const std::vector<Arg>& args) {
    char buffer[1024];
    auto call = [&](auto... xs) { return stb_snprintf(buffer, (int)sizeof buffer, directive.c_str(), xs...); };
    int n = applyArgs<3>(call, args.data(), args.size());
    FUZZ_CHECK(n >= 0 && (size_t)n < sizeof buffer);
    return std::string(buffer, (size_t)n);
}

// %S as documented: the whole string, padded to the width like %s.
std::string stringPiece(string s, bool minus, bool zero, int width) {
    std::string bytes(s.length ? s.str : "", s.length);
    size_t pad = width > 0 && (size_t)width > s.length ? (size_t)width - s.length : 0;
    if (minus) return bytes + std::string(pad, ' ');
    return std::string(pad, zero ? '0' : ' ') + bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in = {data, size, 0};
    uint8_t control = in.u8();
    size_t head = control & 0x0f;
    size_t capacity = (control & 0x10) ? head + in.u8() * 2u : FUZZ_ARENA_BYTES;

    std::string format;
    std::string expected;
    std::vector<Arg> args;
    Storage storage;

    for (size_t item = 0; item < MAX_ITEMS && in.left() > 0; item++) {
        uint8_t kind = in.u8() % 12;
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
        static const char conversions[] = "diuxcsSSSS";
        char conversion = conversions[(kind - 2) % 10];

        uint8_t flags = in.u8();
        bool minus = flags & 1, zero = flags & 2;
        std::string directive = "%";
        if (minus) directive += '-';
        if (flags & 4) directive += '+';
        if (flags & 8) directive += ' ';
        if (flags & 16) directive += '#';
        if (zero) directive += '0';  // the library ends its flags at '0', so it comes last

        std::vector<Arg> own;
        int width = 0;
        int widthMode = in.u8() % 4;  // 1: literal, 2: '*', else none
        switch (widthMode) {
            case 1: width = in.u8() % 60 + 1; directive += std::to_string(width); break;
            case 2:
                width = (int)(in.u8() % 121) - 20;
                directive += '*';
                own.push_back(Arg{ArgInt, width, nullptr, {}});
                break;
            default: break;
        }
        switch (in.u8() % 4) {
            case 1: directive += '.'; break;
            case 2: directive += '.' + std::to_string(in.u8() % 50); break;
            case 3: directive += ".*"; own.push_back(Arg{ArgInt, (int)(in.u8() % 71) - 20, nullptr, {}}); break;
            default: break;
        }

        if (conversion == 'S') {
            static const char* const modifiers[] = {"", "", "", "h", "l", "ll", "z", ""};
            directive += modifiers[flags >> 5];
            directive += 'S';
            std::string bytes = in.bytes(in.u8() % 40);
            HeapString* s = new HeapString(bytes, (flags & 0x80) != 0 && bytes.empty());
            storage.strings.push_back(s);
            own.push_back(Arg{ArgString, 0, nullptr, s->view()});
            std::string piece = stringPiece(s->view(), minus, zero, width);
            if (bytes.find('\0') == std::string::npos) {
                // The library's own %s over a C-string copy, precision = the length.
                std::string cspec = std::string("%") + (minus ? "-" : "") + (zero ? "0" : "");
                std::vector<Arg> cargs;
                if (widthMode == 1) cspec += std::to_string(width);
                if (widthMode == 2) {
                    cspec += '*';
                    cargs.push_back(Arg{ArgInt, width, nullptr, {}});
                }
                cspec += ".*s";
                storage.cstrings.push_back(bytes);
                cargs.push_back(Arg{ArgInt, (int)bytes.size(), nullptr, {}});
                cargs.push_back(Arg{ArgPointer, 0, storage.cstrings.back().c_str(), {}});
                FUZZ_CHECK(libraryPiece(cspec, cargs) == piece);
            }
            if (args.size() + own.size() > MAX_ARGS) break;
            expected += piece;
        } else {
            directive += conversion;
            if (conversion == 's') {
                storage.cstrings.push_back(in.bytes(in.u8() % 24).c_str());
                bool null = (flags & 0x80) != 0;
                own.push_back(Arg{ArgPointer, 0, null ? nullptr : storage.cstrings.back().c_str(), {}});
            } else {
                own.push_back(Arg{ArgInt, (int)in.u32(), nullptr, {}});
            }
            if (args.size() + own.size() > MAX_ARGS) break;
            expected += libraryPiece(directive, own);
        }
        format += directive;
        args.insert(args.end(), own.begin(), own.end());
    }

    Arena* arena = fuzzArena(head, capacity);
    head = arena->head;
    auto call = [&](auto... xs) { return strPrintf(arena, format.c_str(), xs...); };
    string result = applyArgs<MAX_ARGS>(call, args.data(), args.size());

    if (arena->capacity - head < expected.size() + 1) {
        FUZZ_CHECK(result.str == nullptr && result.length == 0);
        FUZZ_CHECK(arena->head == head);
        FUZZ_CHECK(untouchedFrom(arena, head));
        return 0;
    }
    FUZZ_CHECK(result.str == arena->memory + head);
    FUZZ_CHECK(result.length == expected.size());
    FUZZ_CHECK(memcmp(result.str, expected.data(), expected.size()) == 0);
    FUZZ_CHECK(result.str[result.length] == 0);
    FUZZ_CHECK(arena->head == head + expected.size() + 1);
    FUZZ_CHECK(untouchedFrom(arena, arena->head));
    return 0;
}
