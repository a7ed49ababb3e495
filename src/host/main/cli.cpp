// src/host/main/cli.cpp — which verb, the program's help and version, and what the verbs share.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/main/options.h"
#include "host/main/verbs.h"

#ifndef ZANTCOMM_VERSION
// Picks the program's action from its first argument: help and version are answered at once, a
// known verb gets the rest of the line, and a leading option means serve. The verbs share
// usage_error and whole_number for reporting bad options and reading bounded numbers.
#define ZANTCOMM_VERSION "0"
#endif

namespace {
const char* const USAGE =
    "usage: zantcomm-host [serve] --listen tcp://ADDR:PORT|tls://ADDR:PORT ... [options]\n"
    "       zantcomm-host calls [--since TIME] [--outcome WORD] [--format table|json|csv] [--store STORE]\n"
    "       zantcomm-host export [--call N] [--format lines|jsonl|csv] [--out FILE] [--store STORE]\n"
    "       zantcomm-host backup --to FILE [--store FILE]\n"
    "       zantcomm-host VERB --help\n"
    "\n"
    "serve takes calls and keeps their claims; calls lists the calls; export gives the claims\n"
    "back; backup copies a live store. `zantcomm-host VERB --help` lists a verb's options.\n";

struct Named { const char* name; int (*run)(int, char**); };
const Named VERBS[] = {{"serve", serve_main}, {"calls", calls_main}, {"export", export_main}, {"backup", backup_main}};
}  // namespace

int usage_error(const Verb& verb, const std::string& message) {
    std::fprintf(stderr, "zantcomm-host %s: %s\n(zantcomm-host %s --help lists its options)\n", verb.name, message.c_str(), verb.name);
    return EXIT_USAGE;
}

bool whole_number(const std::string& text, long low, long high, long& out) {
    // Without this test an empty text would pass as 0, since strtol would stop at the terminating
    // null.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would reject a valid number.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // Any text left after the digits fails, as in "12x"; out then keeps its former value.
    if (errno || *end || value < low || value > high) return false;
    out = value;
    return true;
}

int host_main(int argc, char** argv) {
    std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (first == "--version") {
        std::printf("zantcomm-host %s\n", ZANTCOMM_VERSION);
        return EXIT_OK;
    }
    // Dropping one argument leaves the verb's name in argv[0], so its options start at argv[1],
    // just as they do when serve runs by default.
    for (const Named& verb : VERBS)
        if (first == verb.name) return verb.run(argc - 1, argv + 1);
    if (first.empty()) {
        std::fprintf(stderr, "zantcomm-host: nothing to do\n%s", USAGE);
        return EXIT_USAGE;
    }
    if (first[0] != '-') {
        std::fprintf(stderr, "zantcomm-host: no verb %s\n%s", first.c_str(), USAGE);
        return EXIT_USAGE;
    }
    return serve_main(argc, argv);   // serve is the default: its options follow the program's name
}
