// Threads: starting and joining, each thread's own scratch arenas (made at its
// start or first use, released at its end, empty when they cannot be made),
// and printing from many threads at once. Also run under the thread sanitizer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "orveklib/os.h"
#include "support.h"

namespace {

std::atomic<void*> seenContext;
std::atomic<int> entryRuns;

void* recordContext(void* ctx) {
    seenContext.store(ctx);
    entryRuns.fetch_add(1);
    return nullptr;
}

TEST(OsCreateThread, EntryReceivesTheContextUnchanged) {
    int local = 0;
    char bytes[8] = {};
    static char unseen;
    void* const contexts[] = {nullptr, &local, bytes + 3, (void*)&seenContext};
    for (void* ctx : contexts) {
        seenContext.store(&unseen);
        entryRuns.store(0);
        OS_Thread thread = os_createThread(recordContext, ctx);
        ASSERT_NE(thread.id, 0u);
        ASSERT_TRUE(os_joinThread(thread).valid);
        EXPECT_EQ(entryRuns.load(), 1);
        EXPECT_EQ(seenContext.load(), ctx);
    }
}

// Each worker sums into its own context, then waits (bounded) until the other
// has arrived too: both can only finish if they ran at the same time.
struct Worker {
    uint64 count;
    uint64 sum;
    pthread_t self;
    std::atomic<bool> arrived;
    bool metOther;
    Worker* other;
};

void* work(void* ctx) {
    Worker* worker = (Worker*)ctx;
    worker->self = pthread_self();
    for (uint64 i = 1; i <= worker->count; i++) worker->sum += i;
    worker->arrived.store(true);
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        if (worker->other->arrived.load()) break;
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 10);
    worker->metOther = worker->other->arrived.load();
    return nullptr;
}

TEST(OsCreateThread, TwoThreadsRunIndependently) {
    Worker a = {1000, 0, {}, {false}, false, nullptr};
    Worker b = {3000, 0, {}, {false}, false, nullptr};
    a.other = &b;
    b.other = &a;
    OS_Thread first = os_createThread(work, &a);
    OS_Thread second = os_createThread(work, &b);
    ASSERT_NE(first.id, 0u);
    ASSERT_NE(second.id, 0u);
    EXPECT_NE(first.id, second.id);
    ASSERT_TRUE(os_joinThread(first).valid);
    ASSERT_TRUE(os_joinThread(second).valid);

    EXPECT_EQ(a.sum, 1000u * 1001u / 2);
    EXPECT_EQ(b.sum, 3000u * 3001u / 2);
    EXPECT_TRUE(a.metOther);
    EXPECT_TRUE(b.metOther);
    // The id is the started thread's own identifier.
    EXPECT_TRUE(pthread_equal(a.self, (pthread_t)first.id));
    EXPECT_TRUE(pthread_equal(b.self, (pthread_t)second.id));
}

// A default stack larger than the address space makes every start fail.
TEST(OsCreateThread, ThreadThatCannotStartHasIdZero) {
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, (size_t)1 << 50), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

    entryRuns.store(0);
    OS_Thread thread = os_createThread(recordContext, nullptr);

    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (thread.id != 0) os_joinThread(thread);
    EXPECT_EQ(thread.id, 0u);
    EXPECT_EQ(entryRuns.load(), 0);
}

// Several threads start threads at once, more than are handed their start
// at the same time in the usual way: every entry gets its own context, and
// every join its own result.
TEST(OsCreateThread, ManyThreadsStartedAtOnceEachGetTheirOwnContext) {
    const int creators = 4, each = 100;
    static int contexts[creators][each];
    struct Creator {
        int index;
        int mismatches;
        int failures;
    } made[creators];
    OS_Thread creatorThreads[creators];
    for (int c = 0; c < creators; c++) {
        made[c] = {c, 0, 0};
        creatorThreads[c] = os_createThread(
            [](void* raw) -> void* {
                Creator* creator = (Creator*)raw;
                OS_Thread threads[each];
                for (int i = 0; i < each; i++) {
                    threads[i] = os_createThread([](void* ctx) -> void* { return ctx; }, &contexts[creator->index][i]);
                }
                for (int i = 0; i < each; i++) {
                    OS_ThreadJoinResult joined = os_joinThread(threads[i]);
                    if (!joined.valid) creator->failures++;
                    else if (joined.result != &contexts[creator->index][i]) creator->mismatches++;
                }
                return nullptr;
            },
            &made[c]);
        ASSERT_NE(creatorThreads[c].id, 0u);
    }
    for (int c = 0; c < creators; c++) {
        ASSERT_TRUE(os_joinThread(creatorThreads[c]).valid);
        EXPECT_EQ(made[c].failures, 0) << "creator " << c;
        EXPECT_EQ(made[c].mismatches, 0) << "creator " << c;
    }
}

