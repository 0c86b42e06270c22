// Choosing a precompressed file (see encoding.h).
#include "encoding.h"

#include <string.h>

namespace {

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths; -1 if malformed.
int32 parseQuality(string q) {
    if (q.length == 0 || q.length > 5 || (q.str[0] != '0' && q.str[0] != '1')) return -1;
    if (q.length > 1 && q.str[1] != '.') return -1;
    int32 value = (q.str[0] - '0') * 1000;
    int32 scale = 100;
    for (size_t i = 2; i < q.length; i++, scale /= 10) {
        if (q.str[i] < '0' || q.str[i] > '9') return -1;
        value += (q.str[i] - '0') * scale;
    }
    return value > 1000 ? -1 : value;
}

// The element `coding;q=...` of the list: its quality, -1 when it is not listed.
int32 listedQuality(string list, string coding) {
    int32 found = -1;
    for (size_t start = 0; start <= list.length;) {
        const void* comma = memchr(list.str + start, ',', list.length - start);
        size_t end = comma ? (size_t)((const char*)comma - list.str) : list.length;
        string element = {list.str + start, end - start};
        start = end + 1;
        const void* semi = memchr(element.str, ';', element.length);
        size_t nameEnd = semi ? (size_t)((const char*)semi - element.str) : element.length;
        string name = strTrim(string{element.str, nameEnd});
        bool same = strEqualIgnoreCase(name, coding) ||
                    (strEqualIgnoreCase(coding, STR("gzip")) && strEqualIgnoreCase(name, STR("x-gzip")));
        if (!same) continue;
        int32 q = 1000;
        if (semi) {
            string parameter = strTrim(strChopStart(element, nameEnd + 1));
            if (parameter.length < 2 || (parameter.str[0] | 0x20) != 'q' || parameter.str[1] != '=') continue;
            q = parseQuality(strTrim(strChopStart(parameter, 2)));
            if (q < 0) continue;
        }
        if (q > found) found = q;
    }
    return found;
}

}  // namespace

int32 httpEncodingQuality(string acceptEncoding, string coding) {
    int32 q = listedQuality(acceptEncoding, coding);
    if (q >= 0) return q;
    q = listedQuality(acceptEncoding, STR("*"));
    if (q >= 0) return strEqualIgnoreCase(coding, STR("identity")) && q > 0 ? 1000 : q;
    return strEqualIgnoreCase(coding, STR("identity")) ? 1000 : 0;
}

HttpEncoding httpChooseEncoding(string acceptEncoding, bool haveBrotli, bool haveGzip) {
    if (!acceptEncoding.str || (!haveBrotli && !haveGzip)) return HttpEncoding_Identity;
    int32 br = haveBrotli ? httpEncodingQuality(acceptEncoding, STR("br")) : 0;
    int32 gz = haveGzip ? httpEncodingQuality(acceptEncoding, STR("gzip")) : 0;
    int32 identity = httpEncodingQuality(acceptEncoding, STR("identity"));
    if (br > 0 && br >= gz && br >= identity) return HttpEncoding_Brotli;
    if (gz > 0 && gz >= identity) return HttpEncoding_Gzip;
    return HttpEncoding_Identity;
}

string httpEncodingToken(HttpEncoding encoding) {
    switch (encoding) {
        case HttpEncoding_Brotli: return STR("br");
        case HttpEncoding_Gzip: return STR("gzip");
        default: return string{nullptr, 0};
    }
}

string httpEncodingSuffix(HttpEncoding encoding) {
    switch (encoding) {
        case HttpEncoding_Brotli: return STR(".br");
        case HttpEncoding_Gzip: return STR(".gz");
        default: return string{nullptr, 0};
    }
}
