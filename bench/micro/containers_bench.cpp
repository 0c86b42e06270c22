// The containers against their standard and abseil peers. Each row is one
// benchmark that times its peers itself, alternating: ROUNDS rounds (11, or
// ORVEK_BENCH_ROUNDS), each timing every peer once, one after another (each
// round starting with the next peer), so that a change in the machine's load
// falls on all of them alike. Counters:
// <peer>_ns, the median time per operation of each peer over the rounds, and
// for each peer the library is measured against, x_<peer>, the median over
// the rounds of the library's time divided by the peer's (below 1: faster),
// with the lowest and highest of those ratios (<peer>_lo, <peer>_hi).
//
// Map rows, for 1,000,000 uint64 keys and 1,000,000 string keys of 8-32
// random letters (values uint64): insert into an empty map (no size given),
// successful lookups in a random order, failed lookups of as many absent keys,
// and a mixed row of half present and half absent keys, shuffled. Peers:
// std::unordered_map (std::hash) and absl::flat_hash_map (absl::Hash). The
// library's map copies string keys into its arena, as the peers copy them into
// their std::string; it gets a fresh arena before each insert pass, as the
// peers' maps are emptied (neither is timed).
//
// Array rows: 10^8 uint32 pushed onto GrowArrayOf<uint32> and std::vector,
// with the final size given first (first capacity / reserve) and without.
// Both get fresh memory each pass (a new arena, a new allocation), so both pay
// the same page faults.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <ratio>
#include <string>
#include <unordered_map>
#include <vector>

#include "orveklib/core.h"

