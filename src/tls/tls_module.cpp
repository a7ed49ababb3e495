// src/tls/tls_module.cpp — the module's one exported symbol, its table, and the note that says
// which build it belongs to.
#include "tls/tls_module.h"

namespace {
constexpr size_t note_padded(size_t bytes) { return (bytes + 3) / 4 * 4; }

struct ModuleNote {   // an ELF note: sizes and type, then name and description padded to 4 bytes
    uint32_t name_bytes, identity_bytes, type;
    char name[note_padded(sizeof TLS_MODULE_NOTE_NAME)];
    char identity[note_padded(sizeof TLS_MODULE_IDENTITY)];
};
}  // namespace

__attribute__((section(".note.zantcomm"), used, aligned(4))) const ModuleNote zantcomm_module_note = {
    sizeof TLS_MODULE_NOTE_NAME, sizeof TLS_MODULE_IDENTITY, TLS_MODULE_NOTE_TYPE, "zantcomm", TLS_MODULE_IDENTITY};

extern "C" __attribute__((visibility("default"))) const TlsModule* zantcomm_tls_module() {
    static const TlsModule table = {ZANTCOMM_VERSION,  sizeof(TlsModule), tls_openssl_client, tls_digest_begin,
                                    tls_digest_update, tls_digest_end,    tls_digest_free};
    return &table;
}
