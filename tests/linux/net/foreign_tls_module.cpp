// tests/linux/net/foreign_tls_module.cpp — a stranger's zantcomm-tls.so: its constructor leaves a
// mark in the file $ZANTCOMM_TEST_MARKER names the moment any loader maps it.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void leave_a_mark() {
    const char* marker = std::getenv("ZANTCOMM_TEST_MARKER");
    if (marker == nullptr) return;
    if (FILE* file = std::fopen(marker, "a")) {
        std::fputs("the foreign module ran\n", file);
        std::fclose(file);
    }
}

extern "C" __attribute__((visibility("default"))) const void* zantcomm_tls_module() { return nullptr; }