namespace {

const size_t MAP_KEYS = 1000000;
const size_t ARRAY_PUSHES = 100000000;

// The keys: `present` are inserted, `absent` never are; `mixed` is half of
// each, shuffled; `order` is the present keys shuffled.
template <typename Key>
struct KeySet {
    std::vector<Key> present, absent, order, mixed;
};

std::string randomLetters(std::mt19937_64& random) {
    size_t length = 8 + random() % 25;
    std::string s(length, ' ');
    for (char& c : s) c = (char)('a' + random() % 26);
    return s;
}

template <typename Key>
Key randomKey(std::mt19937_64& random);
template <>
uint64 randomKey<uint64>(std::mt19937_64& random) {
    return random();
}
template <>
std::string randomKey<std::string>(std::mt19937_64& random) {
    return randomLetters(random);
}

template <typename Key>
const KeySet<Key>& keySet() {
    static KeySet<Key>* keys = nullptr;
    if (keys) return *keys;
    keys = new KeySet<Key>;
    std::mt19937_64 random(2104);
    std::unordered_map<Key, bool> seen;
    while (keys->present.size() < MAP_KEYS || keys->absent.size() < MAP_KEYS) {
        Key key = randomKey<Key>(random);
        if (!seen.emplace(key, true).second) continue;
        (keys->present.size() < MAP_KEYS ? keys->present : keys->absent).push_back(key);
    }
    keys->order = keys->present;
    std::shuffle(keys->order.begin(), keys->order.end(), random);
    keys->mixed.assign(keys->order.begin(), keys->order.begin() + MAP_KEYS / 2);
    keys->mixed.insert(keys->mixed.end(), keys->absent.begin(), keys->absent.begin() + MAP_KEYS / 2);
    std::shuffle(keys->mixed.begin(), keys->mixed.end(), random);
    return *keys;
}

// The library's map behind the peers' interface.
string view(const std::string& s) {
    return string{(char*)s.data(), s.size()};
}

struct OrvekMap {
    Arena* arena;
    HashMapOf<uint64, uint64> numbers;
    HashMapOf<string, uint64> names;
    OrvekMap() : arena(nullptr) { reset(); }
    ~OrvekMap() { arenaFree(arena); }
    // A fresh arena, so that the map pays for first touching its memory as a
    // peer does for memory it maps anew.
    void reset() {
        if (arena) arenaFree(arena);
        arena = arenaAlloc((size_t)1 << 30);
        if (!arena) abort();  // no 1 GiB of address space: nothing to measure
        hashMapInit(&numbers, arena);
        hashMapInit(&names, arena, true);
    }
    void insert(uint64 key, uint64 value) { hashMapPut(&numbers, key, value); }
    void insert(const std::string& key, uint64 value) { hashMapPut(&names, view(key), value); }
    bool find(uint64 key) const { return hashMapFind(&numbers, key) != nullptr; }
    bool find(const std::string& key) const { return hashMapFind(&names, view(key)) != nullptr; }
};

template <typename Key>
struct StdMap {
    std::unordered_map<Key, uint64> map;
    void reset() { map = std::unordered_map<Key, uint64>(); }
    void insert(const Key& key, uint64 value) { map.emplace(key, value); }
    bool find(const Key& key) const { return map.find(key) != map.end(); }
};

template <typename Key>
struct AbslMap {
    absl::flat_hash_map<Key, uint64> map;
    void reset() { map = absl::flat_hash_map<Key, uint64>(); }
    void insert(const Key& key, uint64 value) { map.emplace(key, value); }
    bool find(const Key& key) const { return map.find(key) != map.end(); }
};

int rounds() {
    const char* text = getenv("ORVEK_BENCH_ROUNDS");
    int n = text ? atoi(text) : 0;
    return n > 0 ? n : 11;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs pass(peer) for every peer, round after round; pass returns the
// nanoseconds it timed. Peer 0 is the library.
void alternate(benchmark::State& state, const std::vector<const char*>& peers, size_t ops,
               const std::function<double(size_t peer)>& pass) {
    for (auto _ : state) {
        std::vector<std::vector<double>> times(peers.size());
        // Each round starts with the next peer, so that none always follows
        // the same one (and finds the caches as that one left them).
        for (int round = 0; round < rounds(); round++) {
            for (size_t k = 0; k < peers.size(); k++) {
                size_t peer = (round + k) % peers.size();
                times[peer].push_back(pass(peer) / (double)ops);
            }
        }
        for (size_t peer = 0; peer < peers.size(); peer++) {
            state.counters[std::string(peers[peer]) + "_ns"] = median(times[peer]);
            if (peer == 0) continue;
            std::vector<double> ratios;
            for (size_t r = 0; r < times[0].size(); r++) ratios.push_back(times[0][r] / times[peer][r]);
            state.counters[std::string("x_") + peers[peer]] = median(ratios);
            state.counters[std::string(peers[peer]) + "_lo"] = *std::min_element(ratios.begin(), ratios.end());
            state.counters[std::string(peers[peer]) + "_hi"] = *std::max_element(ratios.begin(), ratios.end());
        }
    }
}

double nanosecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

const std::vector<const char*> MAP_PEERS = {"orvek", "std", "absl"};

// The three maps of one key type, filled with the present keys once and shared
// by the lookup rows.
template <typename Key>
struct FilledMaps {
    OrvekMap orvek;
    StdMap<Key> standard;
    AbslMap<Key> absl;
};

template <typename Map, typename Key>
void fill(Map* map, const KeySet<Key>& keys) {
    for (size_t i = 0; i < keys.present.size(); i++) map->insert(keys.present[i], i);
}

template <typename Key>
FilledMaps<Key>& filledMaps() {
    static FilledMaps<Key>* maps = nullptr;
    if (!maps) {
        maps = new FilledMaps<Key>;
        fill(&maps->orvek, keySet<Key>());
        fill(&maps->standard, keySet<Key>());
        fill(&maps->absl, keySet<Key>());
    }
    return *maps;
}

template <typename Key>
void mapInsert(benchmark::State& state) {
    const KeySet<Key>& keys = keySet<Key>();
    OrvekMap orvek;
    StdMap<Key> standard;
    AbslMap<Key> absl;
    alternate(state, MAP_PEERS, keys.present.size(), [&](size_t peer) {
        auto timed = [&](auto* map) {
            map->reset();
            auto start = std::chrono::steady_clock::now();
            fill(map, keys);
            benchmark::ClobberMemory();
            return nanosecondsSince(start);
        };
        return peer == 0 ? timed(&orvek) : peer == 1 ? timed(&standard) : timed(&absl);
    });
}

template <typename Key>
void mapLookup(benchmark::State& state, const std::vector<Key> KeySet<Key>::*probes, size_t expectFound) {
    const KeySet<Key>& keys = keySet<Key>();
    FilledMaps<Key>& maps = filledMaps<Key>();
    const std::vector<Key>& probe = keys.*probes;
    alternate(state, MAP_PEERS, probe.size(), [&](size_t peer) {
        auto timed = [&](const auto* map) {
            auto start = std::chrono::steady_clock::now();
            size_t found = 0;
            for (const Key& key : probe) found += map->find(key);
            double elapsed = nanosecondsSince(start);
            if (found != expectFound) state.SkipWithError("wrong number of keys found");
            return elapsed;
        };
        return peer == 0 ? timed(&maps.orvek) : peer == 1 ? timed(&maps.standard) : timed(&maps.absl);
    });
}

template <typename Key>
void mapFound(benchmark::State& state) {
    mapLookup<Key>(state, &KeySet<Key>::order, MAP_KEYS);
}

template <typename Key>
void mapMissing(benchmark::State& state) {
    mapLookup<Key>(state, &KeySet<Key>::absent, 0);
}

template <typename Key>
void mapMixed(benchmark::State& state) {
    mapLookup<Key>(state, &KeySet<Key>::mixed, MAP_KEYS / 2);
}

template <bool sized>
void arrayPush(benchmark::State& state) {
    alternate(state, {"orvek", "vector"}, ARRAY_PUSHES, [](size_t peer) {
        auto start = std::chrono::steady_clock::now();
        if (peer == 0) {
            Arena* arena = arenaAlloc((size_t)1 << 30);
            if (!arena) abort();
            GrowArrayOf<uint32> array;
            growArrayInit(&array, arena, sized ? ARRAY_PUSHES : 0);
            for (uint32 i = 0; i < (uint32)ARRAY_PUSHES; i++) growArrayPush(&array, i);
            benchmark::DoNotOptimize(growArrayAt(&array, ARRAY_PUSHES - 1));
            double elapsed = nanosecondsSince(start);
            arenaFree(arena);
            return elapsed;
        }
        double elapsed;
        {
            std::vector<uint32> vector;
            if (sized) vector.reserve(ARRAY_PUSHES);
            for (uint32 i = 0; i < (uint32)ARRAY_PUSHES; i++) vector.push_back(i);
            benchmark::DoNotOptimize(vector.data());
            elapsed = nanosecondsSince(start);
        }
        return elapsed;
    });
}

}  // namespace

// One pass of alternating rounds each, however many repetitions are asked for.
#define ORVEK_ROW(fn, name) BENCHMARK(fn)->Name(name)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)

ORVEK_ROW(mapInsert<uint64>, "Map.insert_u64");
ORVEK_ROW(mapFound<uint64>, "Map.found_u64");
ORVEK_ROW(mapMissing<uint64>, "Map.missing_u64");
ORVEK_ROW(mapMixed<uint64>, "Map.mixed_u64");
ORVEK_ROW(mapInsert<std::string>, "Map.insert_str");
ORVEK_ROW(mapFound<std::string>, "Map.found_str");
ORVEK_ROW(mapMissing<std::string>, "Map.missing_str");
ORVEK_ROW(mapMixed<std::string>, "Map.mixed_str");
ORVEK_ROW(arrayPush<true>, "Array.push_sized");
ORVEK_ROW(arrayPush<false>, "Array.push_unsized");
