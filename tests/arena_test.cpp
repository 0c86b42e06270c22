// Arenas: bounds of every push, rewinds, the scratch pair and C-string copies.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "orveklib/core.h"
#include "support.h"

namespace {

// Relies on head never exceeding capacity: both are unsigned, so a head past the end would give a
// huge number instead of a negative one.
size_t freeRoom(const Arena* a) {
    return a->capacity - a->head;
}

// With n of 0 the loop never runs and the answer is true without reading p, so zero-byte cases can
// pass any pointer.
bool allBytesAre(const void* p, size_t n, unsigned char value) {
    const unsigned char* b = (const unsigned char*)p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != value) return false;
    return true;
}

// ---------------------------------------------------------------------------
// arenaAlloc / arenaFree

TEST(ArenaAlloc, RecordSitsAtTheStartOfItsOwnZeroedMapping) {
    TestArena t(4096);
    Arena* a = t.arena;
    ASSERT_NE(a, nullptr);
    // The first usable byte follows the record directly, which is why the size asked of the system
    // is the capacity plus sizeof(Arena).
    EXPECT_EQ(a->memory, (byte*)a + sizeof(Arena));
    EXPECT_EQ(a->capacity, 4096u);
    EXPECT_EQ(a->head, 0u);
    EXPECT_TRUE(allBytesAre(a->memory, a->capacity, 0));
}

TEST(ArenaAlloc, ZeroCapacityArenaGivesOnlyEmptyPushes) {
    TestArena t(0);
    ASSERT_NE(t.arena, nullptr);
    // An empty push succeeds even with no room at all and returns the current top. Null is kept
    // for refusals, so callers can tell the two apart.
    EXPECT_EQ(pushSize(t.arena, 0), t.arena->memory);
    EXPECT_EQ(pushSize(t.arena, 1), nullptr);
    EXPECT_EQ(t.arena->head, 0u);
}

TEST(ArenaAlloc, ImpossibleSizesGiveNull) {
    // Adding the record's size wraps for the first and third entries; the third wraps to exactly
    // 0. The second is the largest size whose sum still fits in size_t, and 1 << 62 wraps nothing
    // but is more than can be mapped.
    const size_t sizes[] = {SIZE_MAX, SIZE_MAX - sizeof(Arena), SIZE_MAX - sizeof(Arena) + 1, (size_t)1 << 62};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(arenaAlloc(size), nullptr);
    }
}

// ---------------------------------------------------------------------------
// pushSize / pushSizeFill: the bounds check and the bump

struct PushCase {
    const char* name;
    size_t capacity;
    size_t head;  // where the arena stands before the push
    size_t bytes;
    // False means the push must return null and leave both the head and the free bytes as they
    // were.
    bool fits;
};

// The last two rows defeat a check written as head + bytes <= capacity: 8 + SIZE_MAX wraps to 7,
// and 8 + (SIZE_MAX - 7) wraps to 0, both below 16. Comparing bytes with the free room, 16 - 8 =
// 8, refuses them.
const PushCase PUSH_CASES[] = {
    {"exactly the free room", 16, 10, 6, true},
    {"one byte more than the free room", 16, 10, 7, false},
    {"whole empty arena", 16, 0, 16, true},
    {"zero bytes on a full arena", 16, 16, 0, true},
    {"one byte on a full arena", 16, 16, 1, false},
    {"zero bytes on an empty arena", 16, 0, 0, true},
    {"a size that would wrap the head", 16, 8, SIZE_MAX, false},
    {"a size that would wrap by one", 16, 8, SIZE_MAX - 7, false},
};

TEST(PushSize, BoundsTable) {
    for (const PushCase& c : PUSH_CASES) {
        // Each row runs against a fresh arena for both functions, so they are held to the same
        // bounds and the refused case can expect untouched zero bytes.
        for (int fill = 0; fill < 2; fill++) {
            SCOPED_TRACE(std::string(c.name) + (fill ? " (pushSizeFill)" : " (pushSize)"));
            TestArena t(c.capacity);
            Arena* a = t.arena;
            ASSERT_NE(pushSize(a, c.head), nullptr);
            // On a full arena this points one past the last byte. It is only compared, and the
            // zero-byte push there must return exactly this address.
            void* top = a->memory + a->head;
            void* p = fill ? pushSizeFill(a, c.bytes, (byte)0xA5) : pushSize(a, c.bytes);
            if (c.fits) {
                EXPECT_EQ(p, top);
                EXPECT_EQ(a->head, c.head + c.bytes);
                if (fill) {
                    EXPECT_TRUE(allBytesAre(p, c.bytes, 0xA5));
                }
            } else {
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(a->head, c.head);
                // A refused fill writes nothing.
                EXPECT_TRUE(allBytesAre(a->memory + c.head, c.capacity - c.head, 0));
            }
        }
    }
}

