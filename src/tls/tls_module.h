// src/tls/tls_module.h — the program's OpenSSL as a module of its own (zantcomm-tls.so), loaded
// with dlopen() when a run first needs it: a tls:// target, or a claims file's SHA-256. A run
// that needs neither loads neither libssl nor libcrypto. The receiver links the same code directly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tls/tls.h"

// Everything the module gives, behind its one exported symbol.
struct TlsModule {
    const char* build;   // the version it was built as: a module of another build is refused
    size_t size;         // sizeof(TlsModule) as it was built
    std::unique_ptr<TlsClientContext> (*client)(const TlsOptions& options, std::string* error);
    void* (*digest_begin)();                                   // SHA-256; nullptr when OpenSSL has none
    void (*digest_update)(void* digest, const uint8_t* bytes, size_t count);
    std::string (*digest_end)(void* digest);                   // lower-case hex; frees the digest
    void (*digest_free)(void* digest);
};

constexpr const char* TLS_MODULE_FILE = "zantcomm-tls.so";
// The module says whose build it is in an ELF note, read from the file before any of its code
// runs: its name, its type, and the identity both sides were built with.
constexpr const char TLS_MODULE_NOTE_NAME[] = "zantcomm";
constexpr uint32_t TLS_MODULE_NOTE_TYPE = 1;
#define TLS_MODULE_IDENTITY "zantcomm-tls " ZANTCOMM_VERSION
constexpr const char* TLS_MODULE_ENTRY = "zantcomm_tls_module";
extern "C" const TlsModule* zantcomm_tls_module();

// The module, loaded on the first call (beside the binary, as in the build tree, else in the
// package's private folder below the binary's prefix); nullptr, with the reason, where it
// cannot be. Later calls give the same answer.
const TlsModule* tls_module(std::string* error);
// The module at `path`, if it is this build's and none but root or this user could have changed
// it or the folders above it: judged on its descriptor, which is what is then loaded.
const TlsModule* tls_module_open(const std::string& path, std::string* error);

// Inside the module: what the table points at.
std::unique_ptr<TlsClientContext> tls_openssl_client(const TlsOptions& options, std::string* error);
void* tls_digest_begin();
void tls_digest_update(void* digest, const uint8_t* bytes, size_t count);
std::string tls_digest_end(void* digest);
void tls_digest_free(void* digest);
