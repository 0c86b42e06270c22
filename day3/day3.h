// day3: the joltage solver. From every line of digits it takes the largest
// two-digit number whose digits keep their order in the line (the line's
// joltage) and adds them up, stopping at the first empty line.
#pragma once

#include "orveklib/core.h"

// The total over a list of lines, or where the first non-digit byte stands.
struct JoltageTotal {
    int64 total;    // sum of the joltages up to the first empty line
    bool valid;     // false: a processed line holds a byte that is not a digit
    size_t line;    // 1-based line of that byte
    size_t column;  // 1-based column of that byte
    byte badByte;   // the byte itself
};

// The joltage of one line of digits: first digit leftmost maximum among all
// positions but the last, second digit the maximum after it. A one-digit line
// gives that digit. Returns -1 at the first byte that is not a digit, whose
// index goes to *badIndex.
int32 lineJoltage(string line, size_t* badIndex);

// Sums lineJoltage over `lines` up to the first empty one. A carriage return
// ending a line belongs to its CRLF line ending, not to the line.
JoltageTotal totalJoltage(StringList lines);
