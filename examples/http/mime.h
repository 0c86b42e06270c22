// Content types for the static file server: the system's table of types by
// extension (/etc/mime.types), read once at start, with a built-in table of
// the common web types as the fallback and for what the system's table lacks.
#pragma once

#include "orveklib/core.h"

struct HttpMimeEntry {
    orvek::string extension;  // lower case
    orvek::string type;       // with "; charset=utf-8" for text types
};

/// Extensions to types: an open-addressed table in an arena. The zero value is
/// the empty table (every lookup falls back to the built-in types).
struct HttpMimeTypes {
    HttpMimeEntry* slots;
    size_t capacity;  // a power of two, or 0
    size_t count;
};

/// The table of a mime.types text: lines "type ext ext ...", '#' starting a
/// comment; for an extension listed twice the first line wins. Copies nothing
/// of `text` but the text types' names with their charset, so `text` must
/// outlive the table; the extensions are lower-cased in `text` in place. The
/// empty table when the arena has no room.
HttpMimeTypes httpMimeTypesParse(orvek::Arena* arena, orvek::string text);

/// The table of the file at `path`, read whole into `arena`; the empty table
/// when it cannot be read.
HttpMimeTypes httpMimeTypesLoad(orvek::Arena* arena, orvek::string path);

/// The Content-Type for a file name by its extension (after the last '.' of
/// the last segment, not a leading one; ASCII case ignored): from `table`
/// (which may be null), else the built-in table, else application/octet-stream.
orvek::string httpMimeType(const HttpMimeTypes* table, orvek::string name);
