// Shared pieces of the fuzz targets: a reader over the fuzzer's bytes, exact
// heap copies (so AddressSanitizer sees any read past a string's end), and an
// arena whose capacity the input chooses, filled with a guard pattern so that a
// write above the arena's head or past its capacity is caught.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "orveklib/core.h"

// Aborts with the failed condition; libFuzzer then saves the input.
#define FUZZ_CHECK(cond)                                                                    \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
            abort();                                                                        \
        }                                                                                   \
    } while (0)

// Reads the input front to back; past the end every read gives 0.
struct ByteReader {
    const uint8_t* data;
    size_t size;
    size_t at;

    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint32_t u16() { return (uint32_t)u8() | (uint32_t)u8() << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
    uint64_t u64() { return (uint64_t)u32() | (uint64_t)u32() << 32; }
    size_t left() const { return size - at; }
    // Up to `n` bytes (fewer at the end of the input).
    std::string bytes(size_t n) {
        n = n < left() ? n : left();
        std::string out((const char*)data + at, n);
        at += n;
        return out;
    }
    std::string rest() { return bytes(left()); }
};

// A heap copy of exactly `bytes.size()` bytes, so the sanitizer flags a read
// of even one byte past the end. `nullWhenEmpty` gives the null string for no
// bytes; otherwise an empty string has a valid, zero-byte pointer.
struct HeapString {
    char* bytes;
    size_t length;

    HeapString(const std::string& text, bool nullWhenEmpty) : bytes(nullptr), length(text.size()) {
        if (length || !nullWhenEmpty) {
            // malloc(0) is a valid pointer to no bytes: any read of it is reported.
            bytes = (char*)malloc(length);
            if (length) memcpy(bytes, text.data(), length);
        }
    }
    ~HeapString() { free(bytes); }
    HeapString(const HeapString&) = delete;
    HeapString& operator=(const HeapString&) = delete;
    string view() const { return string{bytes, length}; }
};

// The arena every target works in: FUZZ_ARENA_BYTES usable bytes and a guard
// after them, all set to GUARD_FILL before each input.
static const size_t FUZZ_ARENA_BYTES = 1u << 17;
static const size_t FUZZ_GUARD_BYTES = 256;
static const uint8_t GUARD_FILL = 0xA5;

inline Arena* fuzzArenaStorage() {
    static Arena* arena = arenaAlloc(FUZZ_ARENA_BYTES + FUZZ_GUARD_BYTES);
    if (!arena) abort();
    return arena;
}

// Resets the arena for one input: its head at `head`, its capacity `capacity`
// (both within FUZZ_ARENA_BYTES), every byte holding GUARD_FILL.
inline Arena* fuzzArena(size_t head, size_t capacity) {
    Arena* arena = fuzzArenaStorage();
    // The last input's rewinds poisoned what they gave back: all of it is
    // this input's to fill.
    ORVEK_UNPOISON(arena->memory, FUZZ_ARENA_BYTES + FUZZ_GUARD_BYTES);
    memset(arena->memory, GUARD_FILL, FUZZ_ARENA_BYTES + FUZZ_GUARD_BYTES);
    if (capacity > FUZZ_ARENA_BYTES) capacity = FUZZ_ARENA_BYTES;
    if (head > capacity) head = capacity;
    arena->capacity = capacity;
    arena->head = head;
    return arena;
}

// True when no byte from offset `from` to the end of the guard was written.
inline bool untouchedFrom(Arena* arena, size_t from) {
    static const std::vector<char> guard(FUZZ_ARENA_BYTES + FUZZ_GUARD_BYTES, (char)GUARD_FILL);
    size_t end = FUZZ_ARENA_BYTES + FUZZ_GUARD_BYTES;
    if (from >= end) return true;
    ORVEK_UNPOISON(arena->memory + from, end - from);  // given-back bytes are read on purpose here
    return memcmp(arena->memory + from, guard.data(), end - from) == 0;
}

// True when no byte below offset `below` was written.
inline bool untouchedBelow(Arena* arena, size_t below) {
    for (size_t i = 0; i < below; i++)
        if (arena->memory[i] != (char)GUARD_FILL) return false;
    return true;
}

inline std::string text(string s) {
    return std::string(s.str ? s.str : "", s.length);
}
