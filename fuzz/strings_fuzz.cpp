// Differential fuzzing of the string operations: strSplit, strContains,
// strContainsChar, strStartsWith, strEql, strSlice, strChopStart, strReverse
// and strListJoin, each against a plain model that follows the documented
// rules literally, down to the pointers of the views and the arena's head;
// strFind, strFindLast, strEndsWith, strTrim, strCompare and
// strEqualIgnoreCase against plain scans; strUtf8Next and strUtf8Valid
// against an arithmetic model of UTF-8 (tests/utf8_model.h), with
// strUtf8Append re-encoding what was decoded; the path operations against a
// component-list model of normalising and the parent/base/extension rules.
//
// Input layout: control byte, separator length byte, two slice-index bytes,
// the separator's bytes, then the input text.
//   control bits 0-3: arena head offset (varies the element array's alignment)
//   control bit 4:    tight arena: capacity = head + the first slice byte
//   control bit 5:    empty strings are the null string (else a zero-byte pointer)
//   control bit 6:    map every byte to 'a', 'b' or '\n', so separators match often
//   control bit 7:    map every byte to one of "/.aA \xC3\x80\xE2", for paths, case and UTF-8
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "orveklib/core.h"
#include "tests/utf8_model.h"

namespace {

// strSlice as documented: a stop of 0 is the end; an inverted range or a stop
// past the end is the null string.
string modelSlice(string s, size_t start, size_t stop) {
    if (stop == 0) stop = s.length;
    if (stop > s.length || start > stop) return string{nullptr, 0};
    return string{s.str + start, stop - start};
}

bool modelEql(string a, string b) {
    if (a.length != b.length) return false;
    for (size_t i = 0; i < a.length; i++) {
        if (a.str[i] != b.str[i]) return false;
    }
    return true;
}

// The documented scan: at every position a slice of the separator's length is
// compared with it; a match counts only at or after the current piece's start.
// The last piece is always produced. Pieces as (offset, length).
std::vector<std::pair<size_t, size_t>> modelSplit(string sep, string input) {
    std::vector<std::pair<size_t, size_t>> pieces;
    if (input.length == 0) return pieces;
    size_t start = 0;
    for (size_t c = 0; c < input.length; c++) {
        if (c >= start && modelEql(modelSlice(input, c, c + sep.length), sep)) {
            pieces.push_back({start, c - start});
            start = c + sep.length;
        }
    }
    pieces.push_back({start, input.length - start});
    return pieces;
}

bool modelContains(string s, string search) {
    if (search.length == 0) return true;
    if (search.length > s.length) return false;
    for (size_t start = 0; start + search.length <= s.length; start++) {
        if (modelEql(string{s.str + start, search.length}, search)) return true;
    }
    return false;
}

bool modelStartsWith(string s, string prefix) {
    return s.length >= prefix.length && modelEql(string{s.str, prefix.length}, prefix);
}

bool sameView(string a, string b) {
    return a.str == b.str && a.length == b.length;
}

// A slice index around the interesting values: inside the string, 0, just
// past the end, or near SIZE_MAX.
size_t sliceIndex(uint8_t raw, size_t length) {
    switch (raw >> 6) {
        case 0: return raw % (length + 2);
        case 1: return 0;
        case 2: return length + (raw & 3);
        default: return SIZE_MAX - (raw & 7);
    }
}

void checkSplit(Arena* arena, string sep, string input) {
    size_t head = arena->head;
    StringList list = strSplit(arena, sep, input);
    std::vector<std::pair<size_t, size_t>> expected = modelSplit(sep, input);
    if (expected.empty()) {
        FUZZ_CHECK(list.data == nullptr && list.length == 0 && list.capacity == 0);
        FUZZ_CHECK(arena->head == head);
        FUZZ_CHECK(untouchedFrom(arena, head));
        return;
    }
    // The element array starts at the first `string`-aligned byte at the top.
    size_t padding = (size_t)(-(uintptr_t)(arena->memory + head)) & (alignof(string) - 1);
    size_t needed = padding + expected.size() * sizeof(string);
    if (arena->capacity - head < needed) {
        FUZZ_CHECK(list.data == nullptr && list.length == 0 && list.capacity == 0);
        FUZZ_CHECK(arena->head == head);
        FUZZ_CHECK(untouchedFrom(arena, arena->capacity));
        return;
    }
    FUZZ_CHECK(list.data == (string*)(arena->memory + head + padding));
    FUZZ_CHECK(list.length == expected.size() && list.capacity == expected.size());
    FUZZ_CHECK(arena->head == head + needed);
    for (size_t i = 0; i < expected.size(); i++) {
        FUZZ_CHECK(list.data[i].str == input.str + expected[i].first);
        FUZZ_CHECK(list.data[i].length == expected[i].second);
    }
    FUZZ_CHECK(untouchedFrom(arena, arena->head));
}

void checkSearch(string input, string sep, uint8_t a, uint8_t b) {
    FUZZ_CHECK(strContains(input, sep) == modelContains(input, sep));
    FUZZ_CHECK(strContains(sep, input) == modelContains(sep, input));
    FUZZ_CHECK(strStartsWith(input, sep) == modelStartsWith(input, sep));
    FUZZ_CHECK(strStartsWith(sep, input) == modelStartsWith(sep, input));
    FUZZ_CHECK(strEql(input, sep) == modelEql(input, sep));
    FUZZ_CHECK(strEql(input, input));

    // A piece of the input, searched for as a separate copy: always found,
    // and a prefix of the input when it starts at 0.
    size_t from = input.length ? a % input.length : 0;
    size_t count = input.length ? b % (input.length - from + 1) : 0;
    HeapString piece(std::string(input.str ? input.str + from : "", count), false);
    FUZZ_CHECK(strContains(input, piece.view()));
    FUZZ_CHECK(strStartsWith(input, piece.view()) == modelStartsWith(input, piece.view()));
    if (from == 0) FUZZ_CHECK(strStartsWith(input, piece.view()));

    for (size_t i = 0; i < sep.length + 1; i++) {
        char c = i < sep.length ? sep.str[i] : (char)a;
        bool found = false;
        for (size_t j = 0; j < input.length; j++) found = found || input.str[j] == c;
        FUZZ_CHECK(strContainsChar(input, c) == found);
    }
}

void checkSlices(string input, uint8_t a, uint8_t b) {
    size_t start = sliceIndex(a, input.length);
    size_t stop = sliceIndex(b, input.length);
    FUZZ_CHECK(sameView(strSlice(input, start, stop), modelSlice(input, start, stop)));
    FUZZ_CHECK(sameView(strSlice(input, stop, start), modelSlice(input, stop, start)));
    FUZZ_CHECK(sameView(strChopStart(input, start), modelSlice(input, start, input.length)));
}

void checkReverse(Arena* arena, string input) {
    size_t head = arena->head;
    string reversed = strReverse(arena, input);
    if (arena->capacity - head < input.length) {
        FUZZ_CHECK(reversed.str == nullptr && reversed.length == 0);
        FUZZ_CHECK(arena->head == head);
        FUZZ_CHECK(untouchedFrom(arena, head));
        return;
    }
    FUZZ_CHECK(reversed.str == arena->memory + head && reversed.length == input.length);
    FUZZ_CHECK(arena->head == head + input.length);
    for (size_t i = 0; i < input.length; i++) FUZZ_CHECK(reversed.str[i] == input.str[input.length - 1 - i]);
    FUZZ_CHECK(untouchedFrom(arena, arena->head));
}

// Joins the pieces of the model's split (the input without its separators),
// from a list held outside the arena.
void checkJoin(Arena* arena, string sep, string input) {
    std::vector<std::pair<size_t, size_t>> pieces = modelSplit(sep, input);
    std::vector<string> items;
    std::string expected;
    for (auto& p : pieces) {
        items.push_back(string{input.str + p.first, p.second});
        expected.append(input.str + p.first, p.second);
    }
    StringList list = {items.empty() ? nullptr : items.data(), items.size(), items.size()};
    size_t head = arena->head;
    string joined = strListJoin(arena, list);
    if (arena->capacity - head < expected.size()) {
        FUZZ_CHECK(joined.str == nullptr && joined.length == 0);
        FUZZ_CHECK(arena->head == head);
        FUZZ_CHECK(untouchedFrom(arena, head));
        return;
    }
    FUZZ_CHECK(joined.str == arena->memory + head);
    FUZZ_CHECK(text(joined) == expected);
    FUZZ_CHECK(arena->head == head + expected.size());
    FUZZ_CHECK(untouchedFrom(arena, arena->head));
}

// ---------------------------------------------------------------------------
// Search, trimming and ordering

int64_t modelFind(const std::string& hay, const std::string& needle, bool last) {
    int64_t found = -1;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++) {
        if (hay.compare(i, needle.size(), needle) == 0) {
            found = (int64_t)i;
            if (!last) break;
        }
    }
    return found;
}