// Sizes 3, 5 and 1 start at offsets 0, 3 and 8 and leave the head at 9. Callers that need an
// aligned address have to use pushAligned or pushArray.
TEST(PushSize, ConsecutivePushesAreAdjacentWithoutAlignment) {
    TestArena t(64);
    byte* three = (byte*)pushSize(t.arena, 3);
    byte* five = (byte*)pushSize(t.arena, 5);
    byte* one = (byte*)pushSize(t.arena, 1);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(five - three, 3);
    EXPECT_EQ(one - five, 5);
    EXPECT_EQ(t.arena->head, 9u);
}

TEST(PushSizeFill, FillsOnlyTheNewRange) {
    TestArena t(32);
    pushSizeFill(t.arena, 4, 'a');
    byte* b = (byte*)pushSizeFill(t.arena, 3, 'b');
    ASSERT_NE(b, nullptr);
    // The eighth byte was never pushed and must still be the mapping's zero. The explicit length
    // of 8 keeps that NUL in both strings.
    EXPECT_EQ(std::string(t.arena->memory, 8), std::string("aaaabbb\0", 8));
}

// ---------------------------------------------------------------------------
// pushAligned / pushArray

uintptr_t alignUp(uintptr_t x, size_t alignment) {
    // Works only for powers of two, where alignment - 1 is a mask of the low bits. For x = 0x1003
    // and alignment 8: 0x1003 + 7 = 0x100A, and clearing the low three bits gives 0x1008.
    return (x + alignment - 1) & ~(uintptr_t)(alignment - 1);
}

struct AlignedCase {
    const char* name;
    size_t head;
    size_t alignment;
    size_t extra;  // requested bytes = the room left after aligning + extra
    bool fits;
};

const AlignedCase ALIGNED_CASES[] = {
    {"odd head, align 8, exact fit", 3, 8, 0, true},
    {"odd head, align 8, one too many", 3, 8, 1, false},
    {"odd head, align 16, exact fit", 5, 16, 0, true},
    {"odd head, align 16, one too many", 5, 16, 1, false},
    {"align 1, exact fit", 7, 1, 0, true},
    {"align 1, one too many", 7, 1, 1, false},
};

TEST(PushAligned, BoundsTable) {
    for (const AlignedCase& c : ALIGNED_CASES) {
        SCOPED_TRACE(c.name);
        TestArena t(256);
        Arena* a = t.arena;
        pushSize(a, c.head);
        // The expected place comes from the real address, not from the offset in the arena: memory
        // starts after the record, so an aligned offset need not be an aligned address.
        uintptr_t aligned = alignUp((uintptr_t)(a->memory + a->head), c.alignment);
        uintptr_t end = (uintptr_t)(a->memory + a->capacity);
        ASSERT_LE(aligned, end);
        // If memory itself is 8-byte aligned, head 3 with alignment 8 starts at offset 8 and
        // leaves 248 bytes. Asking for 248 ends exactly at the capacity; 249 is refused.
        size_t bytes = (size_t)(end - aligned) + c.extra;
        void* p = pushAligned(a, bytes, c.alignment);
        if (c.fits) {
            EXPECT_EQ((uintptr_t)p, aligned);
            EXPECT_EQ(a->head, a->capacity);
        } else {
            EXPECT_EQ(p, nullptr);
            // A refusal must not keep the padding either: the head goes back to where it stood
            // before aligning, not to the aligned offset.
            EXPECT_EQ(a->head, c.head);
        }
    }
}

