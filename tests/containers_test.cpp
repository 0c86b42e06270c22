// Containers on arenas: the growable array, the hash map and the string
// builder, with differential runs against std::vector and std::unordered_map.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "orveklib/core.h"
#include "support.h"

namespace {

// The length decides how much is copied, so NUL bytes inside the string survive into the
// std::string. A null `str` is replaced by "", because std::string must not be built from a null
// pointer.
std::string text(string s) {
    return std::string(s.str ? s.str : "", s.length);
}

// The result borrows the bytes of `s`: it holds only while `s` is alive and unchanged, so a view
// of a temporary must not outlast the expression it is made in.
string view(const std::string& s) {
    return string{(char*)s.data(), s.size()};
}

// ---------------------------------------------------------------------------
// Growable array

TEST(GrowArray, PlacesElementsThatNeverMove) {
    struct Case {
        size_t firstCapacity;
        size_t pushes;
    };
    // The pairs sit on and just past a full first segment. With the default first capacity (0
    // here), 16 pushes fill it and the 17th needs another; 1000 and 1001 do the same for a
    // capacity the caller chose, and 17 is one that is no power of two.
    const Case cases[] = {{0, 0},   {0, 1},       {0, 16},      {0, 17},    {1, 1000},
                          {17, 33}, {1000, 1000}, {1000, 1001}, {0, 100000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.firstCapacity << ", pushes " << c.pushes);
        TestArena arena(64 << 20);
        GrowArrayOf<uint64> array;
        ASSERT_TRUE(growArrayInit(&array, arena.arena, c.firstCapacity));
        // The address each push returned, kept to be compared once the array has reached its full
        // size: an element that moved during growth would then show a different address.
        std::vector<uint64*> placed;
        for (size_t i = 0; i < c.pushes; i++) {
            // The values start at 1 and differ from one another (1, 8, 15, ...), so neither memory
            // left at zero nor a neighbouring element can pass for the right one.
            uint64* at = growArrayPush(&array, (uint64)i * 7 + 1);
            ASSERT_NE(at, nullptr);
            placed.push_back(at);
        }
        ASSERT_EQ(growArrayLength(&array), c.pushes);
        for (size_t i = 0; i < c.pushes; i++) {
            ASSERT_EQ(growArrayAt(&array, i), placed[i]) << i;
            ASSERT_EQ(*placed[i], (uint64)i * 7 + 1) << i;
        }
        EXPECT_EQ(growArrayAt(&array, c.pushes), nullptr);

        // The runs visit every element once, in order.
        size_t seen = 0;
        GrowArrayRunOf<uint64> run;
        // A run with a count of 0 marks the end, so an empty array stops before the first pass.
        for (uint32 r = 0; (run = growArrayRunAt(&array, r)).count; r++) {
            for (size_t k = 0; k < run.count; k++) ASSERT_EQ(&run.data[k], placed[seen + k]);
            seen += run.count;
        }
        EXPECT_EQ(seen, c.pushes);

        // The copy is one contiguous block, unlike the array's segments. With 0 pushes it must
        // still be non-null, since null would mean that the copy failed.
        uint64* copy = growArrayCopy(&array, arena.arena);
        ASSERT_NE(copy, nullptr);
        for (size_t i = 0; i < c.pushes; i++) ASSERT_EQ(copy[i], (uint64)i * 7 + 1);
    }
}

// The array and a std::vector take the same operations. Five draws in eight push, so the length
// grows by about one element every four steps and ends near 250,000, with many short retreats on
// the way.
TEST(GrowArray, MatchesVectorUnderRandomPushesAndPops) {
    TestArena arena(64 << 20);
    GrowArrayOf<uint32> array;
    ASSERT_TRUE(growArrayInit(&array, arena.arena));
    std::vector<uint32> model;
    std::mt19937_64 random(21);
    for (int step = 0; step < 1000000; step++) {
        // Pushes outweigh pops, so segment boundaries are crossed both ways.
        if (random() % 8 < 5 || model.empty()) {
            uint32 value = (uint32)random();
            ASSERT_NE(growArrayPush(&array, value), nullptr);
            model.push_back(value);
        } else {
            uint32 popped = 0;
            // The branch above pushes whenever the model is empty, so a pop here must succeed; a
            // false result means the array lost an element.
            ASSERT_TRUE(growArrayPop(&array, &popped));
            ASSERT_EQ(popped, model.back());
            model.pop_back();
        }
        if (step % 4096 == 0 && !model.empty()) {
            size_t i = random() % model.size();
            ASSERT_EQ(*growArrayAt(&array, i), model[i]);
        }
    }
    ASSERT_EQ(growArrayLength(&array), model.size());
    uint32* copy = growArrayCopy(&array, arena.arena);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, model.data(), model.size() * sizeof(uint32)), 0);
}

TEST(GrowArray, PopGivesBackTheLastPlaceForTheNextPush) {
    TestArena arena(1 << 20);
    GrowArrayOf<int> array;
    ASSERT_TRUE(growArrayInit(&array, arena.arena));
    // Popping an empty array returns false. The cast gives the null pointer the element's type,
    // which a bare nullptr would not carry.
    EXPECT_FALSE(growArrayPop(&array, (int*)nullptr));
    int* first[17];
    for (int i = 0; i < 17; i++) first[i] = growArrayPush(&array, i);  // one past the first segment
    // Taken when the second segment already exists, so that the comparison at the end shows
    // whether the later pushes took memory again.
    size_t head = arena.arena->head;
    int last = -1;
    ASSERT_TRUE(growArrayPop(&array, &last));
    ASSERT_TRUE(growArrayPop(&array, &last));
    // The pops return 16 and then 15: the first empties the second segment, the other reaches back
    // into the first. The two pushes that follow cross the same boundary forwards.
    EXPECT_EQ(last, 15);
    EXPECT_EQ(growArrayPush(&array, 99), first[15]);
    EXPECT_EQ(growArrayPush(&array, 98), first[16]);
    EXPECT_EQ(arena.arena->head, head) << "the segment is reused, not allocated again";
}

TEST(GrowArray, AFullArenaRefusesThePushAndKeepsTheElements) {
    // 4096 bytes hold at most 512 elements of 8 bytes, so the push loop soon meets a null result
    // and ends.
    TestArena arena(4096);
    GrowArrayOf<uint64> array;
    ASSERT_TRUE(growArrayInit(&array, arena.arena));
    size_t pushed = 0;
    while (growArrayPush(&array, (uint64)pushed)) pushed++;
    EXPECT_GT(pushed, 0u);
    // `pushed` counts only the successful pushes, so equality shows that the refused one left the
    // length alone.
    EXPECT_EQ(growArrayLength(&array), pushed);
    for (size_t i = 0; i < pushed; i++) ASSERT_EQ(*growArrayAt(&array, i), i);

    // A first segment larger than the arena: false, and the array usable but empty.
    GrowArrayOf<uint64> big;
    // 1 << 20 elements of 8 bytes need 8 MiB. After the failed init the array must still be in a
    // defined state, as the next two calls use it.
    EXPECT_FALSE(growArrayInit(&big, arena.arena, 1 << 20));
    EXPECT_EQ(growArrayPush(&big, 1), nullptr);
    EXPECT_EQ(growArrayLength(&big), 0u);

    GrowArray none;
    EXPECT_FALSE(growArrayInit(&none, arena.arena, 0, 1, 0)) << "elements of 0 bytes";
    EXPECT_EQ(growArrayPush(&none), nullptr);
}

TEST(GrowArray, KeepsTheElementsAlignment) {
    struct alignas(64) Line {
        byte bytes[64];
    };
    TestArena arena(1 << 20);
    pushSize(arena.arena, 3);  // the arena's top misaligned
    GrowArrayOf<Line> array;
    ASSERT_TRUE(growArrayInit(&array, arena.arena));
    // A hundred elements outgrow the first segment, so the check covers the alignment of later
    // segments as well as that of the first.
    for (int i = 0; i < 100; i++) {
        Line line;
        memset(line.bytes, i, sizeof line.bytes);
        Line* at = growArrayPush(&array, line);
        ASSERT_EQ((uintptr_t)at % 64, 0u);
    }
    // One byte more puts the arena's top off a 64-byte boundary again, so the copy has to align
    // itself rather than inherit a good position.
    pushSize(arena.arena, 1);
    EXPECT_EQ((uintptr_t)growArrayCopy(&array, arena.arena) % 64, 0u);
}

