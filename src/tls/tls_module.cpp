// src/tls/tls_module.cpp — the module's one exported symbol: its table.
#include "tls/tls_module.h"

extern "C" __attribute__((visibility("default"))) const TlsModule* zantcomm_tls_module() {
    static const TlsModule table = {ZANTCOMM_VERSION,  sizeof(TlsModule), tls_openssl_client, tls_digest_begin,
                                    tls_digest_update, tls_digest_end,    tls_digest_free};
    return &table;
}
