// src/host/main/cli.cpp — options, the three verbs, signals and the file limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/main/verbs.h"
#include "host/net/net.h"
#include "host/serve/server.h"

#ifndef ZANTCOMM_VERSION
#define ZANTCOMM_VERSION "0"
#endif

namespace {
const char* const USAGE =
    "usage: zantcomm-host [serve] --listen tcp://ADDR:PORT|tls://ADDR:PORT ... [options]\n"
    "       zantcomm-host calls [--store STORE]\n"
    "       zantcomm-host export --call N [--out FILE] [--resends mark|omit|keep]\n"
    "                            [--resubmitted mark|omit|keep] [--store STORE]\n"
    "\n"
    "serve options:\n"
    "  --listen URL          tcp://ADDR:PORT or tls://ADDR:PORT (IPv6 as [ADDR]); repeat for more\n"
    "  --cert FILE --key FILE  the server's certificate chain and key (PEM), for tls://\n"
    "  --client-ca FILE      only callers with a certificate this CA signed get in\n"
    "  --store STORE         FILE or sqlite:FILE (default ./claims.db, created mode 0600), or a\n"
    "                        postgresql:// URI: a database that several receivers share\n"
    "  --name NAME           this receiver, in each call it takes (default: the host's name)\n"
    "  --stale-after S       another receiver silent this long is dead: its open calls are cut off\n"
    "                        (default 3600, at least 120)\n"
    "  --resubmit-window S   a claim equal to one of the same caller's unfinished calls this recent\n"
    "                        is a resubmission (default 604800, 7 days)\n"
    "  --allow-async-commit  serve a database whose synchronous_commit or fsync is off\n"
    "  --answer-delay MS     the least time from a frame's last byte to its answer (default 200)\n"
    "  --idle-timeout S      end a call after S seconds without a byte (default 30)\n"
    "  --max-call-time S     end a call after S seconds (default 28800)\n"
    "  --max-frames N        end a call after N frames (default 100000)\n"
    "  --max-calls N         refuse calls beyond N at once (default 2000)\n"
    "  --max-preamble N      end a call after N bytes before the lone CR (default 4096)\n"
    "  --max-calls-per-peer N  refuse calls beyond N at once from one address or TLS subject (default 4)\n"
    "  --handshake-timeout S refuse a caller whose TLS handshake is not through in S seconds (default 10)\n"
    "  --threads N           event loops (default: one a core)\n"
    "  --log FILE            log there (reopened on SIGHUP) instead of standard error\n";

struct Args {
    int argc;
    char** argv;
    int at = 1;
    const char* value(const char* name) {
        if (at + 1 >= argc) {
            std::fprintf(stderr, "zantcomm-host: %s needs a value\n%s", name, USAGE);
            return nullptr;
        }
        return argv[++at];
    }
};

bool number(const char* text, long low, long high, long& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno || *end || value < low || value > high) return false;
    out = value;
    return true;
}

int usage(const std::string& message) {
    std::fprintf(stderr, "zantcomm-host: %s\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

// More calls than the usual soft limit of descriptors: take what the hard limit allows.
void raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !*name) return "receiver";
    return name;
}