// ---------------------------------------------------------------------------
// Hash map

TEST(HashMap, StringKeysCompareLengthAndBytes) {
    TestArena arena(1 << 20);
    HashMapOf<string, int> map;
    ASSERT_TRUE(hashMapInit(&map, arena.arena, true));
    // The keys are picked to catch a comparison that stops at a NUL or ignores the length: "" and
    // "\0" differ only in length, while "a\0b" and "a\0c" differ only after the NUL.
    const string keys[] = {
        STR(""),     STR("a"),    STR("ab"), STR("abc"),
        STR("a\0b"), STR("a\0c"), STR("\0"), STR("a long key that is longer than one group of sixteen bytes")};
    int n = 0;
    for (string key : keys) {
        bool added = false;
        ASSERT_NE(hashMapPut(&map, key, n++, &added), nullptr);
        EXPECT_TRUE(added) << text(key);
    }
    EXPECT_EQ(hashMapCount(&map), sizeof keys / sizeof keys[0]);
    n = 0;
    for (string key : keys) {
        int* value = hashMapFind(&map, key);
        ASSERT_NE(value, nullptr) << text(key);
        EXPECT_EQ(*value, n++);
    }
    EXPECT_EQ(hashMapFind(&map, STR("abcd")), nullptr);
    EXPECT_EQ(hashMapFind(&map, STR("b")), nullptr);
    EXPECT_EQ(hashMapFind(&map, string{nullptr, 0}), hashMapFind(&map, STR(""))) << "the null string is empty";

    // Putting a present key replaces the value and adds nothing.
    bool added = true;
    // `added` starts out true, so it can only read false afterwards if the put wrote to it.
    EXPECT_EQ(*hashMapPut(&map, STR("ab"), 42, &added), 42);
    EXPECT_FALSE(added);
    EXPECT_EQ(*hashMapFind(&map, STR("ab")), 42);

    EXPECT_TRUE(hashMapRemove(&map, STR("a\0b")));
    EXPECT_FALSE(hashMapRemove(&map, STR("a\0b")));
    EXPECT_EQ(hashMapFind(&map, STR("a\0b")), nullptr);
    // The removed key and this one agree up to and including the NUL; removing the first must
    // leave the second in place.
    EXPECT_NE(hashMapFind(&map, STR("a\0c")), nullptr);

    // A key too long for the map is refused, its bytes never read.
    string huge = {(char*)"x", (size_t)1 << 32};
    // Only "x" and its NUL stand behind the claimed length of 2^32, so hashing or copying the key
    // would run far outside the literal.
    EXPECT_EQ(hashMapPutStr(&map.untyped, huge, &added), nullptr);
    EXPECT_EQ(hashMapFindStr(&map.untyped, huge), nullptr);
    // A map of the other key kind answers nothing.
    EXPECT_EQ(hashMapFindU64(&map.untyped, 1), nullptr);
    EXPECT_EQ(hashMapPutU64(&map.untyped, 1, &added), nullptr);
}

TEST(HashMap, CopiesOrBorrowsTheKeyBytes) {
    TestArena arena(1 << 20);
    for (bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "copied" : "borrowed");
        char buffer[] = "original";
        // "original" and "replaced" are both 8 bytes long, so overwriting the buffer changes the
        // key's bytes but not its length.
        string key = {buffer, 8};
        HashMapOf<string, int> map;
        ASSERT_TRUE(hashMapInit(&map, arena.arena, copy));
        hashMapPut(&map, key, 1);
        size_t position = 0;
        string stored;
        int* value;
        ASSERT_TRUE(hashMapNext(&map, &position, &stored, &value));
        // The key handed out by the iteration points at the map's own view of the bytes: the
        // caller's buffer when borrowed, another place when copied. A borrowed key's buffer must
        // therefore stay unchanged for as long as the entry is used.
        EXPECT_EQ(stored.str == buffer, !copy);
        memcpy(buffer, "replaced", 8);
        // A copied key is still found by its old bytes; a borrowed one is
        // only found under the bytes now in the caller's buffer.
        EXPECT_EQ(hashMapFind(&map, STR("original")) != nullptr, copy);
        EXPECT_EQ(text(stored), copy ? "original" : "replaced");
    }
}

