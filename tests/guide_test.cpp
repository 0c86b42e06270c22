// docs/guide.md against the sources it quotes. Every C++ or CMake block of the
// guide is an excerpt of a file that the build compiles (and the example tests
// run), named by an HTML comment on the line before the block:
//
//   <!-- excerpt: examples/file_tool.cpp -->                     the whole file
//   <!-- excerpt: examples/file_tool.cpp#show -->                a marked region
//   <!-- excerpt: examples/echo_server.cpp, from "static void hangup(" -->
//
// A marked region is the lines between `[guide:NAME]` and `[/guide:NAME]`
// comment lines; marker lines themselves never appear in an excerpt. The
// `from` form quotes a definition or a block of a file that carries no
// markers: the first line that begins with the given text (indentation
// included), the comment lines of the same indentation right above it, and
// everything down to the first later line that is "}" or "};" at that
// indentation. So the guide cannot drift from the code.
#include <gtest/gtest.h>

#include <stddef.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

typedef std::vector<std::string> Lines;

const std::string GUIDE = "docs/guide.md";

Lines readLines(const std::string& relativePath) {
    std::ifstream in(std::string(ORVEK_SOURCE_DIR) + "/" + relativePath);
    Lines lines;
    if (!in) return lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string join(const Lines& lines, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; i++) text += lines[i] + "\n";
    return text;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool isMarker(const std::string& line) {
    return line.find("[guide:") != std::string::npos || line.find("[/guide:") != std::string::npos;
}

std::string withoutMarkers(const Lines& lines, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; i++) {
        if (!isMarker(lines[i])) text += lines[i] + "\n";
    }
    return text;
}

// One block of the guide that quotes a source file.
struct Excerpt {
    size_t line;            // 1-based line of the excerpt comment in the guide
    std::string reference;  // what follows "excerpt:"
    std::string path;       // the quoted file, relative to the source tree
    std::string block;      // the block's text, one "\n" after each line
};

// The excerpt named by `reference` from `source`, or an error text starting "error: ".
std::string excerptText(const Lines& source, const std::string& reference) {
    size_t from = reference.find(", from \"");
    if (from != std::string::npos) {
        std::string head = reference.substr(from + 8);
        if (head.empty() || head.back() != '"') return "error: unterminated from \"...\"";
        head.pop_back();
        for (size_t i = 0; i < source.size(); i++) {
            if (!startsWith(source[i], head)) continue;
            size_t spaces = source[i].find_first_not_of(' ');
            std::string indent(spaces == std::string::npos ? 0 : spaces, ' ');
            size_t start = i;
            while (start > 0 && startsWith(source[start - 1], indent + "//")) start--;
            for (size_t end = i + 1; end < source.size(); end++) {
                if (source[end] == indent + "}" || source[end] == indent + "};") {
                    return withoutMarkers(source, start, end + 1);
                }
            }
            return "error: no closing \"}\" line after \"" + head + "\"";
        }
        return "error: no line begins with \"" + head + "\"";
    }
    size_t hash = reference.find('#');
    if (hash == std::string::npos) return withoutMarkers(source, 0, source.size());
    std::string name = reference.substr(hash + 1);
    std::string open = "[guide:" + name + "]", close = "[/guide:" + name + "]";
    size_t start = std::string::npos;
    for (size_t i = 0; i < source.size(); i++) {
        if (source[i].find(open) != std::string::npos) {
            if (start != std::string::npos) return "error: region " + name + " is opened twice";
            start = i + 1;
        } else if (source[i].find(close) != std::string::npos) {
            if (start == std::string::npos) return "error: region " + name + " is closed before it is opened";
            return withoutMarkers(source, start, i);
        }
    }
    return "error: no region " + name;
}

struct Guide {
    Lines lines;
    std::vector<Excerpt> excerpts;
    std::vector<std::string> problems;  // blocks that are not excerpts, comments without a block
};

Guide parseGuide() {
    Guide guide;
    guide.lines = readLines(GUIDE);
    const Lines& lines = guide.lines;
    const std::string comment = "<!-- excerpt: ", commentEnd = " -->";
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& line = lines[i];
        if (startsWith(line, comment)) {
            if (line.size() < comment.size() + commentEnd.size() ||
                line.compare(line.size() - commentEnd.size(), commentEnd.size(), commentEnd) != 0) {
                guide.problems.push_back("line " + std::to_string(i + 1) + ": malformed excerpt comment");
                continue;
            }
            if (i + 1 >= lines.size() || !startsWith(lines[i + 1], "```")) {
                guide.problems.push_back("line " + std::to_string(i + 1) + ": excerpt comment without a block");
            }
            continue;
        }
        if (!startsWith(line, "```")) continue;
        std::string language = line.substr(3);
        size_t close = i + 1;
        while (close < lines.size() && lines[close] != "```") close++;
        bool quotesCode = language == "cpp" || language == "cmake";
        if (i > 0 && startsWith(lines[i - 1], comment)) {
            const std::string& marker = lines[i - 1];
            Excerpt excerpt;
            excerpt.line = i;
            excerpt.reference = marker.substr(comment.size(), marker.size() - comment.size() - commentEnd.size());
            excerpt.path = excerpt.reference.substr(0, excerpt.reference.find_first_of("#,"));
            excerpt.block = join(lines, i + 1, close < lines.size() ? close : lines.size());
            guide.excerpts.push_back(excerpt);
        } else if (quotesCode) {
            guide.problems.push_back("line " + std::to_string(i + 1) + ": a " + language +
                                     " block that quotes no source (add an excerpt comment)");
        }
        if (close >= lines.size()) guide.problems.push_back("line " + std::to_string(i + 1) + ": unclosed block");
        i = close;
    }
    return guide;
}