// ---------------------------------------------------------------------------
// Joining

void* returnContext(void* ctx) {
    return ctx;
}

void* exitWithContext(void* ctx) {
    pthread_exit(ctx);
}

void* joinSelf(void*) {
    OS_ThreadJoinResult self = os_joinThread(OS_Thread{(uint64)pthread_self()});
    return self.valid ? (void*)&seenContext : nullptr;
}

TEST(OsJoinThread, ReturnsWhatTheEntryReturned) {
    static int target;
    struct Case {
        const char* name;
        OS_ThreadEntry* entry;
        void* ctx;
    };
    const Case cases[] = {
        {"null result", returnContext, nullptr},
        {"a pointer", returnContext, &target},
        {"an odd pointer value", returnContext, (void*)(uintptr_t)0x1235},
        {"ended by pthread_exit", exitWithContext, &target},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OS_Thread thread = os_createThread(c.entry, c.ctx);
        ASSERT_NE(thread.id, 0u);
        OS_ThreadJoinResult joined = os_joinThread(thread);
        EXPECT_TRUE(joined.valid);
        EXPECT_EQ(joined.result, c.ctx);
    }
}

TEST(OsJoinThread, RefusedJoinsAreInvalid) {
    OS_ThreadJoinResult none = os_joinThread(OS_Thread{0});
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.result, nullptr);

    // A thread joining itself is refused, not left waiting for ever. (The
    // thread sanitizer's join cannot take a self-join and aborts the process.)
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a self-join aborts under the thread sanitizer";
#endif
    OS_Thread thread = os_createThread(joinSelf, nullptr);
    ASSERT_NE(thread.id, 0u);
    OS_ThreadJoinResult joined = os_joinThread(thread);
    ASSERT_TRUE(joined.valid);
    EXPECT_EQ(joined.result, nullptr) << "joining itself was reported valid";
}

// ---------------------------------------------------------------------------
// Each thread's own scratch arenas

// What a thread saw of its scratch arenas.
struct ScratchView {
    Arena* arenas[2];
    size_t heads[2];  // when the thread first looked
    size_t capacities[2];
    Arena* lent[2];      // scratchStart with no conflict, then with the first
    bool keptOwnBytes;   // what it wrote into them read back intact
    bool headsRestored;  // scratchEnd put both back
};

void* viewScratch(void* ctx) {
    ScratchView* view = (ScratchView*)ctx;
    Scratch first = scratchStart(nullptr, 0);
    Scratch second = scratchStart(&first.arena, 1);
    for (int i = 0; i < 2; i++) {
        view->arenas[i] = scratchArenas[i];
        view->heads[i] = scratchArenas[i] ? scratchArenas[i]->head : 0;
        view->capacities[i] = scratchArenas[i] ? scratchArenas[i]->capacity : 0;
    }
    view->lent[0] = first.arena;
    view->lent[1] = second.arena;
    if (first.arena && second.arena) {
        string a = strPrintf(first.arena, "first %d", 1);
        string b = strPrintf(second.arena, "second %S", a);
        view->keptOwnBytes = str(a) == "first 1" && str(b) == "second first 1";
    }
    scratchEnd(second);
    scratchEnd(first);
    view->headsRestored =
        (!first.arena || first.arena->head == first.start) && (!second.arena || second.arena->head == second.start);
    return nullptr;
}