TEST(HashMap, Uint64KeysAndValuesOfAnySize) {
    // Three bytes with an alignment of 1: a value size that is no power of two.
    struct Odd {
        byte bytes[3];
    };
    // The words take 40 bytes, but the alignment of 32 rounds the size up to 64, so entries need
    // both the right stride and an aligned start.
    struct alignas(32) Wide {
        uint64 words[5];
    };
    TestArena arena(16 << 20);
    HashMapOf<uint64, Odd> odd;
    HashMapOf<uint64, Wide> wide;
    HashMap set;
    ASSERT_TRUE(hashMapInit(&odd, arena.arena));
    ASSERT_TRUE(hashMapInit(&wide, arena.arena, 100));
    // Values of 0 bytes turn the map into a set. A put must still return non-null, because null is
    // how a refusal is told.
    ASSERT_TRUE(hashMapInit(&set, arena.arena, HashMapKeys_uint64, 0, 0, false, 0));
    // Extreme keys such as 0 and UINT64_MAX must be ordinary keys: a map that used one of them to
    // mark an empty slot would lose it here.
    const uint64 keys[] = {0, 1, UINT64_MAX, 1ull << 63, 12345};
    for (uint64 k = 0; k < 5000; k++) {
        // Multiplying by an odd constant is one-to-one modulo 2^64, so the computed keys are
        // distinct while their bits are well scattered.
        uint64 key = k < 5 ? keys[k] : k * 0x9E3779B97F4A7C15ull;
        Odd o = {{(byte)key, (byte)(key >> 8), (byte)(key >> 16)}};
        Wide w = {{key, ~key, key + 1, key + 2, key + 3}};
        ASSERT_NE(hashMapPut(&odd, key, o), nullptr);
        Wide* at = hashMapPut(&wide, key, w);
        ASSERT_NE(at, nullptr);
        // Checked at each put, and the map starts with room asked for 100 entries but receives
        // 5000, so the tables it grows into are covered too.
        ASSERT_EQ((uintptr_t)at % 32, 0u);
        ASSERT_NE(hashMapPutU64(&set, key, nullptr), nullptr);
    }
    for (uint64 k = 0; k < 5000; k++) {
        uint64 key = k < 5 ? keys[k] : k * 0x9E3779B97F4A7C15ull;
        Odd* o = hashMapFind(&odd, key);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->bytes[2], (byte)(key >> 16));
        EXPECT_EQ(hashMapFind(&wide, key)->words[1], ~key);
        EXPECT_NE(hashMapFindU64(&set, key), nullptr);
    }
    EXPECT_EQ(hashMapFind(&odd, 2), nullptr);
}

TEST(HashMap, IterationVisitsEveryEntryOnce) {
    TestArena arena(16 << 20);
    HashMapOf<uint64, uint64> map;
    ASSERT_TRUE(hashMapInit(&map, arena.arena));
    size_t position = 0;
    uint64 key, *value;
    EXPECT_FALSE(hashMapNext(&map, &position, &key, &value)) << "an empty map has no table to walk";
    for (uint64 k = 0; k < 3000; k++) hashMapPut(&map, k, k * k);
    for (uint64 k = 0; k < 3000; k += 3) hashMapRemove(&map, k);
    std::vector<int> seen(3000);
    // The cursor is the only state of a walk, so it must go back to 0 before a new one starts.
    position = 0;
    while (hashMapNext(&map, &position, &key, &value)) {
        // This also guards the index into `seen`, which has 3000 places; hence ASSERT, which
        // leaves the test, and not EXPECT.
        ASSERT_LT(key, 3000u);
        EXPECT_EQ(*value, key * key);
        seen[key]++;
    }
    // The multiples of 3 were removed, so they must not appear; the other 2000 keys must appear
    // exactly once.
    for (uint64 k = 0; k < 3000; k++) EXPECT_EQ(seen[k], k % 3 ? 1 : 0) << k;
}

