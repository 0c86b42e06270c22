// Lexical paths: parent, base and extension (views into the path), join and
// normalise (new bytes in the arena).
#include <gtest/gtest.h>

#include <string>

#include "orveklib/core.h"
#include "support.h"

namespace {

// A row pairs a path with its three expected parts. The path is a string with a length because its
// own str and length serve as the bounds of the view check. The parts are C strings, so a row
// cannot expect a NUL byte in one.
struct PartsCase {
    string path;
    const char* parent;
    const char* base;
    const char* extension;
};

TEST(StrPathParts, Table) {
    // Slashes at the end are dropped before the split, and a run of slashes counts as one
    // separator. So "dir.d/" is treated as "dir.d", with no parent and the extension ".d", while
    // "///" has no name at all and keeps a single slash as its parent. The extension starts at the
    // last dot after the base's leading dots: "...x.y" gives ".y", "..a" gives none.
    const PartsCase cases[] = {
        {STR(""), "", "", ""},
        {STR("/"), "/", "", ""},
        {STR("///"), "/", "", ""},
        {STR("a"), "", "a", ""},
        {STR("a/"), "", "a", ""},
        {STR("/a"), "/", "a", ""},
        {STR("//a//"), "/", "a", ""},
        {STR("a/b"), "a", "b", ""},
        {STR("a/b/"), "a", "b", ""},
        {STR("a//b"), "a", "b", ""},
        {STR("/usr/lib/x.so.6"), "/usr/lib", "x.so.6", ".6"},
        {STR("dir.d/file"), "dir.d", "file", ""},  // a dot in the parent is not the base's
        {STR("dir.d/"), "", "dir.d", ".d"},
        {STR("a/b.tar.gz"), "a", "b.tar.gz", ".gz"},
        {STR("b."), "", "b.", "."},
        {STR("x/.profile"), "x", ".profile", ""},  // leading dots belong to the name
        {STR(".profile.bak"), "", ".profile.bak", ".bak"},
        {STR("..a"), "", "..a", ""},
        {STR("...x.y"), "", "...x.y", ".y"},
        {STR("."), "", ".", ""},
        {STR(".."), "", "..", ""},
        {STR("a/.."), "a", "..", ""},
        {STR("/\xE9t\xE9.txt"), "/", "\xE9t\xE9.txt", ".txt"},  // bytes 0x80-0xFF are name bytes
        {STR("caf\xC3\xA9/na\xC3\xAFve.\xC3\xA9"), "caf\xC3\xA9", "na\xC3\xAFve.\xC3\xA9", ".\xC3\xA9"},
    };
    for (const PartsCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << str(c.path) << "'");
        string parent = strPathParent(c.path), base = strPathBase(c.path), extension = strPathExtension(c.path);
        EXPECT_EQ(str(parent), c.parent);
        EXPECT_EQ(str(base), c.base);
        EXPECT_EQ(str(extension), c.extension);
        // All three are views into the path.
        for (string part : {parent, base, extension}) {
            // An empty part must point into the path too, and may sit at its very end, hence the
            // inclusive bounds. For the path "" both bounds are the same address, so the parts
            // must carry exactly that pointer.
            EXPECT_GE(part.str, c.path.str);
            EXPECT_LE(part.str + part.length, c.path.str + c.path.length);
        }
    }
}

TEST(StrPathParts, OfTheNullString) {
    // Lengths alone are checked here, so the test leaves open which pointer an empty part carries
    // when the path has none.
    string none = {nullptr, 0};
    EXPECT_EQ(strPathParent(none).length, 0u);
    EXPECT_EQ(strPathBase(none).length, 0u);
    EXPECT_EQ(strPathExtension(none).length, 0u);
}

struct JoinCase {
    string head, tail;
    const char* joined;
};

