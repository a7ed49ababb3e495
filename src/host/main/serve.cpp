// src/host/main/serve.cpp — the serve verb: its options (from the command line and the
// configuration file), the log, signals and the file limit, the store, then the server.
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "host/main/options.h"
#include "host/main/verbs.h"
#include "host/metrics/metrics.h"
#include "host/net/net.h"
#include "host/serve/server.h"
#include "host/service/notify.h"

namespace {
const char* const DEFAULT_STORE = "claims.db";

const Verb SERVE = {
    "serve",
    "[serve] --listen tcp://ADDR:PORT|tls://ADDR:PORT ... [options]",
    {
        {"listen", "URL", "tcp://ADDR:PORT or tls://ADDR:PORT (IPv6 as [ADDR]); repeat for more"},
        {"cert", "FILE", "the server's certificate chain (PEM), for tls://"},
        {"key", "FILE", "the server's private key (PEM), for tls://"},
        {"client-ca", "FILE", "only callers with a certificate this CA signed get in"},
        {"store", "STORE", "FILE or sqlite:FILE (default ./claims.db, created mode 0600), or a postgresql:// URI:"
                           " a database that several receivers share"},
        {"name", "NAME", "this receiver, in each call it takes (default: the host's name)"},
        {"stale-after", "S", "another receiver silent this long is dead: its open calls are cut off (default 3600, at least 120)"},
        {"resubmit-window", "S", "a claim equal to one of the same caller's calls this recent is a resubmission"
                                 " (that call unfinished) or already received (complete); default 604800, 7 days"},
        {"allow-async-commit", nullptr, "serve a database whose synchronous_commit or fsync is off"},
        {"answer-delay", "MS", "the least time from a frame's last byte to its answer (default 200)"},
        {"idle-timeout", "S", "end a call after S seconds without a byte (default 30)"},
        {"max-call-time", "S", "end a call after S seconds (default 28800)"},
        {"max-frames", "N", "end a call after N frames (default 100000)"},
        {"max-calls", "N", "refuse calls beyond N at once (default 2000)"},
        {"max-preamble", "N", "end a call after N bytes before the lone CR (default 4096)"},
        {"max-calls-per-peer", "N", "refuse calls beyond N at once from one address or TLS subject (default 4)"},
        {"handshake-timeout", "S", "refuse a caller whose TLS handshake is not through in S seconds (default 10)"},
        {"threads", "N", "event loops (default: one a core)"},
        {"proxy-protocol", nullptr, "every connection starts with a PROXY header (v1 or v2) from a balancer"},
        {"metrics", "tcp://ADDR:PORT", "serve GET /metrics (Prometheus) and GET /healthz there"},
        {"log", "FILE", "log there (reopened on SIGHUP) instead of standard error"},
        {"log-level", "WORD", "error, warning, notice, info (the default) or debug"},
        {"config", "FILE", "read `option = value` lines first; the command line wins"},
    },
};

struct Limit { const char* name; long low, high; };
const Limit LIMITS[] = {{"answer-delay", 0, 60000}, {"idle-timeout", 1, 86400}, {"max-call-time", 1, 7 * 86400},
                        {"max-frames", 1, 100000000}, {"max-calls", 1, 1000000}, {"max-preamble", 0, 1 << 30},
                        {"max-calls-per-peer", 1, 1000000}, {"handshake-timeout", 1, 3600}, {"threads", 1, 1024},
                        {"stale-after", STALE_AFTER_LEAST_S, 365L * 86400}, {"resubmit-window", 0, 365L * 86400}};

struct ServeSettings {
    ServeOptions server;
    StoreOptions store{DEFAULT_STORE};
    std::string log;
    Priority log_level = Priority::info;
};

bool apply_limit(const Given& g, ServeSettings& s, std::string& error) {
    ServeOptions& o = s.server;
    for (const Limit& l : LIMITS) {
        if (std::string(g.option_def->name) != l.name) continue;
        long n = 0;
        if (!whole_number(g.value, l.low, l.high, n)) {
            error = std::string("--") + l.name + " takes a whole number from " + std::to_string(l.low) + " to " + std::to_string(l.high);
            return false;
        }
        std::string name = l.name;
        if (name == "answer-delay") o.answer_delay = n * NS_PER_MS;
        if (name == "idle-timeout") o.limits.idle = n * NS_PER_SECOND;
        if (name == "max-call-time") o.limits.longest = n * NS_PER_SECOND;
        if (name == "max-frames") o.limits.most_frames = static_cast<int>(n);
        if (name == "max-calls") o.most_calls = static_cast<int>(n);
        if (name == "max-preamble") o.limits.preamble_bytes = static_cast<size_t>(n);
        if (name == "max-calls-per-peer") o.most_calls_per_peer = static_cast<int>(n);
        if (name == "handshake-timeout") o.handshake_timeout = n * NS_PER_SECOND;
        if (name == "threads") o.threads = static_cast<int>(n);
        if (name == "stale-after") s.store.stale_after_s = static_cast<int>(n);
        if (name == "resubmit-window") s.store.resubmit_window_s = static_cast<int>(n);
        return true;
    }
    error = std::string("--") + g.option_def->name + " is not a limit";
    return false;
}

bool apply(const Given& g, ServeSettings& s, std::string& error) {
    std::string name = g.option_def->name;
    ServeOptions& o = s.server;
    if (name == "listen") o.listen.push_back(g.value);
    else if (name == "cert") o.tls.cert = g.value;
    else if (name == "key") o.tls.key = g.value;
    else if (name == "client-ca") o.tls.client_ca = g.value;
    else if (name == "store") s.store.path = g.value;
    else if (name == "name") s.store.name = g.value;
    else if (name == "allow-async-commit") s.store.allow_async_commit = g.value == "yes";
    else if (name == "log") s.log = g.value;
    else if (name == "proxy-protocol") o.proxy_protocol = g.value == "yes";
    else if (name == "metrics") o.metrics = g.value;
    else if (name == "config") return true;
    else if (name == "log-level") {
        if (!priority_of(g.value, s.log_level)) error = "--log-level is error, warning, notice, info or debug";
        return error.empty();
    } else return apply_limit(g, s, error);
    return true;
}

bool check(const ServeSettings& s, std::string& error) {
    const ServeOptions& o = s.server;
    if (o.listen.empty()) error = "serve needs at least one --listen";
    if (s.store.name.empty()) error = "--name takes a name";
    bool tls = false;
    for (const std::string& text : o.listen) {
        ListenTarget target;
        if (error.empty() && !parse_listen(text, target, error)) break;
        tls = tls || target.scheme == Scheme::tls;
    }
    if (error.empty() && !o.metrics.empty()) {
        ListenTarget target;
        if (!parse_listen(o.metrics, target, error)) return false;
        if (target.scheme != Scheme::tcp) error = "--metrics takes tcp://ADDR:PORT";
    }
    if (error.empty() && tls && (o.tls.cert.empty() || o.tls.key.empty())) error = "a tls:// listener needs --cert and --key";
    if (error.empty() && !o.tls.client_ca.empty() && o.tls.cert.empty()) error = "--client-ca needs --cert and --key";
    return error.empty();
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !*name) return "receiver";
    return name;
}