TEST(HashMap, AFullArenaRefusesGrowthAndKeepsTheEntries) {
    TestArena arena(64 << 10);
    HashMapOf<string, uint64> map;
    // The map copies its keys, which this test relies on: `keys` grows while the map is in use,
    // and a growing vector may move the strings' bytes, leaving borrowed keys dangling.
    ASSERT_TRUE(hashMapInit(&map, arena.arena, true));
    std::vector<std::string> keys;
    for (;;) {
        keys.push_back("key-" + std::to_string(keys.size()));
        size_t before = hashMapCount(&map);
        if (!hashMapPut(&map, view(keys.back()), (uint64)keys.size())) {
            EXPECT_EQ(hashMapCount(&map), before);
            // The refused key leaves the list, so the check below covers just the keys that went
            // in. The value stored with a key is the list's size at that time, so "key-0" holds 1
            // and entry i holds i + 1.
            keys.pop_back();
            break;
        }
    }
    EXPECT_GT(keys.size(), 100u);
    for (size_t i = 0; i < keys.size(); i++) {
        uint64* value = hashMapFind(&map, view(keys[i]));
        ASSERT_NE(value, nullptr) << keys[i];
        EXPECT_EQ(*value, i + 1);
    }
    // A present key is still updated: that needs no memory.
    EXPECT_NE(hashMapPut(&map, view(keys[0]), 7), nullptr);
    // The table asked for at init does not fit: false, and the map usable.
    HashMapOf<uint64, uint64> big;
    // A million entries with 16 bytes of key and value need at least 16 MiB, far beyond the 64 KiB
    // arena.
    EXPECT_FALSE(hashMapInit(&big, arena.arena, 1 << 20));
    EXPECT_EQ(hashMapFind(&big, 1), nullptr);
}

// Removals leave no trace: a fixed-size working set churned through the map
// for a long time keeps the table it started with (no tombstones to purge)
// and the probe lengths of a fresh map.
TEST(HashMap, ChurnNeitherGrowsTheTableNorLengthensProbes) {
    TestArena arena(16 << 20);
    HashMapOf<uint64, uint64> map;
    ASSERT_TRUE(hashMapInit(&map, arena.arena, 7000));
    // The seed has to be set while the map is empty: entries are placed by their seeded hash, and
    // a later change would leave them where lookups no longer search.
    map.untyped.seed = 77;  // a layout of its own, the same in every run
    std::mt19937_64 random(5);
    std::vector<uint64> live;
    for (int i = 0; i < 7000; i++) {
        live.push_back(random());
        hashMapPut(&map, live.back(), 0);
    }
    // Measured after the fill, so any table allocated during the churn shows up as a changed
    // capacity or a higher arena top.
    size_t capacity = map.untyped.capacity, head = arena.arena->head;
    size_t freshProbe = hashMapLongestProbe(&map.untyped);
    size_t longest = 0;
    for (int round = 0; round < 1000000; round++) {
        size_t i = random() % live.size();
        // Each round removes one key and puts in a new one, so the map holds 7000 entries again
        // when the round ends.
        ASSERT_TRUE(hashMapRemove(&map, live[i]));
        live[i] = random();
        hashMapPut(&map, live[i], 0);
        if (round % 100000 == 0) {
            size_t probe = hashMapLongestProbe(&map.untyped);
            if (probe > longest) longest = probe;
        }
    }
    EXPECT_EQ(map.untyped.capacity, capacity);
    EXPECT_EQ(arena.arena->head, head);
    // The longest probe is an extreme of a random layout and varies between samples, so the bound
    // leaves room: a fresh probe of 20 would allow 144. Probes that kept lengthening over a
    // million rounds would pass it.
    EXPECT_LE(longest, freshProbe * 4 + 64) << "fresh " << freshProbe;
    for (uint64 key : live) ASSERT_NE(hashMapFind(&map, key), nullptr);

    for (uint64 key : live) ASSERT_TRUE(hashMapRemove(&map, key));
    EXPECT_EQ(hashMapCount(&map), 0u);
    size_t position = 0;
    HashMapEntry entry;
    EXPECT_FALSE(hashMapNext(&map.untyped, &position, &entry)) << "every slot empty again";
}

