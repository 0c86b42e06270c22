// The file server's --header 'Name: value': checked once at start and kept as
// the header lines added to every response.
#pragma once

#include "orveklib/core.h"

/// Checks one --header argument: a token name, a colon, and a value of
/// visible bytes, spaces and tabs (no CR, LF, NUL or other control byte).
/// Names whose lines the server writes for the framing (Content-Length,
/// Transfer-Encoding, Connection) are refused too. On success appends
/// "Name: value\r\n" (the value without its surrounding blanks) to `*lines`,
/// which grows in `arena` contiguously, and gives the null string; otherwise a
/// text saying why.
const char* httpAddExtraHeader(orvek::Arena* arena, orvek::string* lines, orvek::string argument);
