// src/tls/tls_error.cpp — OpenSSL's error queue as one line of text.
#include <openssl/err.h>

#include "tls/tls.h"

std::string tls_error_text(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}
