// day3: reads ./day3-input, prints the sum of the lines' joltages.
#include "day3.h"

#include <errno.h>
#include <string.h>

#include "orveklib/os.h"

// Expects a non-empty line; a single digit comes back as its own value, since it can only fill the
// second place.
int32 lineJoltage(string line, size_t* badIndex) {
    // One pass: a new leftmost maximum (not at the last position) becomes the
    // first digit and restarts the search for the second, which only ever
    // looks at the bytes after it.
    int32 first = 0;
    int32 second = 0;
    size_t last = line.length - 1;
    for (size_t i = 0; i < line.length; i++) {
        int32 digit = (int32)(unsigned char)line.str[i] - '0';
        // The cast turns bytes below '0' into huge values, so one comparison rejects both sides of
        // the digit range.
        if ((uint32)digit > 9) {
            *badIndex = i;
            return -1;
        }
        // "818" gives 88: 8 leads, 1 becomes second, and the final 8, barred from leading,
        // replaces it.
        if (i < last && digit > first) {
            first = digit;
            second = 0;
        } else if (digit > second) {
            second = digit;
        }
    }
    return first * 10 + second;
}

JoltageTotal totalJoltage(StringList lines) {
    JoltageTotal result = {0, true, 0, 0, 0};
    for (size_t n = 0; n < lines.length; n++) {
        string line = lines.data[n];
        // Shortens the local copy only, and must precede the empty check so that a bare "\r" line
        // also ends the count.
        if (line.length && line.str[line.length - 1] == '\r') line.length--;
        if (line.length == 0) break;
        size_t bad = 0;
        int32 joltage = lineJoltage(line, &bad);
        if (joltage < 0) {
            result.valid = false;
            // Line and column are reported from 1, while n and bad count from 0.
            result.line = n + 1;
            result.column = bad + 1;
            result.badByte = line.str[bad];
            return result;
        }
        result.total += joltage;
    }
    return result;
}

static const char* INPUT_PATH = "./day3-input";

int orvek_entry(Arena* arena, StringList args) {
    (void)args;
    string path = {(char*)INPUT_PATH, calcStringLen(INPUT_PATH)};
    setStderr();

    FileReadResult file = os_readFile(arena, path);
    if (!file.valid && file.error == EFBIG) {
        println("day3: %S is too large: %llu bytes do not fit in the 64 MiB main arena", path,
                (unsigned long long)file.size);
        return 1;
    }
    if (!file.valid) {
        println("day3: cannot read %S: %s", path, strerror(file.error));
        return 1;
    }

    StringList lines = strSplit(arena, STR("\n"), file.result);
    // A file with bytes in it has at least one line, so an empty list here means the split failed;
    // an empty file passes and prints 0.
    if (lines.length == 0 && file.result.length > 0) {
        println("day3: %S is too large: %zu bytes and their line list do not fit in the 64 MiB main arena", path,
                file.result.length);
        return 1;
    }

    JoltageTotal total = totalJoltage(lines);
    if (!total.valid) {
        // Without the unsigned char step, a byte such as 0xE9 could sign-extend and print as
        // 0xffffffe9.
        println("day3: %S:%zu:%zu: byte 0x%02x is not a digit", path, total.line, total.column,
                (unsigned)(unsigned char)total.badByte);
        return 1;
    }

    setStdout();
    println("%lld", (long long)total.total);
    return 0;
}
