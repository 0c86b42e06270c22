// --header arguments (see extra_headers.h).
#include "extra_headers.h"

#include <string.h>

namespace {

bool isTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    // strchr also matches the terminating NUL of its string, so c == 0 has to be ruled out first.
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

const char* httpAddExtraHeader(orvek::Arena* arena, orvek::string* lines, orvek::string argument) {
    // The first colon splits, so "X-A: b:c" has the value "b:c". A blank before the colon stays in
    // the name and fails the token check.
    const void* colon = memchr(argument.str, ':', argument.length);
    if (!colon) return "no colon between the name and the value";
    orvek::string name = {argument.str, (size_t)((const char*)colon - argument.str)};
    if (name.length == 0) return "an empty name";
    for (size_t i = 0; i < name.length; i++) {
        if (!isTokenChar((unsigned char)name.str[i])) return "the name holds a byte that no header name may";
    }
    // These are compared without regard to case, so "connection" is refused as well.
    static const orvek::string framing[] = {orvek::STR("Content-Length"), orvek::STR("Transfer-Encoding"),
                                            orvek::STR("Connection")};
    for (const orvek::string& f : framing) {
        if (orvek::strEqualIgnoreCase(name, f)) return "the server writes that header itself";
    }
    orvek::string value = orvek::strChopStart(argument, name.length + 1);
    for (size_t i = 0; i < value.length; i++) {
        unsigned char c = (unsigned char)value.str[i];
        // A line end inside the value would start another header line in the response. Bytes from
        // 0x80 up pass both checks.
        if (c == '\r' || c == '\n' || c == 0) return "the value holds a CR, LF or NUL";
        if ((c < 0x20 && c != '\t') || c == 0x7F) return "the value holds a control byte";
    }
    while (value.length && (value.str[0] == ' ' || value.str[0] == '\t')) value = orvek::strChopStart(value, 1);
    while (value.length && (value.str[value.length - 1] == ' ' || value.str[value.length - 1] == '\t')) value.length--;
    // The new text begins with the earlier lines, and *lines is replaced only once it exists, so a
    // failure keeps what was gathered so far.
    orvek::string line = orvek::strPrintf(arena, "%S%S: %S\r\n", *lines, name, value);
    if (!line.str) return "out of memory";
    *lines = line;
    return nullptr;
}