// Keys chosen to share one home slot under one seed pile up in a map with
// that seed, and spread in a map with another.
TEST(HashMap, KeysCollidingUnderOneSeedSpreadUnderAnother) {
    const uint64 seed = 0x1234567;
    const size_t expected = 3000;  // a table of 4096 slots
    const uint64 home = 4095;
    std::vector<uint64> numbers;
    std::vector<std::string> names;
    for (uint64 k = 0; numbers.size() < 200 || names.size() < 200; k++) {
        // This repeats the map's own choice of home slot: the low 7 bits are shifted out and the
        // next 12 pick one of 4096 slots, here slot 0. About one candidate in 4096 qualifies, so
        // 200 keys take some 800,000 tries. Should the map place its keys differently, this line
        // and the one for names must follow.
        if (numbers.size() < 200 && ((hashUint64(k, seed) >> 7) & home) == 0) numbers.push_back(k);
        std::string name = "user" + std::to_string(k);
        if (names.size() < 200 && ((hashBytes(view(name), seed) >> 7) & home) == 0) names.push_back(name);
    }
    TestArena arena(16 << 20);
    for (bool sameSeed : {true, false}) {
        SCOPED_TRACE(sameSeed ? "the colliding seed" : "another seed");
        HashMap byNumber, byName;
        ASSERT_TRUE(hashMapInit(&byNumber, arena.arena, HashMapKeys_uint64, 8, 8, false, expected));
        // The names are borrowed, not copied. That holds because `names` is complete before the
        // first put and outlives both maps.
        ASSERT_TRUE(hashMapInit(&byName, arena.arena, HashMapKeys_string, 8, 8, false, expected));
        // The keys were chosen for a mask of 4095. With a table of another size they would not
        // share a home by design, and the probe checks below would mean nothing.
        ASSERT_EQ(byNumber.capacity, 4096u);
        // A fixed other seed, so that the spread is the same on every run (a
        // map's own random seed would make a long probe possible now and then).
        byNumber.seed = byName.seed = sameSeed ? seed : seed ^ 0x9e3779b97f4a7c15ull;
        for (uint64 key : numbers) ASSERT_NE(hashMapPutU64(&byNumber, key, nullptr), nullptr);
        for (const std::string& name : names) ASSERT_NE(hashMapPutStr(&byName, view(name), nullptr), nullptr);
        if (sameSeed) {
            // Two hundred keys with one home need 200 different slots, so the farthest lies at
            // least 199 away from it.
            EXPECT_GE(hashMapLongestProbe(&byNumber), 199u);
            EXPECT_GE(hashMapLongestProbe(&byName), 199u);
        } else {
            // Under the other seed 200 keys fill less than 5% of the 4096 slots, so long runs are
            // not expected.
            EXPECT_LT(hashMapLongestProbe(&byNumber), 16u);
            EXPECT_LT(hashMapLongestProbe(&byName), 16u);
        }
        for (uint64 key : numbers) ASSERT_NE(hashMapFindU64(&byNumber, key), nullptr);
    }
}