bool isModelSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void checkText(string input, string other) {
    std::string hay = text(input), needle = text(other);
    FUZZ_CHECK(strFind(input, other) == modelFind(hay, needle, false));
    FUZZ_CHECK(strFindLast(input, other) == modelFind(hay, needle, true));
    FUZZ_CHECK(strFind(other, input) == modelFind(needle, hay, false));
    FUZZ_CHECK(strEndsWith(input, other) ==
               (hay.size() >= needle.size() && hay.compare(hay.size() - needle.size(), needle.size(), needle) == 0));

    // Byte order as unsigned chars, a prefix first.
    int expected = 0;
    for (size_t i = 0; i < hay.size() && i < needle.size() && expected == 0; i++) {
        unsigned char x = (unsigned char)hay[i], y = (unsigned char)needle[i];
        expected = (x > y) - (x < y);
    }
    if (expected == 0) expected = (hay.size() > needle.size()) - (hay.size() < needle.size());
    FUZZ_CHECK(strCompare(input, other) == expected);
    FUZZ_CHECK(strCompare(other, input) == -expected);

    bool equalFolded = hay.size() == needle.size();
    for (size_t i = 0; equalFolded && i < hay.size(); i++) {
        char x = hay[i], y = needle[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (char)(y + 32);
        equalFolded = x == y;
    }
    FUZZ_CHECK(strEqualIgnoreCase(input, other) == equalFolded);

    string trimmed = strTrim(input);
    size_t start = 0, stop = hay.size();
    while (start < stop && isModelSpace(hay[start])) start++;
    while (stop > start && isModelSpace(hay[stop - 1])) stop--;
    FUZZ_CHECK(trimmed.length == stop - start);
    if (input.str) FUZZ_CHECK(trimmed.str == input.str + start);
}

// ---------------------------------------------------------------------------
// UTF-8

void checkUtf8(Arena* arena, string input) {
    std::string bytes = text(input);
    bool wellFormed;
    std::vector<uint32_t> expected = utf8model::decodeAll(bytes, &wellFormed);
    FUZZ_CHECK(strUtf8Valid(input) == wellFormed);
    size_t index = 0, count = 0, top = arena->head;
    bool fits = true;
    while (index < input.length) {
        utf8model::Decoded d = utf8model::decodeAt(bytes, index);
        size_t before = index;
        uint32_t got = strUtf8Next(input, &index);
        FUZZ_CHECK(count < expected.size() && got == expected[count] && index == before + d.length);
        count++;
        // Re-encoded, a well-formed sequence gives back its own bytes.
        string encoded = strUtf8Append(arena, got);
        if (!encoded.str) {
            fits = false;
            continue;
        }
        if (d.wellFormed)
            FUZZ_CHECK(encoded.length == d.length && memcmp(encoded.str, input.str + before, d.length) == 0);
    }
    FUZZ_CHECK(count == expected.size());
    FUZZ_CHECK(strUtf8Next(input, &index) == UTF8_END && index == input.length);
    // The appended pieces are one well-formed string.
    if (fits) FUZZ_CHECK(strUtf8Valid(string{arena->memory + top, arena->head - top}));
    if (fits && wellFormed) FUZZ_CHECK(arena->head - top == input.length);
    FUZZ_CHECK(untouchedFrom(arena, arena->head));
}

// ---------------------------------------------------------------------------
// Paths

// Normalising as a list of components: "" and "." dropped, ".." pops a name
// (at the root it is dropped, in a relative path above its start it stays).
std::string modelNormalise(const std::string& path) {
    bool rooted = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

void checkPaths(Arena* arena, string path, string other) {
    std::string p = text(path);
    size_t end = p.find_last_not_of('/');
    end = end == std::string::npos ? 0 : end + 1;
    size_t start = p.rfind('/', end ? end - 1 : 0);
    start = (start == std::string::npos || end == 0) ? 0 : start + 1;
    std::string base = p.substr(start, end - start);
    FUZZ_CHECK(text(strPathBase(path)) == base);

    std::string parent;
    if (end == 0) parent = p.empty() ? "" : "/";
    else if (start > 0) {
        size_t stop = p.find_last_not_of('/', start - 1);
        parent = stop == std::string::npos ? "/" : p.substr(0, stop + 1);
    }
    FUZZ_CHECK(text(strPathParent(path)) == parent);

    size_t dots = base.find_first_not_of('.');
    size_t dot = base.rfind('.');
    std::string extension = dots != std::string::npos && dot != std::string::npos && dot > dots ? base.substr(dot) : "";
    FUZZ_CHECK(text(strPathExtension(path)) == extension);

    size_t head = arena->head;
    string normal = strPathNormalise(arena, path);
    // The work may leave bytes in its reservation above the result, no further.
    size_t room = path.length ? path.length : 1;
    size_t written = arena->capacity - head < room ? head : head + room;
    if (arena->capacity - head < room) {
        FUZZ_CHECK(normal.str == nullptr && arena->head == head);
    } else {
        std::string expected = modelNormalise(p);
        FUZZ_CHECK(text(normal) == expected);
        FUZZ_CHECK(normal.str == arena->memory + head && arena->head == head + expected.size());
        // Parent and base joined again name the same path.
        string joined = strPathJoin(arena, strPathParent(path), strPathBase(path));
        if (joined.str) FUZZ_CHECK(modelNormalise(text(joined)) == expected);
    }

    std::string q = text(other);
    head = arena->head;
    string joined = strPathJoin(arena, path, other);
    std::string expected;
    if (p.empty()) expected = q;
    else if (q.empty()) expected = p;
    else {
        size_t keep = p.find_last_not_of('/');
        size_t skip = q.find_first_not_of('/');
        expected = (keep == std::string::npos ? "" : p.substr(0, keep + 1)) + "/" +
                   (skip == std::string::npos ? "" : q.substr(skip));
    }
    if (arena->capacity - head < expected.size()) {
        FUZZ_CHECK(joined.str == nullptr && arena->head == head);
    } else {
        FUZZ_CHECK(text(joined) == expected && joined.str == arena->memory + head);
    }
    FUZZ_CHECK(untouchedFrom(arena, arena->head > written ? arena->head : written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in = {data, size, 0};
    uint8_t control = in.u8();
    size_t sepLength = in.u8() % 8;
    uint8_t a = in.u8();
    uint8_t b = in.u8();
    std::string sepBytes = in.bytes(sepLength);
    std::string inputBytes = in.rest();
    if (control & 0x40) {
        static const char alphabet[3] = {'a', 'b', '\n'};
        for (char& c : sepBytes) c = alphabet[(uint8_t)c % 3];
        for (char& c : inputBytes) c = alphabet[(uint8_t)c % 3];
    } else if (control & 0x80) {
        static const char alphabet[8] = {'/', '.', 'a', 'A', ' ', '\xC3', '\x80', '\xE2'};
        for (char& c : sepBytes) c = alphabet[(uint8_t)c % 8];
        for (char& c : inputBytes) c = alphabet[(uint8_t)c % 8];
    }
    bool nullWhenEmpty = (control & 0x20) != 0;
    HeapString sep(sepBytes, nullWhenEmpty);
    HeapString input(inputBytes, nullWhenEmpty);

    size_t head = control & 0x0f;
    size_t capacity = (control & 0x10) ? head + a : FUZZ_ARENA_BYTES;

    checkSearch(input.view(), sep.view(), a, b);
    checkSlices(input.view(), a, b);
    checkSplit(fuzzArena(head, capacity), sep.view(), input.view());
    checkReverse(fuzzArena(head, capacity), input.view());
    checkJoin(fuzzArena(head, capacity), sep.view(), input.view());
    checkText(input.view(), sep.view());
    checkUtf8(fuzzArena(head, capacity), input.view());
    checkPaths(fuzzArena(head, capacity), input.view(), sep.view());
    return 0;
}