// Whether the page that holds `at` is mapped.
bool mapped(const void* at) {
    unsigned char vector[1];
    uintptr_t size = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t page = (uintptr_t)at & ~(size - 1);
    return mincore((void*)page, size, vector) == 0;
}

// A thread gets its pair at its first borrowing, whether os_createThread made
// it or not: the pair is the thread's own, starts empty, leaves the main
// thread's arenas as they were, and is unmapped once the thread has ended.
TEST(ThreadScratch, EachThreadHasItsOwnPairReleasedAtItsEnd) {
    struct Case {
        const char* name;
        void (*run)(ScratchView*);
    };
    const Case cases[] = {
        {"os_createThread",
         [](ScratchView* v) {
             OS_Thread t = os_createThread(viewScratch, v);
             ASSERT_NE(t.id, 0u);
             ASSERT_TRUE(os_joinThread(t).valid);
         }},
        {"a thread the library did not start", [](ScratchView* v) { std::thread(viewScratch, v).join(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The main thread holds some of both arenas meanwhile.
        Scratch held0 = scratchStart(nullptr, 0);
        Scratch held1 = scratchStart(&held0.arena, 1);
        string mine0 = strPrintf(held0.arena, "main's own %d", 0);
        string mine1 = strPrintf(held1.arena, "main's own %d", 1);
        size_t h0 = scratchArenas[0]->head, h1 = scratchArenas[1]->head;

        ScratchView view = {};
        c.run(&view);

        EXPECT_EQ(scratchArenas[0]->head, h0);
        EXPECT_EQ(scratchArenas[1]->head, h1);
        EXPECT_EQ(str(mine0), "main's own 0");
        EXPECT_EQ(str(mine1), "main's own 1");
        // Copies: the undefined-behaviour sanitizer of this compiler reports a
        // null load for gtest's reference to a __thread slot (the slot's
        // address is valid); comparing copies says the same without it.
        Arena* main0 = scratchArenas[0];
        Arena* main1 = scratchArenas[1];
        for (int i = 0; i < 2; i++) {
            ASSERT_NE(view.arenas[i], nullptr);
            EXPECT_NE(view.arenas[i], main0);
            EXPECT_NE(view.arenas[i], main1);
            EXPECT_EQ(view.heads[i], 0u);
            EXPECT_EQ(view.capacities[i], 64u << 20);
            EXPECT_EQ(view.lent[i], view.arenas[i]);
            EXPECT_FALSE(mapped(view.arenas[i])) << "arena " << i << " outlived its thread";
        }
        EXPECT_NE(view.arenas[0], view.arenas[1]);
        EXPECT_TRUE(view.keptOwnBytes);
        EXPECT_TRUE(view.headsRestored);
        scratchEnd(held1);
        scratchEnd(held0);
    }
}

TEST(ThreadScratch, SimultaneousThreadsHaveDistinctPairs) {
    const int count = 6;
    ScratchView views[count] = {};
    // All alive at once: each waits until every one has looked.
    struct Shared {
        ScratchView* views;
        std::atomic<int> looked;
    } shared{views, {0}};
    struct Slot {
        Shared* shared;
        int index;
    } slots[count];
    OS_Thread threads[count];
    for (int i = 0; i < count; i++) {
        slots[i] = {&shared, i};
        threads[i] = os_createThread(
            [](void* ctx) -> void* {
                Slot* slot = (Slot*)ctx;
                viewScratch(&slot->shared->views[slot->index]);
                slot->shared->looked.fetch_add(1);
                for (int spins = 0; spins < 100000 && slot->shared->looked.load() < count; spins++) sched_yield();
                return nullptr;
            },
            &slots[i]);
        ASSERT_NE(threads[i].id, 0u);
    }
    for (int i = 0; i < count; i++) ASSERT_TRUE(os_joinThread(threads[i]).valid);
    std::map<Arena*, int> seen;
    for (int i = 0; i < count; i++) {
        for (int a = 0; a < 2; a++) {
            ASSERT_NE(views[i].arenas[a], nullptr);
            seen[views[i].arenas[a]]++;
        }
        EXPECT_TRUE(views[i].keptOwnBytes);
    }
    EXPECT_EQ(seen.size(), (size_t)count * 2) << "two threads shared a scratch arena";
}

// In a child whose address space is capped just above what it uses, a new
// thread's 64 MiB arenas cannot be mapped: the thread still runs, borrows the
// empty Scratch, and formats and prints without one. The exit status says
// what went wrong (0: nothing).
int runWithoutRoomForScratch(int outFd) {
    dup2(outFd, 1);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 256 * 1024);
    pthread_setattr_default_np(&small);
    Arena* own = arenaAlloc(1 << 16);  // made before the cap: the thread's own memory
    if (!own) return 10;
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1) return 11;
    fclose(statm);
    rlim_t used = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE);
    rlimit cap = {used + (24u << 20), used + (24u << 20)};
    if (setrlimit(RLIMIT_AS, &cap) != 0) return 12;

    struct Seen {
        Arena* own;
        bool empty;
        bool formatted;
    };
    auto body = [](void* ctx) -> void* {
        Seen* seen = (Seen*)ctx;
        Scratch s = scratchStart(nullptr, 0);
        seen->empty = s.arena == nullptr && s.start == 0 && scratchArenas[0] == nullptr;
        seen->formatted = str(strPrintf(seen->own, "own %d", 7)) == "own 7";
        println("printed %d without scratch", 42);
        scratchEnd(s);
        return seen;
    };
    Seen started = {own, false, false};
    OS_Thread thread = os_createThread(body, &started);
    if (thread.id == 0) return 13;
    OS_ThreadJoinResult joined = os_joinThread(thread);
    if (!joined.valid || joined.result != &started) return 14;
    if (!started.empty) return 15;
    if (!started.formatted) return 16;

    Seen lazy = {own, false, false};
    pthread_t other;
    if (pthread_create(&other, nullptr, body, &lazy) != 0) return 17;
    pthread_join(other, nullptr);
    if (!lazy.empty) return 18;
    if (!lazy.formatted) return 19;
    return 0;
}