// Inserts, finds and removes drawn at random, the same on the map and on
// std::unordered_map; string keys of every length 0-64 from a small alphabet,
// so that equal prefixes and equal lengths are common. `hashMask` is the test
// hook: 0 puts every key on one hash, a small mask on a few.
void differential(uint64 hashMask, size_t keySpace, int steps, uint64 seed) {
    SCOPED_TRACE(testing::Message() << "mask " << hashMask << ", keys " << keySpace);
    std::mt19937_64 random(seed);
    // Random keys may repeat: about one in 65 is empty, some 1500 of 100,000. Two indices can thus
    // share a name while their numbers differ, which is why names and numbers have separate models
    // with counts of their own.
    std::vector<std::string> keys(keySpace);
    for (std::string& key : keys) {
        size_t length = random() % 65;
        for (size_t i = 0; i < length; i++) key += (char)('a' + random() % 3);
    }
    TestArena arena(256 << 20);
    HashMapOf<string, uint64> byName;
    HashMapOf<uint64, uint64> byNumber;
    // An odd seed copies the keys and an even one borrows them, so the callers' seeds 1, 2 and 3
    // cover both. Borrowing works because `keys` is not changed after this point.
    ASSERT_TRUE(hashMapInit(&byName, arena.arena, (seed & 1) != 0));
    ASSERT_TRUE(hashMapInit(&byNumber, arena.arena));
    // Like the seed, the mask must be set before the first put, as it decides where entries go.
    byName.untyped.hashMask = byNumber.untyped.hashMask = hashMask;
    std::unordered_map<std::string, uint64> names;
    std::unordered_map<uint64, uint64> numbers;
    for (int step = 0; step < steps; step++) {
        size_t k = random() % keySpace;
        const std::string& name = keys[k];
        uint64 number = k * 0x2545F4914F6CDD1Dull;
        uint64 value = random();
        // Half of the steps put, a quarter look up and a quarter remove, so keys keep leaving and
        // coming back.
        switch (random() % 4) {
            case 0:
            case 1: {
                bool added = false;
                ASSERT_NE(hashMapPut(&byName, view(name), value, &added), nullptr);
                // insert_or_assign returns true in `second` only for a new key, which is what
                // `added` must report.
                ASSERT_EQ(added, names.insert_or_assign(name, value).second);
                ASSERT_NE(hashMapPut(&byNumber, number, value, &added), nullptr);
                ASSERT_EQ(added, numbers.insert_or_assign(number, value).second);
                break;
            }
            case 2: {
                uint64* found = hashMapFind(&byName, view(name));
                auto it = names.find(name);
                ASSERT_EQ(found != nullptr, it != names.end()) << name;
                if (found) {
                    ASSERT_EQ(*found, it->second);
                }
                uint64* foundNumber = hashMapFind(&byNumber, number);
                auto itNumber = numbers.find(number);
                ASSERT_EQ(foundNumber != nullptr, itNumber != numbers.end());
                if (foundNumber) {
                    ASSERT_EQ(*foundNumber, itNumber->second);
                }
                break;
            }
            default:
                // erase returns how many entries it removed, 0 or 1, and so tells whether the key
                // was there, as the map's own result must.
                ASSERT_EQ(hashMapRemove(&byName, view(name)), names.erase(name) == 1) << name;
                ASSERT_EQ(hashMapRemove(&byNumber, number), numbers.erase(number) == 1);
        }
        ASSERT_EQ(hashMapCount(&byName), names.size());
        ASSERT_EQ(hashMapCount(&byNumber), numbers.size());
    }
    // Iteration hands out exactly the model's entries.
    size_t position = 0, visited = 0;
    string key;
    uint64* value;
    while (hashMapNext(&byName, &position, &key, &value)) {
        auto it = names.find(text(key));
        ASSERT_NE(it, names.end());
        ASSERT_EQ(*value, it->second);
        visited++;
    }
    // The loop shows that what the walk hands out is in the model; the total shows that nothing
    // was left out.
    EXPECT_EQ(visited, names.size());
}

TEST(HashMap, MatchesUnorderedMapUnderRandomOperations) {
    differential(~(uint64)0, 100000, 1000000, 1);
}

TEST(HashMap, MatchesUnorderedMapWhenHashesCollide) {
    differential(0, 300, 200000, 2);       // every key on one hash: one long run
    // 0x3FF keeps ten bits of the hash. Seven of them are shifted out when the home is chosen and
    // three remain, giving homes 0 to 7.
    differential(0x3FF, 2000, 200000, 3);  // eight homes, tag bits shared
}

// ---------------------------------------------------------------------------
// String builder

