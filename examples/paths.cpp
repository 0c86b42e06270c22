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
    string extension;
    const char* kind;
};

static const FileKind KINDS[] = {
    {STR(".txt"), "text"},  {STR(".html"), "HTML"}, {STR(".htm"), "HTML"},
    {STR(".css"), "style"}, {STR(".png"), "image"}, {STR(".jpg"), "image"},
};

// [guide:paths]
// The kind of file an extension names, whatever its case (".TXT" is text);
// null for one not in the table.
static const char* kindOf(string extension) {
    for (const FileKind& known : KINDS) {
        if (strEqualIgnoreCase(extension, known.extension)) return known.kind;
    }
    return nullptr;
}

// The file `name` is served as beneath `root`. Normalising the name as if
// it began at "/" resolves its ".."s there, so none climbs above the root;
// only then is it joined to the root.
static string servedPath(Arena* arena, string root, string name) {
    string rooted = strPathNormalise(arena, strPathJoin(arena, STR("/"), name));
    return strPathJoin(arena, root, rooted);
}
// [/guide:paths]

// [guide:utf8]
// The characters of `text` read as UTF-8, and in *replaced how many of them
// stand for bytes that are not UTF-8 (one for each ill-formed stretch).
static size_t countCharacters(string text, size_t* replaced) {
    size_t count = 0;
    *replaced = 0;
    size_t index = 0;
    while (index < text.length) {
        size_t start = index;
        uint32 codePoint = strUtf8Next(text, &index);
        // U+FFFD may also be in the text itself, well-formed.
        if (codePoint == UTF8_REPLACEMENT && !strUtf8Valid(strSlice(text, start, index))) *replaced += 1;
        count++;
    }
    return count;
}
// [/guide:utf8]

// Prints the block for one name; false, with one line on standard error,
// when the arena has no room for its texts, which are given back once printed.
static bool describe(Arena* arena, string root, string name) {
    void* mark = pushSize(arena, 0);
    name = strTrim(name);
    string normal = strPathNormalise(arena, name);
    string served = servedPath(arena, root, name);
    if (!normal.str || !served.str) {
        printlnTo(StdStream_stderr, "paths: out of memory");
        return false;
    }
    string extension = strPathExtension(name);
    const char* kind = kindOf(extension);
    size_t replaced;
    size_t characters = countCharacters(name, &replaced);
    println("name       '%S'", name);
    println("normal     '%S'", normal);
    println("parent     '%S'", strPathParent(name));
    println("base       '%S'", strPathBase(name));
    println("extension  '%S'%s%s%s", extension, kind ? " (" : "", kind ? kind : "", kind ? ")" : "");
    println("served as  '%S'", served);
    if (replaced) println("characters %zu, %zu of them not UTF-8", characters, replaced);
    else println("characters %zu", characters);
    arenaPopTo(arena, mark);
    return true;
}

int orvek_entry(Arena* arena, StringList args) {
    string root = STR("/srv/www");
    size_t first = 0;
    if (args.length >= 2 && strEql(args.data[0], STR("--root"))) {
        root = args.data[1];
        first = 2;
    }
    if (first == args.length) {
        printlnTo(StdStream_stderr, "usage: paths [--root DIR] NAME...");
        return 2;
    }
    for (size_t i = first; i < args.length; i++) {
        if (i > first) print("\n");
        if (!describe(arena, root, args.data[i])) return 1;
    }
    return 0;
}
