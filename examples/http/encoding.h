// Precompressed files for the static file server: which of FILE.br, FILE.gz
// and FILE itself a request's Accept-Encoding prefers.
#pragma once

#include "orveklib/core.h"

enum HttpEncoding : orvek::uint32 {
    HttpEncoding_Identity = 0,
    HttpEncoding_Brotli = 1,  // FILE.br, "Content-Encoding: br"
    HttpEncoding_Gzip = 2,    // FILE.gz, "Content-Encoding: gzip"
};

/// The quality, in thousandths (0 to 1000), that an Accept-Encoding value
/// gives `coding`: its own element, else "*", else 0 — except identity, which
/// is acceptable (1000) unless named or matched by "*" with q=0. "x-gzip"
/// counts as gzip. A q that does not parse makes its element count as absent.
orvek::int32 httpEncodingQuality(orvek::string acceptEncoding, orvek::string coding);

/// The encoding to serve, given which precompressed files exist: the highest
/// quality above 0 among those available, br before gzip before identity at
/// equal quality. Identity when nothing else is acceptable (the file itself is
/// served even where identity is refused).
HttpEncoding httpChooseEncoding(orvek::string acceptEncoding, bool haveBrotli, bool haveGzip);

/// The Content-Encoding token ("br", "gzip"), and the file-name suffix
/// (".br", ".gz"); empty for identity.
orvek::string httpEncodingToken(HttpEncoding encoding);
orvek::string httpEncodingSuffix(HttpEncoding encoding);
