// The buffered writer, directory listing and whole-file replace against their
// plain C and C++ peers, in one run: every round times each variant once, in
// an order that alternates from round to round, and the report gives per pair
// the median of the rounds' ratios (ours over the peer's) with the lowest and
// highest, and the median times. Pinned to the last CPU of `nproc`.
//
//   os_ratios [ROUNDS (default 11)] [DIRECTORY (default $TMPDIR or /tmp)] [GROUP...]
//
// GROUP is writer, listing or replace; all three when none is named.
// - writer: 1,000,000 lines of "%d %S\n" into a file, against fprintf on a
//   fully buffered FILE* (64 KiB, the writer's buffer too), fmt::format_to
//   into a memory buffer written with fwrite, and println per line (one write
//   each, standard output sent to the file).
// - listing: 100,000 entries, against opendir/readdir into a vector of
//   strings and a sort.
// - replace: a 4 KiB file replaced 200 times per round, against the same steps
//   in C (write a temporary, fsync, rename, fsync the directory), the two
//   alternating replace by replace.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orveklib/core.h"
#include "orveklib/os.h"

namespace {

const int LINES = 1000000;
const size_t BUFFER = 64 * 1024;
const int ENTRIES = 100000;
const int REPLACES = 200;

double seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "os_ratios: %s failed\n", what);
        exit(1);
    }
}

// The names the lines print, of 3 to 14 bytes.
std::vector<std::string> lineNames() {
    std::vector<std::string> names;
    for (int i = 0; i < 64; i++) names.push_back(std::string(3 + i % 12, (char)('a' + i % 26)));
    return names;
}

struct Variant {
    const char* name;
    std::function<void()> run;
    std::vector<double> times;
};

struct Pair {
    const char* mine;
    const char* peer;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Variant* find(std::vector<Variant>& variants, const char* name) {
    for (Variant& v : variants) {
        if (strcmp(v.name, name) == 0) return &v;
    }
    return nullptr;
}

void report(const char* group, std::vector<Variant>& variants, const std::vector<Pair>& pairs, int rounds);

// Runs every variant of the group once per round, alternating the order,
// and prints the ratios of each pair.
void runGroup(const char* group, std::vector<Variant>& variants, const std::vector<Pair>& pairs, int rounds) {
    for (Variant& v : variants) v.run();  // warm up: files exist, pages are cached
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < variants.size(); k++) {
            Variant& v = variants[r % 2 ? variants.size() - 1 - k : k];
            double start = seconds();
            v.run();
            v.times.push_back(seconds() - start);
        }
    }
    report(group, variants, pairs, rounds);
}

// Prints each variant's median time and the ratios of each pair.
void report(const char* group, std::vector<Variant>& variants, const std::vector<Pair>& pairs, int rounds) {
    printf("== %s (%d rounds)\n", group, rounds);
    for (Variant& v : variants) {
        std::vector<double> sorted = v.times;
        std::sort(sorted.begin(), sorted.end());
        printf("  %-28s median %9.3f ms  (%.3f-%.3f)\n", v.name, median(v.times) * 1e3, sorted.front() * 1e3,
               sorted.back() * 1e3);
    }
    for (const Pair& p : pairs) {
        Variant* mine = find(variants, p.mine);
        Variant* peer = find(variants, p.peer);
        std::vector<double> ratios;
        for (int r = 0; r < rounds; r++) ratios.push_back(mine->times[r] / peer->times[r]);
        std::sort(ratios.begin(), ratios.end());
        printf("  %-28s %6.2fx the time of %s  (rounds %.2f-%.2f)\n", p.mine, median(ratios), p.peer, ratios.front(),
               ratios.back());
    }
}

void writerGroup(Arena* arena, const std::string& dir, int rounds) {
    std::vector<std::string> names = lineNames();
    std::vector<string> views;
    for (const std::string& n : names) views.push_back(string{(char*)n.data(), n.size()});
    std::string file = dir + "/lines";
    string path = {(char*)file.data(), file.size()};
    std::vector<Variant> variants = {
        {"fprintf (64 KiB FILE*)",
         [&] {
             FILE* out = fopen(file.c_str(), "w");
             check(out && setvbuf(out, nullptr, _IOFBF, BUFFER) == 0, "fopen");
             for (int i = 0; i < LINES; i++) {
                 const std::string& n = names[i & 63];
                 fprintf(out, "%d %.*s\n", i, (int)n.size(), n.data());
             }
             check(fclose(out) == 0, "fclose");
         },
         {}},
        {"writerPrint",
         [&] {
             size_t mark = arena->head;
             Writer w = writerForFile(arena, path, BUFFER);
             for (int i = 0; i < LINES; i++) writerPrint(&w, "%d %S\n", i, views[i & 63]);
             check(writerClose(&w), "writerClose");
             arenaFreeFrom(arena, mark);
         },
         {}},
        {"fmt::format_to + fwrite",
         [&] {
             FILE* out = fopen(file.c_str(), "w");
             check(out && setvbuf(out, nullptr, _IOFBF, BUFFER) == 0, "fopen");
             fmt::memory_buffer buffer;
             for (int i = 0; i < LINES; i++) {
                 const std::string& n = names[i & 63];
                 fmt::format_to(std::back_inserter(buffer), "{} {}\n", i, std::string_view(n));
                 if (buffer.size() >= BUFFER) {
                     fwrite(buffer.data(), 1, buffer.size(), out);
                     buffer.clear();
                 }
             }
             fwrite(buffer.data(), 1, buffer.size(), out);
             check(fclose(out) == 0, "fclose");
         },
         {}},
        {"println per line",
         [&] {
             int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
             int saved = dup(1);
             check(fd >= 0 && saved >= 0 && dup2(fd, 1) == 1, "dup2");
             for (int i = 0; i < LINES; i++) println("%d %S", i, views[i & 63]);
             dup2(saved, 1);
             close(saved);
             close(fd);
         },
         {}},
    };
    runGroup("writer: 1,000,000 lines of \"%d %S\\n\" into a file", variants,
             {{"writerPrint", "fprintf (64 KiB FILE*)"},
              {"fmt::format_to + fwrite", "fprintf (64 KiB FILE*)"},
              {"println per line", "fprintf (64 KiB FILE*)"},
              {"writerPrint", "fmt::format_to + fwrite"}},
             rounds);
    unlink(file.c_str());
}

