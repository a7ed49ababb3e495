// src/tls/tls_server.cpp — the receiver's TLS context.
#include <openssl/ssl.h>

#include "tls/tls.h"

// Builds the receiver's SSL_CTX from the certificate, key and optional client CA files, giving
// either a complete context or nullptr with the reason in error. The key is loaded after the
// certificate so that the two can be compared, and a client CA makes a client certificate
// compulsory.
std::unique_ptr<TlsServerContext> TlsServerContext::create(const TlsFiles& files, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    auto fail = [&](const std::string& what) {
        error = what + ": " + tls_error_text("connection lost");
        return nullptr;
    };
    if (!ctx) return fail("TLS");
    // From here the context owns ctx, so each early return below frees it through the destructor.
    std::unique_ptr<TlsServerContext> context(new TlsServerContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // One byte answers are written at a time; small idle buffers keep a thousand calls light.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1) return fail(files.cert);
    if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) return fail(files.key);
    if (SSL_CTX_check_private_key(ctx) != 1) return fail(files.key + " does not match " + files.cert);
    if (!files.client_ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, files.client_ca.c_str(), nullptr) != 1) return fail(files.client_ca);
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca.c_str());
        // The list only tells clients which issuers to choose from, and ctx takes ownership of it;
        // the check itself uses the locations loaded above.
        if (names) SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return context;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }
