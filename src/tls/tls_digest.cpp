// src/tls/tls_digest.cpp — SHA-256 through OpenSSL's EVP, for the claims file's fingerprint.
#include <openssl/evp.h>

#include <cstdio>

#include "tls/tls_module.h"

// Computes a SHA-256 in steps over an EVP_MD_CTX that callers hold as a void*, so no OpenSSL type
// shows in the interface. A digest that began takes its updates and then goes either to
// tls_digest_end(), which frees it, or to tls_digest_free() when no result is wanted, never to
// both.
void* tls_digest_begin() {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    if (digest != nullptr && EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) == 1) return digest;
    EVP_MD_CTX_free(digest);
    return nullptr;
}

void tls_digest_update(void* digest, const uint8_t* bytes, size_t count) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest), bytes, count);
}

std::string tls_digest_end(void* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string hex;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(digest), value, &length) == 1) {
        char pair[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(pair, sizeof pair, "%02x", value[i]);
            hex += pair;
        }
    }
    // Freed whether or not the final step worked; a failure returns empty text, a success 64
    // digits.
    tls_digest_free(digest);
    return hex;
}

void tls_digest_free(void* digest) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest)); }