TEST(Guide, EveryCodeBlockIsAnExcerpt) {
    Guide guide = parseGuide();
    ASSERT_FALSE(guide.lines.empty()) << GUIDE << " is missing or empty";
    for (const std::string& problem : guide.problems) ADD_FAILURE() << GUIDE << " " << problem;
}

TEST(Guide, ExcerptsMatchTheirSourcesVerbatim) {
    Guide guide = parseGuide();
    ASSERT_FALSE(guide.excerpts.empty());
    for (const Excerpt& excerpt : guide.excerpts) {
        Lines source = readLines(excerpt.path);
        ASSERT_FALSE(source.empty()) << GUIDE << " line " << excerpt.line << ": cannot read " << excerpt.path;
        std::string expected = excerptText(source, excerpt.reference);
        EXPECT_EQ(excerpt.block, expected) << GUIDE << " line " << excerpt.line << " quotes " << excerpt.reference
                                           << ": copy the source's text into the block";
    }
}

// A region marked in a quoted file but shown nowhere is a stale marker, or a
// sample the guide lost.
TEST(Guide, EveryMarkedRegionOfAQuotedFileIsShown) {
    Guide guide = parseGuide();
    std::map<std::string, std::set<std::string>> shown;  // path -> region names
    for (const Excerpt& excerpt : guide.excerpts) {
        size_t hash = excerpt.reference.find('#');
        shown[excerpt.path].insert(hash == std::string::npos ? "" : excerpt.reference.substr(hash + 1));
    }
    for (const auto& [path, names] : shown) {
        for (const std::string& line : readLines(path)) {
            size_t at = line.find("[guide:");
            if (at == std::string::npos) continue;
            size_t end = line.find(']', at);
            std::string name = line.substr(at + 7, end - at - 7);
            EXPECT_TRUE(names.count(name)) << path << ": region " << name << " is not shown in " << GUIDE;
        }
    }
}

// The programs a newcomer is walked through; each must be quoted.
TEST(Guide, QuotesEachWalkedThroughProgram) {
    Guide guide = parseGuide();
    std::set<std::string> quoted;
    for (const Excerpt& excerpt : guide.excerpts) quoted.insert(excerpt.path);
    for (const char* path : {"examples/hello_args.cpp", "examples/file_tool.cpp", "examples/line_stats.cpp",
                             "examples/dates.cpp", "examples/workers.cpp", "examples/tcp_client.cpp",
                             "examples/echo_server.cpp", "tests/consumers/find_package/CMakeLists.txt"}) {
        EXPECT_TRUE(quoted.count(path)) << GUIDE << " quotes nothing of " << path;
    }
}

// The three excerpt forms, on a small source: what the guide relies on.
TEST(GuideExcerpt, TakesWholeFilesRegionsAndDefinitions) {
    Lines source = {
        "// a file",
        "// [guide:outer]",
        "int a;",
        "// [guide:inner]",
        "int b;",
        "// [/guide:inner]",
        "// [/guide:outer]",
        "// What f does.",
        "static int f() {",
        "    return 1;",
        "}",
        "struct S {",
        "};",
        "int main() {",
        "    // Counts.",
        "    for (;;) {",
        "        if (x) {",
        "        }",
        "    }",
        "}",
    };
    struct Case {
        const char* reference;
        std::string expected;
    } cases[] = {
        {"x.cpp",
         "// a file\nint a;\nint b;\n// What f does.\nstatic int f() {\n    return 1;\n}\nstruct S {\n};\n"
         "int main() {\n    // Counts.\n    for (;;) {\n        if (x) {\n        }\n    }\n}\n"},
        {"x.cpp#outer", "int a;\nint b;\n"},
        {"x.cpp#inner", "int b;\n"},
        {"x.cpp#missing", "error: no region missing"},
        {"x.cpp, from \"static int f(\"", "// What f does.\nstatic int f() {\n    return 1;\n}\n"},
        {"x.cpp, from \"struct S\"", "struct S {\n};\n"},
        {"x.cpp, from \"    for (;;)\"", "    // Counts.\n    for (;;) {\n        if (x) {\n        }\n    }\n"},
        {"x.cpp, from \"int g(\"", "error: no line begins with \"int g(\""},
    };
    for (const Case& c : cases) EXPECT_EQ(excerptText(source, c.reference), c.expected) << c.reference;
}

}  // namespace