TEST(PushAligned, PaddingLargerThanTheFreeRoomIsRefused) {
    TestArena t(256);
    Arena* a = t.arena;
    // Stand one byte past a 64-byte boundary near the end: the padding (63)
    // is more than what is left.
    uintptr_t end = (uintptr_t)(a->memory + a->capacity);
    // The last 64-byte boundary strictly below end, plus one. With end at 0x1118 the boundary is
    // 0x1100 and target is 0x1101, leaving 23 bytes where 63 of padding are needed.
    uintptr_t target = ((end - 1) & ~(uintptr_t)63) + 1;
    // Fails if end itself lies on a 64-byte boundary: the room would then be exactly 63, the
    // padding would fit, and the refusal below would not be tested.
    ASSERT_LT(end - target, (uintptr_t)63);
    pushSize(a, (size_t)(target - (uintptr_t)a->memory));
    size_t head = a->head;
    // Zero bytes are requested, so only the padding can cause the refusal. Subtracting the padding
    // from the free room without checking first would wrap to a huge number and let this through.
    EXPECT_EQ(pushAligned(a, 0, 64), nullptr);
    EXPECT_EQ(a->head, head);
    EXPECT_NE(pushAligned(a, 0, 1), nullptr);  // no padding needed: fine
}

TEST(PushArray, AlignsRecordsAndRefusesOverflowingCounts) {
    TestArena t(256);
    Arena* a = t.arena;
    // One byte first, so that the array cannot simply start at the arena's own first address.
    pushSize(a, 1);
    uint64* values = ORVEK_PUSH_ARRAY(a, uint64, 3);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ((uintptr_t)values % alignof(uint64), 0u);
    // The padding goes in front of the array only; the head ends right after the third element.
    EXPECT_EQ((byte*)values + 3 * sizeof(uint64), a->memory + a->head);

    size_t head = a->head;
    EXPECT_EQ(ORVEK_PUSH_ARRAY(a, uint64, SIZE_MAX / 4), nullptr);
    // For a 16-byte record this count is 2^60, and 2^60 * 16 wraps to 0. Without an overflow check
    // on the product, the push would succeed as an empty one and return a pointer to no memory.
    EXPECT_EQ(ORVEK_PUSH_ARRAY(a, string, SIZE_MAX / 16 + 1), nullptr);
    EXPECT_EQ(a->head, head);
}

TEST(PushArrayZero, ClearsReusedMemory) {
    TestArena t(128);
    Arena* a = t.arena;
    // Dirties the same 64 bytes that the 16 ints will take. On a fresh arena the test would pass
    // even without clearing, as the mapping starts zeroed.
    pushSizeFill(a, 64, (byte)0xFF);
    arenaFreeFrom(a, 0);
    int* ints = ORVEK_PUSH_ARRAY_ZERO(a, int, 16);
    ASSERT_NE(ints, nullptr);
    EXPECT_TRUE(allBytesAre(ints, 16 * sizeof(int), 0));
    // 4000 bytes do not fit in the 64 left. The refusal has to come before the clearing, which
    // would otherwise write through null.
    EXPECT_EQ(ORVEK_PUSH_ARRAY_ZERO(a, int, 1000), nullptr);
}

// ---------------------------------------------------------------------------
// arenaPopTo / arenaFreeFrom

TEST(ArenaRewind, PopToAndFreeFromMoveTheHeadAndKeepOldBytes) {
    TestArena t(64);
    Arena* a = t.arena;
    pushSizeFill(a, 4, 'a');
    byte* b = (byte*)pushSizeFill(a, 4, 'b');
    pushSizeFill(a, 4, 'c');

    arenaPopTo(a, b);
    EXPECT_EQ(a->head, 4u);
    byte* again = (byte*)pushSize(a, 4);
    EXPECT_EQ(again, b);
    EXPECT_EQ(std::string(again, 4), "bbbb");  // reused memory is not cleared

    arenaPopTo(a, a->memory + a->head);  // the top itself: no change
    EXPECT_EQ(a->head, 8u);
    // Takes an offset from the start of memory, where arenaPopTo takes a pointer. Offset 2 lies
    // inside the first block, so a rewind need not stop at the start of an allocation.
    arenaFreeFrom(a, 2);
    EXPECT_EQ(a->head, 2u);
    // A zero-byte push reads the current top without moving it.
    EXPECT_EQ((byte*)pushSize(a, 0), a->memory + 2);
    arenaFreeFrom(a, 0);
    EXPECT_EQ(a->head, 0u);
}

