// src/launcher/sha256.cpp — SHA-256 by OpenSSL's EVP, inside the TLS module.
#include "launcher/sha256.h"

#include <cstdio>

#include "tls/tls_module.h"

namespace {
// Wraps a digest handle from the TLS module; where the module can't be had, updates do nothing and
// hex() returns an empty string, with the reason printed once per process.
const TlsModule* digests() {
    std::string error;
    const TlsModule* module = tls_module(&error);
    static bool told = false;
    if (module == nullptr && !told) {
        told = true;
        std::fprintf(stderr, "zantcomm: no SHA-256 of the claims file: %s\n", error.c_str());
    }
    return module;
}
}  // namespace

Sha256::Sha256() {
    if (const TlsModule* module = digests()) digest_ = module->digest_begin();
}

Sha256::~Sha256() {
    // A non-null digest_ means the module was loaded, so the result is used without a check.
    if (digest_ != nullptr) tls_module(nullptr)->digest_free(digest_);
}

void Sha256::update(const uint8_t* bytes, size_t count) {
    if (digest_ != nullptr) tls_module(nullptr)->digest_update(digest_, bytes, count);
}

std::string Sha256::hex() {
    if (digest_ == nullptr) return "";
    void* digest = digest_;
    // Cleared first so that the destructor leaves the handle alone and a second hex() returns an
    // empty string.
    digest_ = nullptr;
    return tls_module(nullptr)->digest_end(digest);
}