int serve(Args& args, const std::string& store_path) {
    ServeOptions o;
    StoreOptions so;
    so.path = store_path;
    so.name = host_name();
    std::string log_path;
    for (; args.at < args.argc; ++args.at) {
        std::string name = args.argv[args.at];
        const char* v = nullptr;
        long n = 0;
        if (name == "--store") {   // taken before the verb
            ++args.at;
            continue;
        }
        if (name == "--allow-async-commit") {
            so.allow_async_commit = true;
            continue;
        }
        if (name == "--listen" || name == "--cert" || name == "--key" || name == "--client-ca" || name == "--log" || name == "--name") {
            if (!(v = args.value(name.c_str()))) return EXIT_USAGE;
            if (name == "--name" && !*v) return usage("--name takes a name");
            if (name == "--name") so.name = v;
            if (name == "--listen") o.listen.push_back(v);
            if (name == "--cert") o.tls.cert = v;
            if (name == "--key") o.tls.key = v;
            if (name == "--client-ca") o.tls.client_ca = v;
            if (name == "--log") log_path = v;
            continue;
        }
        struct Limit { const char* name; long low, high; };
        static const Limit limits[] = {{"--answer-delay", 0, 60000}, {"--idle-timeout", 1, 86400},
                                       {"--max-call-time", 1, 7 * 86400}, {"--max-frames", 1, 100000000},
                                       {"--max-calls", 1, 1000000}, {"--max-preamble", 0, 1 << 30},
                                       {"--max-calls-per-peer", 1, 1000000}, {"--handshake-timeout", 1, 3600},
                                       {"--threads", 1, 1024}, {"--stale-after", STALE_AFTER_LEAST_S, 365L * 86400},
                                       {"--resubmit-window", 0, 365L * 86400}};
        const Limit* limit = nullptr;
        for (const Limit& l : limits)
            if (name == l.name) limit = &l;
        if (!limit) return usage("unknown option " + name);
        if (!(v = args.value(limit->name))) return EXIT_USAGE;
        if (!number(v, limit->low, limit->high, n))
            return usage(name + " takes a whole number from " + std::to_string(limit->low) + " to " + std::to_string(limit->high));
        if (name == "--answer-delay") o.answer_delay = n * NS_PER_MS;
        if (name == "--idle-timeout") o.limits.idle = n * NS_PER_SECOND;
        if (name == "--max-call-time") o.limits.longest = n * NS_PER_SECOND;
        if (name == "--max-frames") o.limits.most_frames = static_cast<int>(n);
        if (name == "--max-calls") o.most_calls = static_cast<int>(n);
        if (name == "--max-preamble") o.limits.preamble_bytes = static_cast<size_t>(n);
        if (name == "--max-calls-per-peer") o.most_calls_per_peer = static_cast<int>(n);
        if (name == "--handshake-timeout") o.handshake_timeout = n * NS_PER_SECOND;
        if (name == "--threads") o.threads = static_cast<int>(n);
        if (name == "--stale-after") so.stale_after_s = static_cast<int>(n);
        if (name == "--resubmit-window") so.resubmit_window_s = static_cast<int>(n);
    }
    if (o.listen.empty()) return usage("serve needs at least one --listen");
    bool tls = false;
    for (const std::string& text : o.listen) {
        ListenTarget target;
        std::string error;
        if (!parse_listen(text, target, error)) return usage(error);
        tls = tls || target.scheme == Scheme::tls;
    }
    if (tls && (o.tls.cert.empty() || o.tls.key.empty())) return usage("a tls:// listener needs --cert and --key");
    if (!o.tls.client_ca.empty() && o.tls.cert.empty()) return usage("--client-ca needs --cert and --key");

    Log log(log_path);
    std::string error;
    if (!log.open(error)) {
        std::fprintf(stderr, "zantcomm-host: %s\n", error.c_str());
        return EXIT_IO;
    }
    raise_file_limit();
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    o.signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    std::unique_ptr<Store> store = open_store(so, error);
    if (!store) {
        log.line("store %s: %s", store_shown(store_path).c_str(), error.c_str());
        return EXIT_IO;
    }
    Server server(o, *store, log);
    if (!server.open(error)) {
        log.line("%s", error.c_str());
        return EXIT_UNAVAILABLE;
    }
    return server.run() == 0 ? EXIT_OK : EXIT_IO;
}

std::unique_ptr<Store> open_existing(const std::string& path) {
    std::string error;
    StoreOptions o;
    o.path = path;
    o.create = false;
    std::unique_ptr<Store> store = open_store(o, error);
    if (!store) std::fprintf(stderr, "zantcomm-host: %s: %s\n", store_shown(path).c_str(), error.c_str());
    return store;
}

