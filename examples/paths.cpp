// paths: what the lexical path operations make of names, and where each
// name lands beneath the root a file server would serve it from.
//
//   paths [--root DIR] NAME...
//
// For each NAME (ASCII white space at either end trimmed first) a block of
// lines: its normal form, parent, base and extension (and the kind of file
// the extension names, in any case), each between single quotes; the file it
// is served as beneath DIR (default /srv/www); and its count of characters
// read as UTF-8. Blocks are separated by an empty line.
#include "orveklib/core.h"

struct FileKind {
    orvek::string extension;
    const char* kind;
};

static const FileKind KINDS[] = {
    {orvek::STR(".txt"), "text"},  {orvek::STR(".html"), "HTML"}, {orvek::STR(".htm"), "HTML"},
    {orvek::STR(".css"), "style"}, {orvek::STR(".png"), "image"}, {orvek::STR(".jpg"), "image"},
};

// [guide:paths]
// The kind of file an extension names, whatever its case (".TXT" is text);
// null for one not in the table.
static const char* kindOf(orvek::string extension) {
    for (const FileKind& known : KINDS) {
        if (orvek::strEqualIgnoreCase(extension, known.extension)) return known.kind;
    }
    return nullptr;
}

// The file `name` is served as beneath `root`. Normalising the name as if
// it began at "/" resolves its ".."s there, so none climbs above the root;
// only then is it joined to the root.
static orvek::string servedPath(orvek::Arena* arena, orvek::string root, orvek::string name) {
    orvek::string rooted = orvek::strPathNormalise(arena, orvek::strPathJoin(arena, orvek::STR("/"), name));
    return orvek::strPathJoin(arena, root, rooted);
}
// [/guide:paths]

// [guide:utf8]
// The characters of `text` read as UTF-8, and in *replaced how many of them
// stand for bytes that are not UTF-8 (one for each ill-formed stretch).
static size_t countCharacters(orvek::string text, size_t* replaced) {
    size_t count = 0;
    *replaced = 0;
    size_t index = 0;
    while (index < text.length) {
        size_t start = index;
        orvek::uint32 codePoint = orvek::strUtf8Next(text, &index);
        // U+FFFD may also be in the text itself, well-formed.
        if (codePoint == orvek::UTF8_REPLACEMENT && !orvek::strUtf8Valid(orvek::strSlice(text, start, index)))
            *replaced += 1;
        count++;
    }
    return count;
}
// [/guide:utf8]

// Prints the block for one name; false, with one line on standard error,
// when the arena has no room for its texts, which are given back once printed.
static bool describe(orvek::Arena* arena, orvek::string root, orvek::string name) {
    void* mark = orvek::pushSize(arena, 0);
    name = orvek::strTrim(name);
    orvek::string normal = orvek::strPathNormalise(arena, name);
    orvek::string served = servedPath(arena, root, name);
    if (!normal.str || !served.str) {
        orvek::printlnTo(orvek::StdStream_stderr, "paths: out of memory");
        return false;
    }
    orvek::string extension = orvek::strPathExtension(name);
    const char* kind = kindOf(extension);
    size_t replaced;
    size_t characters = countCharacters(name, &replaced);
    orvek::println("name       '%S'", name);
    orvek::println("normal     '%S'", normal);
    orvek::println("parent     '%S'", orvek::strPathParent(name));
    orvek::println("base       '%S'", orvek::strPathBase(name));
    orvek::println("extension  '%S'%s%s%s", extension, kind ? " (" : "", kind ? kind : "", kind ? ")" : "");
    orvek::println("served as  '%S'", served);
    if (replaced) orvek::println("characters %zu, %zu of them not UTF-8", characters, replaced);
    else orvek::println("characters %zu", characters);
    orvek::arenaPopTo(arena, mark);
    return true;
}

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    orvek::string root = orvek::STR("/srv/www");
    size_t first = 0;
    if (args.length >= 2 && orvek::strEql(args.data[0], orvek::STR("--root"))) {
        root = args.data[1];
        first = 2;
    }
    if (first == args.length) {
        orvek::printlnTo(orvek::StdStream_stderr, "usage: paths [--root DIR] NAME...");
        return 2;
    }
    for (size_t i = first; i < args.length; i++) {
        if (i > first) orvek::print("\n");
        if (!describe(arena, root, args.data[i])) return 1;
    }
    return 0;
}