void listingGroup(Arena* arena, const std::string& dir, int rounds) {
    std::string listed = dir + "/listed";
    check(mkdir(listed.c_str(), 0700) == 0, "mkdir");
    unsigned seed = 12345;
    for (int i = 0; i < ENTRIES; i++) {
        seed = seed * 1103515245u + 12345u;
        char name[64];
        snprintf(name, sizeof name, "%s/entry-%08x-%d", listed.c_str(), seed, i);
        int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        check(fd >= 0, "creating an entry");
        close(fd);
    }
    string path = {(char*)listed.data(), listed.size()};
    size_t count = 0;
    std::vector<Variant> variants = {
        {"opendir/readdir + sort",
         [&] {
             std::vector<std::string> names;
             DIR* d = opendir(listed.c_str());
             check(d != nullptr, "opendir");
             while (struct dirent* e = readdir(d)) {
                 if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
             }
             closedir(d);
             std::sort(names.begin(), names.end());
             count += names.size();
         },
         {}},
        {"os_listDirectory",
         [&] {
             size_t mark = arena->head;
             OS_DirectoryListing listing = os_listDirectory(arena, path);
             check(listing.valid && listing.length == (size_t)ENTRIES, "os_listDirectory");
             count += listing.length;
             arenaFreeFrom(arena, mark);
         },
         {}},
    };
    runGroup("listing: 100,000 entries", variants, {{"os_listDirectory", "opendir/readdir + sort"}}, rounds);
    std::string remove = "rm -rf '" + listed + "'";
    check(system(remove.c_str()) == 0, "removing the listed directory");
}

// The C steps of a durable replace, for comparison.
void replaceInC(const std::string& dir, const std::string& name, const std::string& contents) {
    std::string temporary = dir + "/." + name + ".tmp";
    std::string target = dir + "/" + name;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    check(fd >= 0 && write(fd, contents.data(), contents.size()) == (ssize_t)contents.size(), "write");
    check(fsync(fd) == 0 && close(fd) == 0, "fsync");
    check(rename(temporary.c_str(), target.c_str()) == 0, "rename");
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dirFd >= 0 && fsync(dirFd) == 0 && close(dirFd) == 0, "fsync of the directory");
}

// Disk flushes vary from one moment to the next far more than the two
// variants differ, so within each round the replaces alternate one by one and
// each variant's time is the sum of its own.
void replaceGroup(const std::string& dir, int rounds) {
    std::string contents(4096, 'r');
    std::string target = dir + "/replaced";
    string path = {(char*)target.data(), target.size()};
    string bytes = {(char*)contents.data(), contents.size()};
    std::vector<Variant> variants = {
        {"C write+fsync+rename+fsync", [&] { replaceInC(dir, "replaced", contents); }, {}},
        {"os_writeFileReplace", [&] { check(os_writeFileReplace(path, bytes), "os_writeFileReplace"); }, {}},
    };
    for (Variant& v : variants) v.run();
    for (int r = 0; r < rounds; r++) {
        double spent[2] = {0, 0};
        for (int i = 0; i < REPLACES; i++) {
            for (int k = 0; k < 2; k++) {
                int which = (i + r) % 2 ? 1 - k : k;
                double start = seconds();
                variants[which].run();
                spent[which] += seconds() - start;
            }
        }
        for (int k = 0; k < 2; k++) variants[k].times.push_back(spent[k]);
    }
    report("replace: a 4 KiB file, 200 times, alternating one by one", variants,
           {{"os_writeFileReplace", "C write+fsync+rename+fsync"}}, rounds);
    unlink(target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    check(initialiseOrvekCore(), "initialiseOrvekCore");
    int rounds = argc > 1 ? atoi(argv[1]) : 11;
    if (rounds < 1) rounds = 11;
    const char* base = argc > 2 ? argv[2] : getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/os_ratios.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET((int)(cpus > 1 ? cpus - 1 : 0), &one);
    sched_setaffinity(0, sizeof one, &one);
    printf("os_ratios: %d rounds in %s, on CPU %ld of %ld\n", rounds, pattern.c_str(), cpus > 1 ? cpus - 1 : 0, cpus);
    Arena* arena = arenaAlloc((size_t)64 << 20);
    check(arena != nullptr, "arenaAlloc");
    auto wanted = [&](const char* group) {
        if (argc <= 3) return true;
        for (int i = 3; i < argc; i++) {
            if (strcmp(argv[i], group) == 0) return true;
        }
        return false;
    };
    if (wanted("writer")) writerGroup(arena, pattern, rounds);
    if (wanted("listing")) listingGroup(arena, pattern, rounds);
    if (wanted("replace")) replaceGroup(pattern, rounds);
    rmdir(pattern.c_str());
    return 0;
}