int list_calls(Args& args, const std::string& store_path) {
    for (; args.at < args.argc; ++args.at)
        if (std::strcmp(args.argv[args.at], "--store") != 0) return usage(std::string("calls: unknown option ") + args.argv[args.at]);
        else ++args.at;
    std::unique_ptr<Store> store = open_existing(store_path);
    if (!store) return EXIT_NO_INPUT;
    std::vector<CallRow> calls;
    std::string error;
    if (!store->calls(calls, error)) {
        std::fprintf(stderr, "zantcomm-host: %s\n", error.c_str());
        return EXIT_IO;
    }
    std::string table = calls_table(calls);
    std::fwrite(table.data(), 1, table.size(), stdout);
    return EXIT_OK;
}

bool write_out(const std::string& path, const std::string& text) {
    int fd = path.empty() ? 1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    bool ok = at == text.size() && (fd == 1 || fsync(fd) == 0);
    if (fd != 1) ok = close(fd) == 0 && ok;
    return ok;
}

bool lines_choice(const std::string& text, ResendLines& out) {
    if (text == "mark") out = ResendLines::mark;
    else if (text == "omit") out = ResendLines::omit;
    else if (text == "keep") out = ResendLines::keep;
    else return false;
    return true;
}

int export_call(Args& args, const std::string& store_path) {
    long call = -1;
    std::string out;
    ExportChoices choices;
    for (; args.at < args.argc; ++args.at) {
        std::string name = args.argv[args.at];
        const char* v = nullptr;
        if (name != "--call" && name != "--out" && name != "--resends" && name != "--resubmitted" && name != "--store")
            return usage("export: unknown option " + name);
        if (!(v = args.value(name.c_str()))) return EXIT_USAGE;
        if (name == "--call" && !number(v, 1, 0x7FFFFFFFFFFFFFFFL, call)) return usage("--call takes a call number");
        if (name == "--out") out = v;
        if (name == "--resends" && !lines_choice(v, choices.resends)) return usage("--resends is mark, omit or keep");
        if (name == "--resubmitted" && !lines_choice(v, choices.resubmitted)) return usage("--resubmitted is mark, omit or keep");
    }
    if (call < 0) return usage("export needs --call N");
    std::unique_ptr<Store> store = open_existing(store_path);
    if (!store) return EXIT_NO_INPUT;
    std::vector<CallRow> calls;
    std::vector<ClaimRow> claims;
    std::string error;
    if (!store->calls(calls, error) || !store->claims(call, claims, error)) {
        std::fprintf(stderr, "zantcomm-host: %s\n", error.c_str());
        return EXIT_IO;
    }
    bool known = false;
    for (const CallRow& c : calls) known = known || c.id == call;
    if (!known) {
        std::fprintf(stderr, "zantcomm-host: no call %ld in %s\n", call, store_shown(store_path).c_str());
        return EXIT_NO_INPUT;
    }
    if (!write_out(out, export_text(claims, choices))) {
        std::fprintf(stderr, "zantcomm-host: %s: %s\n", out.empty() ? "standard output" : out.c_str(), std::strerror(errno));
        return EXIT_IO;
    }
    return EXIT_OK;
}
}  // namespace

int host_main(int argc, char** argv) {
    Args args{argc, argv};
    std::string store_path = "claims.db";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--store") == 0) store_path = argv[i + 1];
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "--help" || verb == "-h") {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (verb == "--version") {
        std::printf("zantcomm-host %s\n", ZANTCOMM_VERSION);
        return EXIT_OK;
    }
    if (verb == "calls" || verb == "export" || verb == "serve") args.at = 2;
    if (verb == "calls") return list_calls(args, store_path);
    if (verb == "export") return export_call(args, store_path);
    if (verb.empty()) return usage("nothing to do");
    return serve(args, store_path);
}
