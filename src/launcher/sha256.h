// src/launcher/sha256.h — SHA-256 (FIPS 180-4), for the report's fingerprint of the claims file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    void update(const uint8_t* bytes, size_t count);
    std::string hex();                   // the digest in lower-case hexadecimal; ends the hashing

private:
    void block(const uint8_t* bytes);

    uint32_t state_[8];
    uint8_t pending_[64];
    size_t pending_count_ = 0;
    uint64_t total_bytes_ = 0;
};