TEST(ThreadScratch, ThreadWithoutRoomForItsPairGetsTheEmptyScratch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the cap leaves";
#endif
#if defined(ORVEK_EMULATED)
    GTEST_SKIP() << "user-mode emulation accepts an address-space cap and ignores it (it would cap the emulator's "
                    "own mappings)";
#endif
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        _exit(runWithoutRoomForScratch(fds[1]));
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, (size_t)got);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "printed 42 without scratch\nprinted 42 without scratch\n");
}

// ---------------------------------------------------------------------------
// Printing from many threads

// One participant of the printing test: prints `lines` lines built in both of
// its scratch arenas, to standard output or (after setStderr on its own
// thread) standard error.
struct Printer {
    int id;
    int lines;
    bool toStderr;
    bool allFormatted;  // every string read back as built
    bool headsKept;     // its scratch heads were back where they began
};

// Long enough that a line split across writes would show.
const std::string PAYLOAD(300, '=');

// Line `i` of printer `id` as the C library formats it.
std::string expectedLine(int id, int i) {
    char text[64];
    snprintf(text, sizeof text, "[%d/%d] ", id, i);
    std::string line = text;
    line += PAYLOAD;
    snprintf(text, sizeof text, " %.3f", i / 8.0);
    line += text;
    return line;
}

void* printLines(void* ctx) {
    Printer* p = (Printer*)ctx;
    if (p->toStderr) setStderr();
    p->allFormatted = true;
    Scratch outer = scratchStart(nullptr, 0);
    size_t h0 = outer.arena->head;
    Scratch inner = scratchStart(&outer.arena, 1);
    size_t h1 = inner.arena->head;
    for (int i = 0; i < p->lines; i++) {
        Scratch first = scratchStart(nullptr, 0);
        Scratch second = scratchStart(&first.arena, 1);
        string number = strPrintf(first.arena, "%d/%d", p->id, i);
        string line = strPrintf(second.arena, "[%S] %S %.3f", number, view(PAYLOAD), i / 8.0);
        if (str(line) != expectedLine(p->id, i)) p->allFormatted = false;
        if (i % 2) println("%S", line);
        else print("%S|%d\n", line, p->id * 1000 + i);
        scratchEnd(second);
        scratchEnd(first);
    }
    scratchEnd(inner);
    scratchEnd(outer);
    p->headsKept = scratchArenas[0]->head == h0 && scratchArenas[1]->head == h1;
    setStdout();
    return nullptr;
}