// In the sanitizer build, bytes an arena took back by a rewind are poisoned
// until a push hands them out again: a view used after its memory was given
// back is reported.
#ifdef ORVEK_ARENA_POISONING
TEST(ArenaPoisoning, RewindsPoisonWhatTheyGiveBackAndPushesHandItOutAgain) {
    struct Case {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer and
        // the three ways of rewinding share one test body.
        void (*rewind)(Arena* a, size_t to);
    };
    const Case cases[] = {
        {"arenaPopTo", [](Arena* a, size_t to) { arenaPopTo(a, a->memory + to); }},
        {"arenaFreeFrom", [](Arena* a, size_t to) { arenaFreeFrom(a, to); }},
        {"scratchEnd",
         [](Arena* a, size_t to) {
             // A Scratch built by hand from an arena and an offset: scratchEnd rewinds that arena
             // to that offset, whether or not it is one of the scratch pair.
             scratchEnd(Scratch{a, to});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestArena t(256);
        Arena* a = t.arena;
        // 19 is deliberately not a multiple of 8, the granule in which AddressSanitizer tracks
        // memory, so the rewind point falls inside a granule.
        pushSize(a, 19);
        byte* given = (byte*)pushSize(a, 45);
        c.rewind(a, 19);
        EXPECT_EQ(__asan_region_is_poisoned(a->memory, 16), nullptr);  // the kept bytes' whole granules
        // Offset 24, the first whole granule above the 19 kept bytes. Offsets 19 to 23 share a
        // granule with kept bytes and are left unchecked; given + 44 is offset 63, the last byte
        // given back.
        EXPECT_NE(__asan_address_is_poisoned(given + 5), 0);
        EXPECT_NE(__asan_address_is_poisoned(given + 44), 0);
        byte* again = (byte*)pushSize(a, 45);
        ASSERT_EQ(again, given);
        EXPECT_EQ(__asan_region_is_poisoned(again, 45), nullptr);
        // Moving the head up again makes the bytes below it usable.
        c.rewind(a, 0);
        // Here arenaFreeFrom raises the head from 0 to 64 without a push, so it has to unpoison as
        // well as poison.
        arenaFreeFrom(a, 64);
        EXPECT_EQ(__asan_region_is_poisoned(a->memory, 64), nullptr);
    }
}

// The text lives in the scratch arena, so reading it after scratchEnd touches poisoned bytes. The
// volatile read keeps the compiler from dropping the access, and the death test runs it in a child
// process, so the abort does not end the test run.
TEST(ArenaPoisoningDeathTest, ViewUsedAfterScratchEndIsReported) {
    EXPECT_DEATH(
        {
            Scratch s = scratchStart(nullptr, 0);
            string text = strPrintf(s.arena, "kept only while lent %d", 42);
            scratchEnd(s);
            volatile char c = text.str[3];
            (void)c;
        },
        "use-after-poison");
}

// A freed arena leaves nothing poisoned behind for a later mapping at the
// same addresses.
TEST(ArenaPoisoning, FreeLeavesNoPoisonBehind) {
    Arena* a = arenaAlloc(1 << 16);
    ASSERT_NE(a, nullptr);
    // Kept aside because the record holding this pointer is unmapped together with the arena. The
    // last check only asks about the sanitizer's shadow state and does not read the freed memory.
    byte* memory = a->memory;
    pushSize(a, 1 << 15);
    arenaFreeFrom(a, 0);
    arenaFree(a);
    EXPECT_EQ(__asan_region_is_poisoned(memory, 1 << 15), nullptr);
}
#endif

// ---------------------------------------------------------------------------
// Seeded stress: random sizes and fills, random rewinds, every live pattern
// re-checked at the end.

TEST(ArenaStress, RandomPushesAndRewindsKeepEveryLiveAllocationIntact) {
    const size_t capacity = 1 << 20;
    TestArena t(capacity);
    Arena* a = t.arena;
    // The fixed seed makes each run draw the same sequence, so a failure can be repeated.
    std::mt19937 rng(301);
    struct Block {
        byte* p;
        size_t size;
        unsigned char fill;
    };
    std::vector<Block> live;
    // The test's own model of the head: the sum of the live sizes. It matches exactly because
    // these pushes add no padding.
    size_t used = 0;
    for (int i = 0; i < 4000; i++) {
        if (!live.empty() && rng() % 25 == 0) {
            // Index of the first block to drop; that one and all later ones go, as a rewind cannot
            // free from the middle. With sizes 10, 20, 30 and keep 1, the head returns to 10 and
            // used falls from 60 to 10.
            size_t keep = rng() % live.size();
            arenaPopTo(a, live[keep].p);
            for (size_t k = keep; k < live.size(); k++) used -= live[k].size;
            live.resize(keep);
            ASSERT_EQ(a->head, used);
            continue;
        }
        // Mostly small, sometimes large (up to a quarter of the arena).
        size_t size = rng() % 8 == 0 ? rng() % (capacity / 4) : rng() % 64;
        unsigned char fill = (unsigned char)(i % 256);
        bool filled = rng() % 2;
        byte* p = filled ? (byte*)pushSizeFill(a, size, (byte)fill) : (byte*)pushSize(a, size);
        // Written as a subtraction, which cannot wrap because used never exceeds capacity. A
        // refused push is not recorded, so the model stays in step with the arena.
        if (size > capacity - used) {
            ASSERT_EQ(p, nullptr);
            ASSERT_EQ(a->head, used);
            continue;
        }
        ASSERT_EQ(p, a->memory + used);
        if (filled) {
            ASSERT_TRUE(allBytesAre(p, size, fill));
        } else {
            // A plain push may hand out bytes left by rewound blocks, so the pattern is written
            // here for the final check to find.
            memset(p, fill, size);
        }
        live.push_back({p, size, fill});
        used += size;
        ASSERT_EQ(a->head, used);
    }
    // An overlap between blocks would show up here as a foreign fill value. Blocks pushed close
    // together carry different values, since the fill follows the loop counter and repeats only
    // every 256 rounds.
    for (const Block& b : live) {
        SCOPED_TRACE((int)b.fill);
        ASSERT_TRUE(allBytesAre(b.p, b.size, b.fill));
    }
}

// ---------------------------------------------------------------------------
// scratchStart / scratchEnd

class ScratchTest : public ::testing::Test {
protected:
    size_t saved[2];
    void SetUp() override {
        ASSERT_NE(scratchArenas[0], nullptr);
        ASSERT_NE(scratchArenas[1], nullptr);
        for (int i = 0; i < 2; i++) saved[i] = scratchArenas[i]->head;
        // Non-zero heads, so that a start of 0 cannot pass by accident.
        pushSize(scratchArenas[0], 11);
        // The two amounts differ, so mixing up the arenas' heads would also be noticed.
        pushSize(scratchArenas[1], 23);
    }
    void TearDown() override {
        // Rewinding to the saved heads also drops whatever the test left behind; the scratch
        // arenas outlive each test, so leftovers would otherwise pile up.
        for (int i = 0; i < 2; i++) arenaFreeFrom(scratchArenas[i], saved[i]);
    }
};

TEST_F(ScratchTest, ChoosesTheFirstArenaNotInTheConflicts) {
    TestArena other(16);
    struct Case {
        const char* name;
        std::vector<Arena*> conflicts;
        int expected;  // index into scratchArenas, -1 for the empty Scratch
    };
    const Case cases[] = {
        {"no conflicts", {}, 0},
        {"arena 0", {scratchArenas[0]}, 1},
        {"arena 1", {scratchArenas[1]}, 0},
        {"an unrelated arena", {other.arena}, 0},
        {"both", {scratchArenas[0], scratchArenas[1]}, -1},
        {"both, reversed", {scratchArenas[1], scratchArenas[0]}, -1},
        {"arena 0 among others", {other.arena, nullptr, scratchArenas[0]}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty conflict list is passed as null with a count of 0, the same form other callers
        // here use. The cast drops the const that data() has on a const vector.
        Arena** list = c.conflicts.empty() ? nullptr : (Arena**)c.conflicts.data();
        Scratch s = scratchStart(list, c.conflicts.size());
        // With both arenas in conflict there is nothing to lend. The result is an empty Scratch
        // that callers have to test for before pushing, and it is not passed to scratchEnd here.
        if (c.expected < 0) {
            EXPECT_EQ(s.arena, nullptr);
            EXPECT_EQ(s.start, 0u);
        } else {
            EXPECT_EQ(s.arena, scratchArenas[c.expected]);
            EXPECT_EQ(s.start, scratchArenas[c.expected]->head);
            scratchEnd(s);
        }
    }
}

TEST_F(ScratchTest, EndRewindsToTheHeadAtTheStart) {
    size_t before = scratchArenas[0]->head;
    Scratch s = scratchStart(nullptr, 0);
    pushSize(s.arena, 1000);
    scratchEnd(s);
    EXPECT_EQ(scratchArenas[0]->head, before);
}

TEST_F(ScratchTest, NestedBorrowingsRestoreEachArenaToItsOwnHead) {
    size_t h0 = scratchArenas[0]->head;
    size_t h1 = scratchArenas[1]->head;

    Scratch outer = scratchStart(nullptr, 0);
    pushSize(outer.arena, 10);
    // Naming the outer arena as a conflict forces the other one, so memory built in one survives
    // the rewind of the other.
    Scratch other = scratchStart(&outer.arena, 1);
    ASSERT_EQ(other.arena, scratchArenas[1]);
    pushSize(other.arena, 20);
    // No conflicts named, so this borrows arena 0 a second time, on top of the outer borrowing. If
    // h0 is 11, outer starts at 11, inner at 21, and the head reaches 26.
    Scratch inner = scratchStart(nullptr, 0);
    ASSERT_EQ(inner.arena, scratchArenas[0]);
    EXPECT_EQ(inner.start, h0 + 10);
    pushSize(inner.arena, 5);

    // Borrowings of the same arena must end in reverse order. Ending outer first would rewind to
    // h0 while inner's bytes are still in use.
    scratchEnd(inner);
    EXPECT_EQ(scratchArenas[0]->head, h0 + 10);
    EXPECT_EQ(scratchArenas[1]->head, h1 + 20);
    scratchEnd(other);
    EXPECT_EQ(scratchArenas[1]->head, h1);
    EXPECT_EQ(scratchArenas[0]->head, h0 + 10);
    scratchEnd(outer);
    EXPECT_EQ(scratchArenas[0]->head, h0);
}

TEST(ScratchArenas, AreTwoDistinct64MiBArenas) {
    ASSERT_NE(scratchArenas[0], nullptr);
    ASSERT_NE(scratchArenas[1], nullptr);
    EXPECT_NE(scratchArenas[0], scratchArenas[1]);
    EXPECT_EQ(scratchArenas[0]->capacity, 64u << 20);
    EXPECT_EQ(scratchArenas[1]->capacity, 64u << 20);
}

// ---------------------------------------------------------------------------
// C-string copies

TEST(CString, CopiesExactlyTheStringsBytesAndATerminator) {
    static char text[] = "abcdef";
    struct Case {
        const char* name;
        string input;
        std::string expected;
    };
    const Case cases[] = {
        {"a slice followed by other text", {text, 3}, "abc"},
        {"the null string", {nullptr, 0}, ""},
        {"an empty slice", {text + 2, 0}, ""},
        {"bytes with a NUL inside", {(char*)"a\0b", 3}, std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        for (int fromList = 0; fromList < 2; fromList++) {
            SCOPED_TRACE(std::string(c.name) + (fromList ? " (cstringFromCharList)" : " (cstring)"));
            TestArena t(64);
            // Puts the top at offset 1, so the check against top also shows that copies are placed
            // without alignment.
            pushSize(t.arena, 1);
            byte* top = t.arena->memory + t.arena->head;
            // The third value, 99, is larger than the text on purpose: the number of bytes copied
            // must come from the length.
            const char* copy = fromList ? cstringFromCharList(t.arena, CharList{c.input.str, c.input.length, 99})
                                        : cstring(t.arena, c.input);
            ASSERT_EQ(copy, top);
            // Built with an explicit length, because a plain C-string comparison would stop at the
            // NUL inside the last case and miss the byte after it.
            EXPECT_EQ(std::string(copy, c.expected.size()), c.expected);
            EXPECT_EQ(copy[c.expected.size()], '\0');
            // The one byte pushed first, the text and its terminator: for "abc" the head ends at 1
            // + 3 + 1 = 5.
            EXPECT_EQ(t.arena->head, 1 + c.expected.size() + 1);
        }
    }
}

TEST(CString, SourceOverlappingTheCopyIsMoved) {
    TestArena t(64);
    Arena* a = t.arena;
    // Bytes lying just above the top, not yet pushed: the copy lands over them.
    memcpy(a->memory, "xxhello", 7);
    // The source is offsets 2 to 6 and the copy takes 0 to 5, so the copy must tolerate overlap,
    // as memmove does. The terminator lands on offset 5, which still holds the second "l" of the
    // source, so it may be written only after the bytes have moved.
    const char* copy = cstring(a, string{a->memory + 2, 5});
    ASSERT_EQ(copy, a->memory);
    EXPECT_STREQ(copy, "hello");
}

TEST(CString, CopiesThatDoNotFitGiveNullAndLeaveTheArena) {
    // A 4-byte arena holds a copy of 3 bytes (plus NUL) but not of 4.
    static char text[] = "abcd";
    for (int fromList = 0; fromList < 2; fromList++) {
        SCOPED_TRACE(fromList ? "cstringFromCharList" : "cstring");
        TestArena t(4);
        auto copy = [&](size_t n) {
            return fromList ? cstringFromCharList(t.arena, CharList{text, n, n}) : cstring(t.arena, string{text, n});
        };
        // Needs 5 bytes with the terminator. It runs first, while the arena is still all zero, so
        // the check below would catch even a partly written copy.
        EXPECT_EQ(copy(4), nullptr);
        EXPECT_EQ(t.arena->head, 0u);
        EXPECT_TRUE(allBytesAre(t.arena->memory, 4, 0));
        EXPECT_STREQ(copy(3), "abc");
        EXPECT_EQ(t.arena->head, 4u);
        EXPECT_EQ(copy(0), nullptr);  // even the terminator needs a byte
        EXPECT_EQ(t.arena->head, 4u);
    }
}

TEST(CalcStringLen, CountsBytesBeforeTheFirstNul) {
    struct Case {
        const char* input;
        size_t expected;
    };
    // Null counts as length 0, just like the empty string, and bytes after an embedded NUL are not
    // counted.
    const Case cases[] = {{nullptr, 0}, {"", 0}, {"abc", 3}, {"ab\0cd", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input ? c.input : "(null)");
        EXPECT_EQ(calcStringLen(c.input), c.expected);
    }
}

TEST(StrFromCString, CopiesWithoutTheTerminator) {
    struct Case {
        const char* input;
        std::string expected;
    };
    const Case cases[] = {{"hello", "hello"}, {"", ""}, {nullptr, ""}, {"ab\0cd", "ab"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input ? c.input : "(null)");
        TestArena t(16);
        string s = strFromCString(t.arena, c.input);
        EXPECT_EQ(str(s), c.expected);
        EXPECT_EQ(s.length, c.expected.size());
        // Unlike cstring, no terminator is pushed: "hello" takes 5 bytes, and the result is valid
        // only together with its length.
        EXPECT_EQ(t.arena->head, c.expected.size());
        // For empty input the pointer is left open; callers should go by the length alone.
        if (s.length) {
            EXPECT_EQ(s.str, t.arena->memory);
        }
    }
}

TEST(StrFromCString, CopyThatDoesNotFitGivesTheNullStringAndLeavesTheArena) {
    TestArena t(4);
    pushSize(t.arena, 1);
    string s = strFromCString(t.arena, "abcd");
    EXPECT_EQ(s.str, nullptr);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(t.arena->head, 1u);
    // The single byte pushed above was never written, so the whole arena still reads as zero
    // unless the refused copy left something.
    EXPECT_TRUE(allBytesAre(t.arena->memory, 4, 0));
    // Three bytes fit in the three left only because no terminator is stored; cstring would need
    // four here and give null.
    EXPECT_EQ(str(strFromCString(t.arena, "abc")), "abc");  // exactly the free room
    EXPECT_EQ(freeRoom(t.arena), 0u);
}

}  // namespace
