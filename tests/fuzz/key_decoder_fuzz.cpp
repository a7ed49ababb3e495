// tests/fuzz/key_decoder_fuzz.cpp — any bytes from the terminal, in any pieces: each call takes
// what it says within what it was given, a key is a character or 0 and a scan code, and the same
// bytes give the same keys however the reads cut them.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/linux/terminal/key_decoder.h"

#define CHECK(condition) \
    do {                 \
        if (!(condition)) std::abort(); \
    } while (0)

namespace {
// The keys the bytes make: decoded as they come in pieces (the first byte of input says how
// long each read is), waiting for more while a piece may go on, and at the end as time passes.
std::vector<int> keys_of(const uint8_t* data, size_t size, size_t piece) {
    std::vector<int> keys;
    std::vector<uint8_t> pending;
    size_t fed = 0;
    while (fed < size || !pending.empty()) {
        size_t take = std::min(piece, size - fed);
        pending.insert(pending.end(), data + fed, data + fed + take);
        fed += take;
        bool more = fed < size;
        size_t used_total = 0;
        while (used_total < pending.size()) {
            DosKey key;
            int left = static_cast<int>(pending.size() - used_total);
            int used = decode_key(pending.data() + used_total, left, more, &key);
            CHECK(used >= 0 && used <= left);
            if (used == 0) {
                CHECK(more);   // without more to come, every call takes a byte
                break;
            }
            CHECK(key.length >= 0 && key.length <= 2);
            if (key.length == 2) CHECK(key.bytes[0] == 0);
            for (int k = 0; k < key.length; ++k) keys.push_back(key.bytes[k]);
            used_total += static_cast<size_t>(used);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used_total));
    }
    return keys;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 16;
    std::vector<int> cut = keys_of(data + 1, size - 1, piece);
    std::vector<int> whole = keys_of(data + 1, size - 1, size);
    CHECK(cut.size() <= 2 * (size - 1));
    CHECK(cut == whole);
    return 0;
}
