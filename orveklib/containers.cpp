// orveklib containers: the growable array, the hash map and the string
// builder, all on arenas.
#include "orveklib/core.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "orveklib/format.h"
#include "orveklib/os.h"

// XXH3, inlined from the system's header (Debian's libxxhash-dev): no shared
// library is linked. The build puts a copy of the header in its own tree.
#define XXH_INLINE_ALL
#include "xxhash.h"

// ORVEK_MAP_PORTABLE forces the portable group probe (for its test).
#if defined(__SSE2__) && !defined(ORVEK_MAP_PORTABLE)
#define ORVEK_MAP_SSE2 1
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(ORVEK_MAP_PORTABLE)
#define ORVEK_MAP_NEON 1
#include <arm_neon.h>
#endif

namespace orvek {

// Blocks from this size on (a large segment, a large table) are advised as
// huge pages: they are filled soon after they are made (a table at once, a
// segment as it is pushed to), and each 2 MiB then costs one page fault and
// one TLB entry instead of 512. At this size at most a quarter of a block
// can be the unused rest of a huge page.
static const size_t CONTAINER_HUGE_BLOCK = (size_t)8 << 20;

static void adviseLargeBlock(void* memory, size_t bytes) {
    if (bytes >= CONTAINER_HUGE_BLOCK) os_adviseHugePages(memory, bytes);
}

// ---------------------------------------------------------------------------
// Growable array

static const uint32 GROW_ARRAY_MIN_SHIFT = 4;

static size_t growSegmentElements(const GrowArray* array, uint32 segment) {
    return (size_t)1 << (array->firstShift + segment);
}

// Allocates segments up to and including `segment`; false when the arena is full.
static bool growEnsureSegment(GrowArray* array, uint32 segment) {
    while (array->segmentCount <= segment) {
        uint32 k = array->segmentCount;
        size_t elements = growSegmentElements(array, k);
        if (array->elementSize > SIZE_MAX / elements) return false;
        byte* memory = (byte*)pushAligned(array->arena, elements * array->elementSize, array->alignment);
        if (!memory) return false;
        adviseLargeBlock(memory, elements * array->elementSize);
        array->segments[k] = memory;
        array->segmentCount = k + 1;
    }
    return true;
}

// The segment holding `index`, and the index's place in it.
static uint32 growSegmentOf(const GrowArray* array, size_t index, size_t* offset) {
    size_t shifted = index + ((size_t)1 << array->firstShift);
    uint32 top = 63 - (uint32)__builtin_clzll((unsigned long long)shifted);
    *offset = shifted - ((size_t)1 << top);
    return top - array->firstShift;
}

bool growArrayInit(GrowArray* array, Arena* arena, size_t elementSize, size_t alignment, size_t firstCapacity) {
    memset(array, 0, sizeof *array);
    array->arena = arena;
    array->elementSize = elementSize;
    array->alignment = alignment ? alignment : 1;
    uint32 shift = GROW_ARRAY_MIN_SHIFT;
    while (shift < 62 && ((size_t)1 << shift) < firstCapacity) shift++;
    array->firstShift = shift;
    if (elementSize == 0) {
        // Nothing can be pushed: the cursor stays at its limit and the slow
        // path refuses.
        return false;
    }
    if (firstCapacity == 0) return true;
    if (!growEnsureSegment(array, 0)) return false;
    array->cursor = array->segments[0];
    array->limit = array->segments[0] + growSegmentElements(array, 0) * elementSize;
    return true;
}

void* growArrayPushSlow(GrowArray* array) {
    if (array->elementSize == 0 || array->length == SIZE_MAX - ((size_t)1 << array->firstShift)) return nullptr;
    size_t offset;
    uint32 segment = growSegmentOf(array, array->length, &offset);
    if (segment >= ORVEK_GROW_ARRAY_SEGMENTS || !growEnsureSegment(array, segment)) return nullptr;
    byte* base = array->segments[segment];
    byte* at = base + offset * array->elementSize;
    array->cursor = at + array->elementSize;
    array->limit = base + growSegmentElements(array, segment) * array->elementSize;
    array->length++;
    return at;
}

void* growArrayPop(GrowArray* array) {
    if (array->length == 0) return nullptr;
    array->length--;
    size_t offset;
    uint32 segment = growSegmentOf(array, array->length, &offset);
    byte* base = array->segments[segment];
    array->cursor = base + offset * array->elementSize;
    array->limit = base + growSegmentElements(array, segment) * array->elementSize;
    return array->cursor;
}

GrowArrayRun growArrayRunAt(const GrowArray* array, uint32 index) {
    if (index >= array->segmentCount || array->length == 0) return GrowArrayRun{nullptr, 0};
    size_t first = (((size_t)1 << index) - 1) << array->firstShift;
    if (first >= array->length) return GrowArrayRun{nullptr, 0};
    size_t count = growSegmentElements(array, index);
    if (array->length - first < count) count = array->length - first;
    return GrowArrayRun{array->segments[index], count};
}

void* growArrayCopy(const GrowArray* array, Arena* arena) {
    byte* block = (byte*)pushAligned(arena, orvekArrayBytes(array->elementSize, array->length),
                                     array->alignment ? array->alignment : 1);
    if (!block) return nullptr;
    byte* at = block;
    GrowArrayRun run;
    for (uint32 i = 0; (run = growArrayRunAt(array, i)).count; i++) {
        memcpy(at, run.data, run.count * array->elementSize);
        at += run.count * array->elementSize;
    }
    return block;
}

// ---------------------------------------------------------------------------
// Hash map
//
// Slots are probed linearly from a key's home slot. The tags, one byte per
// slot, say "empty" (MAP_EMPTY, the only value with its top bit set) or hold
// the low 7 bits of the key's hash; a probe compares a group of them at once
// and looks at a slot's key only where the tag matched. A probe ends at the
// first group that holds an empty tag: every key lies in the unbroken run of
// full slots that starts at its home, which removal keeps true by moving the
// later entries of the run back into the hole (backward shift).
//
// The tag array carries MAP_GROUP - 1 more bytes, copies of the first tags, so
// a group can be loaded at any slot without wrapping.

static const byte MAP_EMPTY = (byte)0x80;
static const size_t MAP_MIN_CAPACITY = 16;
static const size_t MAP_MAX_CAPACITY = (size_t)1 << 32;
static const size_t MAP_LINE_BYTES = 64;

// A string slot's key: the bytes' address, the length and 32 bits of the
// hash above the tag, which give the home slot without reading the bytes
// again (on growth and on removal) and reject most unequal keys unread.
struct MapStringKey {
    char* str;
    uint32 length;
    uint32 hash;
};

#if defined(ORVEK_MAP_SSE2)
static const size_t MAP_GROUP = 16;
static const uint32 MAP_LANE_SHIFT = 0;  // one mask bit per slot
typedef uint32 MapMask;

struct MapGroup {
    MapMask match;
    MapMask empty;
};

static inline MapGroup mapGroupScan(const byte* at, byte tag) {
    __m128i group = _mm_loadu_si128((const __m128i*)at);
    MapMask match = (MapMask)_mm_movemask_epi8(_mm_cmpeq_epi8(group, _mm_set1_epi8((char)tag)));
    return MapGroup{match, (MapMask)_mm_movemask_epi8(group)};
}

static inline MapMask mapGroupEmpty(const byte* at) {
    return (MapMask)_mm_movemask_epi8(_mm_loadu_si128((const __m128i*)at));
}
#elif defined(ORVEK_MAP_NEON)
static const size_t MAP_GROUP = 16;
static const uint32 MAP_LANE_SHIFT = 2;  // four mask bits per slot, of which the top one is kept
typedef uint64 MapMask;

// 16 lanes of 0xFF/0x00 narrowed to 4 bits each, one bit kept per lane.
static inline MapMask mapNarrow(uint8x16_t lanes) {
    uint8x8_t narrowed = vshrn_n_u16(vreinterpretq_u16_u8(lanes), 4);
    return vget_lane_u64(vreinterpret_u64_u8(narrowed), 0) & 0x8888888888888888ull;
}

struct MapGroup {
    MapMask match;
    MapMask empty;
};

static inline MapGroup mapGroupScan(const byte* at, byte tag) {
    uint8x16_t group = vld1q_u8((const uint8_t*)at);
    MapMask match = mapNarrow(vceqq_u8(group, vdupq_n_u8((uint8_t)tag)));
    return MapGroup{match, mapNarrow(vcltzq_s8(vreinterpretq_s8_u8(group)))};
}

static inline MapMask mapGroupEmpty(const byte* at) {
    return mapNarrow(vcltzq_s8(vreinterpretq_s8_u8(vld1q_u8((const uint8_t*)at))));
}
#else
// Portable: 8 tags in a 64-bit word, each lane's top bit marking it.
static const size_t MAP_GROUP = 8;
static const uint32 MAP_LANE_SHIFT = 3;
typedef uint64 MapMask;

struct MapGroup {
    MapMask match;
    MapMask empty;
};

static inline uint64 mapLoadWord(const byte* at) {
    uint64 word;
    memcpy(&word, at, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

static inline MapGroup mapGroupScan(const byte* at, byte tag) {
    const uint64 ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
    uint64 word = mapLoadWord(at);
    uint64 x = word ^ (ones * (uint8_t)tag);
    // May also flag a lane just above a true match: the key comparison
    // rejects it.
    MapMask match = (x - ones) & ~x & tops;
    return MapGroup{match, word & tops};
}

static inline MapMask mapGroupEmpty(const byte* at) {
    return mapLoadWord(at) & 0x8080808080808080ull;
}
#endif

static inline size_t mapLane(MapMask mask) {
    return (size_t)__builtin_ctzll((unsigned long long)mask) >> MAP_LANE_SHIFT;
}

uint64 hashBytes(string bytes, uint64 seed) {
    return XXH3_64bits_withSeed(bytes.str, bytes.length, seed);
}

static inline byte* mapSlot(const HashMap* map, size_t index) {
    return map->slots + index * map->slotSize;
}

static inline void mapSetTag(HashMap* map, size_t index, byte tag) {
    map->tags[index] = tag;
    map->tags[((index - (MAP_GROUP - 1)) & (map->capacity - 1)) + (MAP_GROUP - 1)] = tag;
}

// The tag and the home slot's hash bits of a full hash.
static inline byte mapTagOf(uint64 hash) {
    return (byte)(hash & 0x7F);
}

static inline uint64 mapHashU64(const HashMap* map, uint64 key) {
    return hashUint64(key, map->seed) & map->hashMask;
}

static inline uint64 mapHashStr(const HashMap* map, string key) {
    return hashBytes(key, map->seed) & map->hashMask;
}

// Where an entry of a slot belongs.
static inline size_t mapHomeOfSlot(const HashMap* map, const byte* slot) {
    uint64 upper;
    if (map->keys == HashMapKeys_string) {
        upper = ((const MapStringKey*)slot)->hash;
    } else {
        uint64 key;
        memcpy(&key, slot, sizeof key);
        upper = mapHashU64(map, key) >> 7;
    }
    return (size_t)upper & (map->capacity - 1);
}

static inline bool mapKeyEqualU64(const byte* slot, uint64 key) {
    uint64 stored;
    memcpy(&stored, slot, sizeof stored);
    return stored == key;
}

static inline bool mapKeyEqualStr(const byte* slot, string key, uint32 hashBits) {
    const MapStringKey* stored = (const MapStringKey*)slot;
    return stored->hash == hashBits && stored->length == key.length &&
           (key.length == 0 || memcmp(stored->str, key.str, key.length) == 0);
}

// The probe shared by lookups and insertions: the slot holding the key
// (found), or the first empty slot of the key's run, where it would go.
struct MapProbe {
    size_t index;
    bool found;
};

template <typename Equal>
static inline MapProbe mapProbe(const HashMap* map, uint64 hash, Equal equal) {
    size_t mask = map->capacity - 1;
    size_t position = (size_t)(hash >> 7) & mask;
    byte tag = mapTagOf(hash);
    // Most keys sit at their home slot or close after it: fetching it now
    // overlaps its memory access with the tags' instead of following it.
    __builtin_prefetch(mapSlot(map, position));
    for (;;) {
        MapGroup group = mapGroupScan(map->tags + position, tag);
        for (MapMask match = group.match; match; match &= match - 1) {
            size_t index = (position + mapLane(match)) & mask;
            if (equal(mapSlot(map, index))) return MapProbe{index, true};
        }
        if (group.empty) return MapProbe{(position + mapLane(group.empty)) & mask, false};
        position = (position + MAP_GROUP) & mask;
    }
}

static inline MapProbe mapProbeU64(const HashMap* map, uint64 key, uint64 hash) {
    return mapProbe(map, hash, [key](const byte* slot) { return mapKeyEqualU64(slot, key); });
}

static inline MapProbe mapProbeStr(const HashMap* map, string key, uint64 hash) {
    uint32 bits = (uint32)(hash >> 7);
    return mapProbe(map, hash, [key, bits](const byte* slot) { return mapKeyEqualStr(slot, key, bits); });
}

// The first empty slot at or after `home`.
static inline size_t mapFirstEmpty(const HashMap* map, size_t home) {
    size_t mask = map->capacity - 1;
    for (size_t position = home;; position = (position + MAP_GROUP) & mask) {
        MapMask empty = mapGroupEmpty(map->tags + position);
        if (empty) return (position + mapLane(empty)) & mask;
    }
}

// Moves every entry into a fresh table of `capacity` slots; false, map
// unchanged, when the arena cannot hold it.
static bool mapRehash(HashMap* map, size_t capacity) {
    if (capacity > MAP_MAX_CAPACITY) return false;
    Arena* arena = map->arena;
    size_t start = arena->head;
    // Slots on a cache-line boundary: a slot no larger than a line then never
    // straddles two, which would make its lookup wait for both.
    size_t align = map->slotAlign > MAP_LINE_BYTES ? map->slotAlign : MAP_LINE_BYTES;
    byte* slots = (byte*)pushAligned(arena, orvekArrayBytes(capacity, map->slotSize), align);
    byte* tags = slots ? (byte*)pushSize(arena, capacity + MAP_GROUP - 1) : nullptr;
    if (!tags) {
        arenaFreeFrom(arena, start);
        return false;
    }
    adviseLargeBlock(slots, capacity * map->slotSize);
    memset(tags, MAP_EMPTY, capacity + MAP_GROUP - 1);

    HashMap old = *map;
    map->tags = tags;
    map->slots = slots;
    map->capacity = capacity;
    map->growAt = capacity - capacity / 8;
    for (size_t i = 0; i < old.capacity; i++) {
        byte tag = old.tags[i];
        if (tag & MAP_EMPTY) continue;
        const byte* from = mapSlot(&old, i);
        size_t index = mapFirstEmpty(map, mapHomeOfSlot(map, from));
        memcpy(mapSlot(map, index), from, map->slotSize);
        mapSetTag(map, index, tag);
    }
    return true;
}

// The smallest table whose 7/8 holds `entries`.
static size_t mapCapacityFor(size_t entries) {
    size_t capacity = MAP_MIN_CAPACITY;
    while (capacity < MAP_MAX_CAPACITY && capacity - capacity / 8 < entries) capacity *= 2;
    return capacity;
}

static uint64 mapFallbackSeed(const HashMap* map) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return hashUint64((uint64)now.tv_nsec ^ ((uint64)now.tv_sec << 32), (uint64)(uintptr_t)map);
}

bool hashMapInit(HashMap* map, Arena* arena, HashMapKeys keys, size_t valueSize, size_t valueAlign, bool copyKeys,
                 size_t expected) {
    memset(map, 0, sizeof *map);
    map->arena = arena;
    map->keys = keys;
    map->copyKeys = copyKeys;
    map->hashMask = ~(uint64)0;
    if (!os_randomBytes(&map->seed, sizeof map->seed)) map->seed = mapFallbackSeed(map);
    size_t keyBytes = keys == HashMapKeys_string ? sizeof(MapStringKey) : sizeof(uint64);
    size_t align = valueAlign > 8 ? valueAlign : 8;
    map->valueSize = valueSize;
    map->valueOffset = (keyBytes + align - 1) & ~(align - 1);
    map->slotAlign = align;
    map->slotSize = (map->valueOffset + valueSize + align - 1) & ~(align - 1);
    if (expected == 0) return true;
    return mapRehash(map, mapCapacityFor(expected));
}

// Room for one more entry: a first table, or one twice the size when full.
static bool mapMakeRoom(HashMap* map) {
    if (map->capacity == 0) return mapRehash(map, MAP_MIN_CAPACITY);
    if (map->count < map->growAt) return true;
    return mapRehash(map, map->capacity * 2);
}

void* hashMapProbeU64(const HashMap* map, uint64 key, uint64 hash) {
    if (map->count == 0 || map->keys != HashMapKeys_uint64) return nullptr;
    MapProbe probe = mapProbeU64(map, key, hash);
    return probe.found ? mapSlot(map, probe.index) + map->valueOffset : nullptr;
}

void* hashMapFindStr(const HashMap* map, string key) {
    if (map->count == 0 || map->keys != HashMapKeys_string || key.length > UINT32_MAX) return nullptr;
    MapProbe probe = mapProbeStr(map, key, mapHashStr(map, key));
    return probe.found ? mapSlot(map, probe.index) + map->valueOffset : nullptr;
}

static inline void mapPlace(HashMap* map, size_t index, uint64 hash) {
    mapSetTag(map, index, mapTagOf(hash));
    map->count++;
}

void* hashMapPutU64(HashMap* map, uint64 key, bool* added) {
    if (added) *added = false;
    if (map->keys != HashMapKeys_uint64) return nullptr;
    uint64 hash = mapHashU64(map, key);
    MapProbe probe = {0, false};
    if (map->capacity) {
        probe = mapProbeU64(map, key, hash);
        if (probe.found) return mapSlot(map, probe.index) + map->valueOffset;
    }
    if (map->capacity == 0 || map->count >= map->growAt) {
        if (!mapMakeRoom(map)) return nullptr;
        probe.index = mapFirstEmpty(map, (size_t)(hash >> 7) & (map->capacity - 1));
    }
    byte* slot = mapSlot(map, probe.index);
    memcpy(slot, &key, sizeof key);
    mapPlace(map, probe.index, hash);
    if (added) *added = true;
    return slot + map->valueOffset;
}

void* hashMapPutStr(HashMap* map, string key, bool* added) {
    if (added) *added = false;
    if (map->keys != HashMapKeys_string || key.length > UINT32_MAX) return nullptr;
    uint64 hash = mapHashStr(map, key);
    MapProbe probe = {0, false};
    if (map->capacity) {
        probe = mapProbeStr(map, key, hash);
        if (probe.found) return mapSlot(map, probe.index) + map->valueOffset;
    }
    if (map->capacity == 0 || map->count >= map->growAt) {
        if (!mapMakeRoom(map)) return nullptr;
        probe.index = mapFirstEmpty(map, (size_t)(hash >> 7) & (map->capacity - 1));
    }
    char* bytes = key.str;
    if (map->copyKeys && key.length > 0) {
        bytes = (char*)pushSize(map->arena, key.length);
        if (!bytes) return nullptr;
        memcpy(bytes, key.str, key.length);
    }
    MapStringKey stored = {bytes, (uint32)key.length, (uint32)(hash >> 7)};
    byte* slot = mapSlot(map, probe.index);
    memcpy(slot, &stored, sizeof stored);
    mapPlace(map, probe.index, hash);
    if (added) *added = true;
    return slot + map->valueOffset;
}

// Empties slot `index` and shifts the later entries of its run back, each as
// far as its home allows, so that the run stays unbroken.
static void mapRemoveAt(HashMap* map, size_t index) {
    size_t mask = map->capacity - 1;
    size_t hole = index;
    for (size_t next = (index + 1) & mask; map->tags[next] != MAP_EMPTY; next = (next + 1) & mask) {
        size_t home = mapHomeOfSlot(map, mapSlot(map, next));
        // The entry may fill the hole when the hole lies between its home and
        // where it is now.
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            memcpy(mapSlot(map, hole), mapSlot(map, next), map->slotSize);
            mapSetTag(map, hole, map->tags[next]);
            hole = next;
        }
    }
    mapSetTag(map, hole, MAP_EMPTY);
    map->count--;
}

bool hashMapRemoveU64(HashMap* map, uint64 key) {
    if (map->count == 0 || map->keys != HashMapKeys_uint64) return false;
    MapProbe probe = mapProbeU64(map, key, mapHashU64(map, key));
    if (!probe.found) return false;
    mapRemoveAt(map, probe.index);
    return true;
}

bool hashMapRemoveStr(HashMap* map, string key) {
    if (map->count == 0 || map->keys != HashMapKeys_string || key.length > UINT32_MAX) return false;
    MapProbe probe = mapProbeStr(map, key, mapHashStr(map, key));
    if (!probe.found) return false;
    mapRemoveAt(map, probe.index);
    return true;
}

bool hashMapNext(const HashMap* map, size_t* position, HashMapEntry* entry) {
    for (size_t i = *position; i < map->capacity; i++) {
        if (map->tags[i] & MAP_EMPTY) continue;
        const byte* slot = mapSlot(map, i);
        entry->key = 0;
        entry->keyString = string{nullptr, 0};
        if (map->keys == HashMapKeys_string) {
            const MapStringKey* stored = (const MapStringKey*)slot;
            entry->keyString = string{stored->str, stored->length};
        } else {
            memcpy(&entry->key, slot, sizeof entry->key);
        }
        entry->value = (void*)(slot + map->valueOffset);
        *position = i + 1;
        return true;
    }
    *position = map->capacity;
    return false;
}

size_t hashMapLongestProbe(const HashMap* map) {
    size_t longest = 0;
    for (size_t i = 0; i < map->capacity; i++) {
        if (map->tags[i] & MAP_EMPTY) continue;
        size_t distance = (i - mapHomeOfSlot(map, mapSlot(map, i))) & (map->capacity - 1);
        if (distance > longest) longest = distance;
    }
    return longest;
}

// ---------------------------------------------------------------------------
// String builder

static const size_t BUILDER_FIRST_BYTES = 64;

StringBuilder strBuilder(Arena* arena) {
    return StringBuilder{arena, nullptr, 0, 0, false};
}

// Room for `more` bytes after the text: in place while the text is the
// arena's last allocation, else in a new block of at least twice the size.
static bool builderReserve(StringBuilder* builder, size_t more) {
    if (builder->failed) return false;
    if (builder->capacity - builder->length >= more) return true;
    if (more > SIZE_MAX / 2 - builder->length) {
        builder->failed = true;
        return false;
    }
    size_t needed = builder->length + more;
    size_t wanted = builder->capacity * 2;
    if (wanted < needed) wanted = needed;
    if (wanted < BUILDER_FIRST_BYTES) wanted = BUILDER_FIRST_BYTES;
    Arena* arena = builder->arena;
    if (builder->data && builder->data + builder->capacity == (char*)arena->memory + arena->head) {
        size_t free = arena->capacity - arena->head;
        size_t grow = wanted - builder->capacity;
        if (free < grow) grow = needed - builder->capacity;
        if (pushSize(arena, grow)) {
            builder->capacity += grow;
            return true;
        }
    }
    char* block = (char*)pushSize(arena, wanted);
    if (!block) block = (char*)pushSize(arena, wanted = needed);
    if (!block) {
        builder->failed = true;
        return false;
    }
    if (builder->length) memcpy(block, builder->data, builder->length);
    builder->data = block;
    builder->capacity = wanted;
    return true;
}

void strBuilderAppendBytes(StringBuilder* builder, const void* bytes, size_t count) {
    if (count == 0 || builder->failed) return;
    // The bytes may be the builder's own, which a move to a new block leaves
    // in place in the arena (nothing is freed), so the copy below still reads
    // them.
    if (!builderReserve(builder, count)) return;
    memmove(builder->data + builder->length, bytes, count);
    builder->length += count;
}

void strBuilderAppend(StringBuilder* builder, string str) {
    strBuilderAppendBytes(builder, str.str, str.length);
}

void strBuilderAppendByte(StringBuilder* builder, char c) {
    if (!builderReserve(builder, 1)) return;
    builder->data[builder->length++] = c;
}

static bool builderSink(void* user, const char* bytes, int32 length) {
    StringBuilder* builder = (StringBuilder*)user;
    strBuilderAppendBytes(builder, bytes, (size_t)length);
    return !builder->failed;
}

void strBuilderPrintfv(StringBuilder* builder, const char* fmt, va_list args) {
    if (builder->failed) return;
    char buffer[FORMAT_PIECE_BYTES];
    va_list copy;
    va_copy(copy, args);
    bool whole = formatPieces(builderSink, builder, buffer, fmt, copy);
    va_end(copy);
    if (!whole) builder->failed = true;
}

}  // namespace orvek

void orvek_unchecked::strBuilderPrintf(orvek::StringBuilder* builder, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    orvek::strBuilderPrintfv(builder, fmt, list);
    va_end(list);
}

namespace orvek {

string strBuilderFinish(StringBuilder* builder) {
    string result = {nullptr, 0};
    if (builderReserve(builder, 1)) {
        builder->data[builder->length] = 0;
        result = string{builder->data, builder->length};
        Arena* arena = builder->arena;
        char* end = builder->data + builder->capacity;
        if (end == (char*)arena->memory + arena->head) arenaPopTo(arena, builder->data + builder->length + 1);
    }
    *builder = strBuilder(builder->arena);
    return result;
}

}  // namespace orvek