// Eight threads and the main thread print at once, some of them to standard
// error: every line arrives whole and correct, exactly once, on the stream its
// own thread chose.
TEST(ThreadPrinting, EveryLineWholeOnItsThreadsStream) {
    const int threadCount = 8, lines = 400;
    Printer printers[threadCount + 1];
    for (int i = 0; i <= threadCount; i++) printers[i] = {i, lines, i % 3 == 1, false, false};
    Printer& mainPrinter = printers[threadCount];

    std::string err;
    std::string out = captureFd(1, [&] {
        err = captureFd(2, [&] {
            OS_Thread threads[threadCount];
            for (int i = 0; i < threadCount; i++) threads[i] = os_createThread(printLines, &printers[i]);
            printLines(&mainPrinter);
            for (int i = 0; i < threadCount; i++) {
                ASSERT_NE(threads[i].id, 0u);
                ASSERT_TRUE(os_joinThread(threads[i]).valid);
            }
        });
    });

    std::map<std::string, int> counts[2];  // stdout, stderr
    const std::string* texts[2] = {&out, &err};
    for (int stream = 0; stream < 2; stream++) {
        std::istringstream in(*texts[stream]);
        std::string line;
        while (std::getline(in, line)) counts[stream][line]++;
    }
    for (const Printer& p : printers) {
        SCOPED_TRACE(p.id);
        EXPECT_TRUE(p.allFormatted);
        EXPECT_TRUE(p.headsKept);
        int stream = p.toStderr ? 1 : 0;
        for (int i = 0; i < lines; i++) {
            std::string line = expectedLine(p.id, i);
            if (i % 2 == 0) {
                line += '|';
                line += std::to_string(p.id * 1000 + i);
            }
            ASSERT_EQ(counts[stream][line], 1) << line.substr(0, 20) << " missing, split or repeated";
            counts[stream].erase(line);
        }
    }
    // Nothing else arrived: no fragments, no line on the wrong stream.
    EXPECT_TRUE(counts[0].empty()) << counts[0].size() << " unexpected lines on stdout, e.g. "
                                   << (counts[0].empty() ? "" : counts[0].begin()->first.substr(0, 40));
    EXPECT_TRUE(counts[1].empty()) << counts[1].size() << " unexpected lines on stderr";
}

// A thread's print pointers start at standard output whatever the creating
// thread chose, and its own switch stays its own.
TEST(ThreadPrinting, PrintPointersBelongToTheirThread) {
    struct Seen {
        PrintFunction* printAtStart;
        PrintFunction* printAfterSwitch;
    } seen = {};
    PrintFunction* const stdoutPrint = print;
    std::string err;
    std::string out = captureFd(1, [&] {
        err = captureFd(2, [&] {
            setStderr();
            OS_Thread thread = os_createThread(
                [](void* ctx) -> void* {
                    Seen* s = (Seen*)ctx;
                    s->printAtStart = print;
                    println("thread %d", 1);
                    setStderr();
                    s->printAfterSwitch = print;
                    println("thread %d", 2);
                    return nullptr;
                },
                &seen);
            ASSERT_NE(thread.id, 0u);
            ASSERT_TRUE(os_joinThread(thread).valid);
            println("main %d", 1);
            setStdout();
            println("main %d", 2);
        });
    });
    EXPECT_EQ(seen.printAtStart, stdoutPrint);
    EXPECT_NE(seen.printAfterSwitch, stdoutPrint);
    EXPECT_EQ(print, stdoutPrint);
    EXPECT_EQ(out, "thread 1\nmain 2\n");
    EXPECT_EQ(err, "thread 2\nmain 1\n");
}

}  // namespace