// More calls than the usual soft limit of descriptors: take what the hard limit allows.
void raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int take_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail as a full disk does, not end the receiver.
    std::signal(SIGXFSZ, SIG_IGN);
    return signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Claims are health data: a clear-text listener that other machines can reach is said once.
void warn_clear_text(const std::vector<std::string>& listening, Log& log) {
    for (const std::string& text : listening) {
        ListenTarget target;
        std::string error;
        if (parse_listen(text, target, error) && target.scheme == Scheme::tcp && !loopback_host(target.host))
            log.at(Priority::warning, "%s takes claims in clear text from the network; use tls:// unless a balancer in front"
                                      " ends TLS", text.c_str());
    }
}

int run(ServeSettings& s) {
    Log log(s.log, s.log_level);
    std::string error;
    if (!log.open(error)) {
        std::fprintf(stderr, "zantcomm-host: %s\n", error.c_str());
        return EXIT_IO;
    }
    raise_file_limit();
    s.server.signal_fd = take_signals();
    std::unique_ptr<Store> store = open_store(s.store, error);
    if (!store) {
        log.at(Priority::error, "store %s: %s", store_shown(s.store.path).c_str(), error.c_str());
        return EXIT_IO;
    }
    Server server(s.server, *store, log);
    if (!server.open(error)) {
        log.at(Priority::error, "%s", error.c_str());
        return EXIT_UNAVAILABLE;
    }
    std::unique_ptr<MetricsServer> metrics;
    if (!s.server.metrics.empty()) {
        std::string bound;
        metrics = MetricsServer::start(s.server.metrics, bound, error);
        if (!metrics) {
            log.at(Priority::error, "metrics: %s", error.c_str());
            return EXIT_UNAVAILABLE;
        }
        log.line("metrics on %s (GET /metrics, GET /healthz)", bound.c_str());
    }
    warn_clear_text(server.listening(), log);
    notify_service("READY=1\nSTATUS=taking calls");
    return server.run() == 0 ? EXIT_OK : EXIT_IO;
}
}  // namespace

const Verb& serve_verb() { return SERVE; }

int serve_main(int argc, char** argv) {
    std::vector<Given> line, file;
    bool help = false;
    std::string error;
    if (!parse_options(SERVE, argc, argv, line, help, error)) return usage_error(SERVE, error);
    if (help) {
        std::fputs(verb_help(SERVE).c_str(), stdout);
        return EXIT_OK;
    }
    if (const Given* config = last_given(line, "config"))
        if (!read_config_file(SERVE, config->value, file, error)) {
            std::fprintf(stderr, "zantcomm-host: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    ServeSettings settings;
    settings.store.name = host_name();
    for (const Given& g : command_line_wins(file, line))
        if (!apply(g, settings, error)) return usage_error(SERVE, error);
    if (!check(settings, error)) return usage_error(SERVE, error);
    return run(settings);
}
