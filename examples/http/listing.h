// The HTML page of a directory's entries, for the file server's --list.
#pragma once

#include "orveklib/core.h"

struct HttpListingEntry {
    orvek::string name;  // one path segment, as the file system has it
    bool directory;
    orvek::uint64 size;  // bytes, for a file
    orvek::UnixTimestamp modified;
};

/// The page for the directory at `path` (decoded, relative to the served
/// root, "" for the root): a table of the entries sorted by name (byte
/// order), each a link to the percent-encoded name (a directory's with '/'),
/// its size in bytes (blank for a directory) and last change in UTC, with a
/// link to the parent except at the root. Every name and the path are
/// HTML-escaped. Sorts `entries` in place. Null when the arena has no room.
orvek::string httpListingPage(orvek::Arena* arena, orvek::string path, HttpListingEntry* entries, size_t count);

/// Writes `s` HTML-escaped (& < > " ') into `out`, which holds 6 bytes for
/// each of `s`; returns the length.
size_t httpEscapeHtml(orvek::byte* out, orvek::string s);

/// Writes `s` percent-encoded (everything but letters, digits and -._~) into
/// `out`, which holds 3 bytes for each of `s`; returns the length.
size_t httpPercentEncode(orvek::byte* out, orvek::string s);