TEST(StringBuilder, JoinsPiecesIntoOneString) {
    TestArena arena(1 << 20);
    StringBuilder builder = strBuilder(arena.arena);
    strBuilderAppend(&builder, STR("x="));
    // %S takes a `string` by value, and %5S pads it on the left to five characters: "c" becomes
    // four spaces and a c.
    strBuilderPrintf(&builder, "%d, %S, %5S|", 42, STR("ab"), STR("c"));
    // The length is given separately, since the piece starts with a NUL and would count as empty
    // if measured as a C string.
    strBuilderAppendBytes(&builder, "\0z", 2);
    strBuilderAppendByte(&builder, '!');
    strBuilderAppend(&builder, string{nullptr, 0});
    string result = strBuilderFinish(&builder);
    EXPECT_EQ(text(result), std::string("x=42, ab,     c|\0z!", 19));
    EXPECT_EQ(result.str[result.length], 0) << "NUL-terminated";
    EXPECT_EQ(arena.arena->memory + arena.arena->head, (byte*)result.str + result.length + 1)
        << "the unused room is given back";

    // Finishing leaves the builder ready for use and empty. A finished empty string has a non-null
    // `str`, which tells it from a failed one.
    string empty = strBuilderFinish(&builder);
    ASSERT_NE(empty.str, nullptr);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_EQ(empty.str[0], 0);
}

TEST(StringBuilder, StaysContiguousWhenTheArenaIsUsedBetweenAppends) {
    TestArena arena(64 << 20);
    StringBuilder builder = strBuilder(arena.arena);
    std::string model;
    std::string longPiece(100000, 'L');
    for (int i = 0; i < 5000; i++) {
        // The 13 bytes land behind the builder's text, so it cannot simply go on growing in place:
        // once its room runs out it has to move to stay in one piece.
        if (i % 7 == 0) pushSize(arena.arena, 13);  // something else takes the arena's top
        if (i % 1000 == 999) {
            strBuilderPrintf(&builder, "[%S]", view(longPiece));
            model += "[" + longPiece + "]";
        } else if (i % 500 == 0 && builder.length > 0) {
            // The builder's own text, appended to itself (perhaps across a move).
            size_t length = builder.length < 100 ? builder.length : 100;
            // The expected text is copied out first, because the append may move the builder and
            // `builder.data` then points elsewhere. At i = 3500 the arena's top has also just been
            // taken by the pushSize above.
            std::string own(builder.data, length);
            strBuilderAppendBytes(&builder, builder.data, length);
            model += own;
        } else {
            strBuilderPrintf(&builder, "%d;", i);
            model += std::to_string(i) + ";";
        }
    }
    string result = strBuilderFinish(&builder);
    EXPECT_FALSE(builder.failed);
    ASSERT_EQ(result.length, model.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of more than 500,000
    // characters.
    EXPECT_TRUE(text(result) == model);
}

TEST(StringBuilder, AnAppendThatDoesNotFitFailsTheWhole) {
    TestArena arena(4096);
    StringBuilder builder = strBuilder(arena.arena);
    strBuilderAppend(&builder, STR("kept"));
    std::string tooLong(8192, 'x');
    strBuilderAppend(&builder, view(tooLong));
    EXPECT_TRUE(builder.failed);
    // The failure sticks: this piece would fit, yet accepting it would produce a string with a gap
    // in the middle.
    strBuilderAppend(&builder, STR("ignored"));
    string result = strBuilderFinish(&builder);
    // Not even "kept" is handed out. A null `str` is the caller's sign of failure, so one check
    // after the finish covers the appends before it.
    EXPECT_EQ(result.str, nullptr);
    EXPECT_EQ(result.length, 0u);

    // A formatted piece too long for the arena fails it the same way.
    builder = strBuilder(arena.arena);
    // The builder made anew carries no failure over from the last one, so the null result below
    // comes from this piece alone: 8192 bytes for an arena of 4096.
    strBuilderPrintf(&builder, "%S", view(tooLong));
    EXPECT_EQ(strBuilderFinish(&builder).str, nullptr);
}

}  // namespace
