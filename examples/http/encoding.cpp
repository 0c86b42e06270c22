// Choosing a precompressed file (see encoding.h).
#include "encoding.h"

#include <string.h>

namespace {

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths; -1 if malformed.
orvek::int32 parseQuality(orvek::string q) {
    // Five bytes are the digit, the point and three decimals. The limit also keeps scale at 100,
    // 10 and 1 in the loop below.
    if (q.length == 0 || q.length > 5 || (q.str[0] != '0' && q.str[0] != '1')) return -1;
    if (q.length > 1 && q.str[1] != '.') return -1;
    // "0.85" adds up to 0 + 800 + 50 = 850, while "1.5" reaches 1500 and is refused by the final
    // check.
    orvek::int32 value = (q.str[0] - '0') * 1000;
    orvek::int32 scale = 100;
    for (size_t i = 2; i < q.length; i++, scale /= 10) {
        if (q.str[i] < '0' || q.str[i] > '9') return -1;
        value += (q.str[i] - '0') * scale;
    }
    return value > 1000 ? -1 : value;
}

// The element `coding;q=...` of the list: its quality, -1 when it is not listed.
orvek::int32 listedQuality(orvek::string list, orvek::string coding) {
    orvek::int32 found = -1;
    // The last element leaves start at list.length + 1, which ends the loop, so an empty list is
    // still read as one empty element.
    for (size_t start = 0; start <= list.length;) {
        const void* comma = memchr(list.str + start, ',', list.length - start);
        size_t end = comma ? (size_t)((const char*)comma - list.str) : list.length;
        orvek::string element = {list.str + start, end - start};
        // Advanced before any continue below, so a skipped element is not read again.
        start = end + 1;
        const void* semi = memchr(element.str, ';', element.length);
        size_t nameEnd = semi ? (size_t)((const char*)semi - element.str) : element.length;
        orvek::string name = orvek::strTrim(orvek::string{element.str, nameEnd});
        bool same = orvek::strEqualIgnoreCase(name, coding) || (orvek::strEqualIgnoreCase(coding, orvek::STR("gzip")) &&
                                                                orvek::strEqualIgnoreCase(name, orvek::STR("x-gzip")));
        if (!same) continue;
        orvek::int32 q = 1000;
        if (semi) {
            orvek::string parameter = orvek::strTrim(orvek::strChopStart(element, nameEnd + 1));
            // Setting bit 0x20 accepts Q as well as q. The rest must be the quality alone, so an
            // element with a further parameter is skipped, not taken at 1000.
            if (parameter.length < 2 || (parameter.str[0] | 0x20) != 'q' || parameter.str[1] != '=') continue;
            q = parseQuality(orvek::strTrim(orvek::strChopStart(parameter, 2)));
            if (q < 0) continue;
        }
        // A coding listed twice, at 200 and 700, gets 700. Starting from -1 keeps a listed q=0
        // apart from an absent coding.
        if (q > found) found = q;
    }
    return found;
}

}  // namespace

orvek::int32 httpEncodingQuality(orvek::string acceptEncoding, orvek::string coding) {
    orvek::int32 q = listedQuality(acceptEncoding, coding);
    // A listed 0 ends the search here, so "gzip;q=0, *" refuses gzip instead of falling back to
    // "*".
    if (q >= 0) return q;
    q = listedQuality(acceptEncoding, orvek::STR("*"));
    // "*;q=0.5" gives gzip 500 but identity 1000.
    if (q >= 0) return orvek::strEqualIgnoreCase(coding, orvek::STR("identity")) && q > 0 ? 1000 : q;
    return orvek::strEqualIgnoreCase(coding, orvek::STR("identity")) ? 1000 : 0;
}

HttpEncoding httpChooseEncoding(orvek::string acceptEncoding, bool haveBrotli, bool haveGzip) {
    if (!acceptEncoding.str || (!haveBrotli && !haveGzip)) return HttpEncoding_Identity;
    orvek::int32 br = haveBrotli ? httpEncodingQuality(acceptEncoding, orvek::STR("br")) : 0;
    orvek::int32 gz = haveGzip ? httpEncodingQuality(acceptEncoding, orvek::STR("gzip")) : 0;
    orvek::int32 identity = httpEncodingQuality(acceptEncoding, orvek::STR("identity"));
    // "br;q=0.8" alone loses to identity at 1000. The tests for above 0 matter with "*;q=0", where
    // all three qualities are 0.
    if (br > 0 && br >= gz && br >= identity) return HttpEncoding_Brotli;
    if (gz > 0 && gz >= identity) return HttpEncoding_Gzip;
    return HttpEncoding_Identity;
}

orvek::string httpEncodingToken(HttpEncoding encoding) {
    switch (encoding) {
        case HttpEncoding_Brotli: return orvek::STR("br");
        case HttpEncoding_Gzip: return orvek::STR("gzip");
        default: return orvek::string{nullptr, 0};
    }
}

orvek::string httpEncodingSuffix(HttpEncoding encoding) {
    switch (encoding) {
        case HttpEncoding_Brotli: return orvek::STR(".br");
        case HttpEncoding_Gzip: return orvek::STR(".gz");
        default: return orvek::string{nullptr, 0};
    }
}
