// Differential fuzzing of the hash map: puts, finds and removes on a string
// map and a uint64 map, the same on std::unordered_map, with the entry count
// compared after every step and the whole contents (by iteration) at the end.
// A put the arena cannot hold must leave the map as it was.
//
// Input layout: control byte, arena byte, then operations, each an op byte and
// (for string keys) a length byte and that many key bytes.
//   control bits 0-1: hash mask: all bits, 0 (every key collides), 0xFF, 0x3FFF
//   control bit 2:    the string map copies its keys (else borrows them)
//   control bit 3:    map key bytes to 'a' and 'b', so equal keys are common
//   arena byte:       capacity in KiB (0: the whole fuzz arena), head offset from bits 0-2
//   op bits 0-1:      put, put, find, remove; bit 2: uint64 key (else string)
//   op bits 3-7:      the uint64 key's value (32 keys), or nothing
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_support.h"
#include "orveklib/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in = {data, size, 0};
    uint8_t control = in.u8(), arenaByte = in.u8();
    static const uint64 masks[] = {~(uint64)0, 0, 0xFF, 0x3FFF};
    size_t capacity = arenaByte >> 3 ? (size_t)(arenaByte >> 3) * 1024 : FUZZ_ARENA_BYTES;
    Arena* arena = fuzzArena(arenaByte & 7, capacity);

    HashMapOf<string, uint64> names;
    HashMapOf<uint64, uint64> numbers;
    hashMapInit(&names, arena, (control & 4) != 0);
    hashMapInit(&numbers, arena);
    names.untyped.hashMask = numbers.untyped.hashMask = masks[control & 3];
    std::unordered_map<std::string, uint64> nameModel;
    std::unordered_map<uint64, uint64> numberModel;
    // Borrowed keys must outlive their entries: every key's bytes are kept.
    std::vector<HeapString*> keys;

    for (uint64 step = 1; in.left() > 0; step++) {
        uint8_t op = in.u8();
        bool put = (op & 3) < 2, find = (op & 3) == 2;
        if (op & 4) {
            uint64 key = (uint64)(op >> 3) * 0x9E3779B97F4A7C15ull;
            if (put) {
                bool added = false;
                uint64* at = hashMapPut(&numbers, key, step, &added);
                if (!at) {
                    FUZZ_CHECK(numberModel.count(key) == 0);
                } else {
                    FUZZ_CHECK(added == (numberModel.count(key) == 0));
                    numberModel[key] = step;
                }
            } else if (find) {
                uint64* at = hashMapFind(&numbers, key);
                auto it = numberModel.find(key);
                FUZZ_CHECK((at != nullptr) == (it != numberModel.end()));
                if (at) FUZZ_CHECK(*at == it->second);
            } else {
                FUZZ_CHECK(hashMapRemove(&numbers, key) == (numberModel.erase(key) == 1));
            }
        } else {
            std::string bytes = in.bytes(in.u8() % 65);
            if (control & 8) {
                for (char& c : bytes) c = (char)('a' + (c & 1));
            }
            keys.push_back(new HeapString(bytes, true));
            string key = keys.back()->view();
            if (put) {
                bool added = false;
                uint64* at = hashMapPut(&names, key, step, &added);
                if (!at) {
                    FUZZ_CHECK(nameModel.count(bytes) == 0);
                } else {
                    FUZZ_CHECK(added == (nameModel.count(bytes) == 0));
                    nameModel[bytes] = step;
                }
            } else if (find) {
                uint64* at = hashMapFind(&names, key);
                auto it = nameModel.find(bytes);
                FUZZ_CHECK((at != nullptr) == (it != nameModel.end()));
                if (at) FUZZ_CHECK(*at == it->second);
            } else {
                FUZZ_CHECK(hashMapRemove(&names, key) == (nameModel.erase(bytes) == 1));
            }
        }
        FUZZ_CHECK(hashMapCount(&names) == nameModel.size());
        FUZZ_CHECK(hashMapCount(&numbers) == numberModel.size());
    }

    size_t position = 0, seen = 0;
    string name;
    uint64* value;
    while (hashMapNext(&names, &position, &name, &value)) {
        auto it = nameModel.find(text(name));
        FUZZ_CHECK(it != nameModel.end() && it->second == *value);
        seen++;
    }
    FUZZ_CHECK(seen == nameModel.size());
    position = seen = 0;
    uint64 number;
    while (hashMapNext(&numbers, &position, &number, &value)) {
        auto it = numberModel.find(number);
        FUZZ_CHECK(it != numberModel.end() && it->second == *value);
        seen++;
    }
    FUZZ_CHECK(seen == numberModel.size());
    FUZZ_CHECK(untouchedFrom(arena, arena->head));
    for (HeapString* key : keys) delete key;
    return 0;
}
