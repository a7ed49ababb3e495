// src/launcher/sha256.h — SHA-256 (FIPS 180-4), for the report's fingerprint of the claims file,
// made by OpenSSL through the TLS module (tls/tls_module.h), loaded at the first hash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const uint8_t* bytes, size_t count);
    // The digest in lower-case hexadecimal; ends the hashing. Empty where the module could not
    // be loaded (the reason is said on stderr once).
    std::string hex();

private:
    void* digest_ = nullptr;
};