TEST(StrPathJoin, OneSlashBetween) {
    // Slashes where the two sides meet collapse into one, even if a side is nothing but slashes:
    // "/" and "/" give "/", "a" and "/" give "a/". Slashes elsewhere stay, such as the last one of
    // "./b/".
    const JoinCase cases[] = {
        {STR("a"), STR("b"), "a/b"},
        {STR("a/"), STR("b"), "a/b"},
        {STR("a//"), STR("//b"), "a/b"},
        {STR("srv"), STR("/etc/passwd"), "srv/etc/passwd"},  // never absolute
        {STR("/"), STR("x"), "/x"},
        {STR("/"), STR("/"), "/"},
        {STR("a"), STR("/"), "a/"},
        {STR(""), STR("b"), "b"},
        {STR("a"), STR(""), "a"},
        {STR("a/"), STR(""), "a/"},  // an empty side: the other, as it is
        {STR(""), STR(""), ""},
        {STR("a/.."), STR("./b/"), "a/.././b/"},  // nothing resolved
        {STR("\xFF"), STR("\x80"), "\xFF/\x80"},
    };
    TestArena t(256);
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << str(c.head) << "' + '" << str(c.tail) << "'");
        // Read before the call, since the join moves it. The rows share one arena: after "a/b" the
        // head has moved by 3, and the next result must start right there, with no padding and no
        // terminator counted.
        size_t head = t.arena->head;
        string joined = strPathJoin(t.arena, c.head, c.tail);
        EXPECT_EQ(str(joined), c.joined);
        // This holds for empty results as well: "" joined with "" has length 0 but a pointer into
        // the arena, which tells it apart from the null of a refused join. With one empty side the
        // result is still a copy, not a view of the other side.
        EXPECT_EQ(joined.str, (char*)t.arena->memory + head);
        EXPECT_EQ(t.arena->head, head + joined.length);
    }
}

TEST(StrPathJoin, TooLittleRoomLeavesTheArena) {
    TestArena t(4);
    // One byte is taken first so that a refused join which reset the head to 0, instead of leaving
    // it at 1, would be noticed.
    pushSize(t.arena, 1);
    string joined = strPathJoin(t.arena, STR("ab"), STR("c"));  // 4 bytes, 3 left
    EXPECT_EQ(joined.str, nullptr);
    EXPECT_EQ(t.arena->head, 1u);
    // An exact fit must succeed: 3 bytes in the 3 that are left, which brings the head to 4, the
    // arena's size.
    EXPECT_EQ(str(strPathJoin(t.arena, STR("a"), STR("c"))), "a/c");
    EXPECT_EQ(t.arena->head, 4u);
}

struct NormaliseCase {
    const char* path;
    const char* normal;
};

TEST(StrPathNormalise, Table) {
    // A ".." removes the name before it. With no name left to remove it is kept in a relative path
    // and dropped at the root. In "a/../../b" the first ".." removes "a", the second stays, and
    // "b" follows: "../b". An input that cancels out entirely becomes "." or "/".
    const NormaliseCase cases[] = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"/", "/"},
        {"//", "/"},
        {"/.", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"a", "a"},
        {"a/", "a"},
        {"a//b///c/", "a/b/c"},
        {"./a/./b/.", "a/b"},
        {"a/..", "."},
        {"a/b/..", "a"},
        {"a/../..", ".."},
        {"a/../../b", "../b"},
        {"../../a/..", "../.."},
        {"../a/../b", "../b"},
        {"/a/b/../../..", "/"},
        {"/a/./b/../c/", "/a/c"},
        {".profile/../.x", ".x"},  // names beginning with '.' are names
        {"...", "..."},
        {"a/.../..", "a"},
        {"..a/..", "."},
        {"\xC3\xA9/./\xFF", "\xC3\xA9/\xFF"},
    };
    TestArena t(256);
    for (const NormaliseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.path << "'");
        std::string input = c.path;
        size_t head = t.arena->head;
        string normal = strPathNormalise(t.arena, view(input));
        EXPECT_EQ(str(normal), c.normal);
        // Exactly the result is kept; the reservation's unused end is given back.
        EXPECT_EQ(normal.str, (char*)t.arena->memory + head);
        // Must be checked before the second normalise below, which puts its own result in the same
        // arena and moves the head again.
        EXPECT_EQ(t.arena->head, head + normal.length);
        // Normalising again changes nothing.
        EXPECT_EQ(str(strPathNormalise(t.arena, normal)), c.normal);
    }
}

TEST(StrPathNormalise, NeedsRoomForThePathItself) {
    // The result is never longer than the path, but the whole length is
    // reserved while it is made.
    TestArena t(8);
    pushSize(t.arena, 1);
    // The result would be "a", a single byte that fits, yet the call is refused because the
    // reservation goes by the input's length.
    string refused = strPathNormalise(t.arena, STR("a/./././"));  // 8 bytes, 7 left
    EXPECT_EQ(refused.str, nullptr);
    EXPECT_EQ(t.arena->head, 1u);
    // 5 bytes are reserved out of 7 and one is kept, so the head ends at 2 and not at 6.
    EXPECT_EQ(str(strPathNormalise(t.arena, STR("a/./."))), "a");
    EXPECT_EQ(t.arena->head, 2u);
}

}  // namespace
