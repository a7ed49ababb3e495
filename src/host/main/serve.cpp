// src/host/main/serve.cpp — the serve verb: its options (from the command line and the
// configuration file), the log, signals and the file limit, the store, then the server.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "host/main/options.h"
#include "host/main/verbs.h"
#include "host/metrics/metrics.h"
#include "host/net/net.h"
#include "host/serve/server.h"
#include "host/service/notify.h"

namespace {
// Starts the receiver and runs it until it is told to stop. read_settings makes a ServeSettings of
// the command line and the configuration file: it merges the two, applies each option and checks
// how they fit together, before any log, store or listener is opened. run then brings up the log,
// signals, store, listeners and metrics in that order and stays in Server::run, while a second
// thread turns signals into reload, drain or stop. A reload goes through read_settings again, so a
// changed file meets the same rules as at the start.
const char* const DEFAULT_STORE = "claims.db";
// take_signals blocks these and reads them from a descriptor; a signal added here also needs a
// branch in take_signals_until, or it falls to the last one and stops the server.
const int HANDLED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

// Its names are the configuration file's as well, and the operator's verbs read that file with
// this table, so renaming an entry makes existing files fail. A new option needs a branch in
// apply, or a row in LIMITS and a line in apply_limit.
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
        {"require-synchronous-standby", nullptr, "take no call while no standby of the database confirms commits"},
        {"lease-seconds", "S", "the name is held in a shared store this long past the last renewal (default 30)"},
        {"commit-timeout", "S", "a commit not back in S seconds fails: the store is failing until it writes (default 5)"},
        {"answer-delay", "MS", "the least time from a frame's last byte to its answer (default 200)"},
        {"idle-timeout", "S", "end a call after S seconds without a byte, once its lone CR came (default 30)"},
        {"first-byte-timeout", "S", "close, unrecorded, a connection silent S seconds after it opened or its TLS"
                                    " handshake; also the time for the lone CR (default 120: the program may pause 99 s)"},
        {"max-call-time", "S", "end a call after S seconds (default 28800)"},
        {"max-frames", "N", "end a call after N frames (default 100000)"},
        {"max-calls", "N", "refuse calls beyond N at once (default 2000)"},
        {"max-preamble", "N", "end a call after N bytes before the lone CR (default 4096)"},
        {"max-calls-per-peer", "N", "refuse calls beyond N at once from one address or TLS subject (default 4)"},
        {"handshake-timeout", "S", "refuse a caller whose TLS handshake alone is not through in S seconds (default 10)"},
        {"threads", "N", "event loops (default: one a core)"},
        {"proxy-protocol", nullptr, "every connection starts with a PROXY header (v1 or v2) from a balancer; needs --proxy-from"},
        {"proxy-from", "CIDR,...", "the balancers' networks; connections from elsewhere are refused"},
        {"peer-prefix6", "BITS", "IPv6 callers in one network of BITS share --max-calls-per-peer (default 64)"},
        {"metrics", "tcp://ADDR:PORT", "serve GET /metrics (Prometheus) and GET /healthz there"},
        {"drain-seconds", "S", "on SIGTERM, calls up go on this long while no new one is taken (default 60)"},
        {"log", "FILE", "log there (reopened on SIGHUP and SIGUSR1) instead of standard error"},
        {"log-level", "WORD", "error, warning, notice, info (the default) or debug"},
        {"config", "FILE", "read `option = value` lines first; the command line wins"},
    },
};

// Both ends are allowed, in the unit the user writes and before any conversion.
struct Limit { const char* name; long low, high; };
// The upper ends also keep the casts in apply_limit within an int: 365 days are 31,536,000
// seconds, and the longest commit timeout is 3600 * 1000 = 3,600,000 milliseconds.
const Limit LIMITS[] = {{"answer-delay", 0, 60000}, {"idle-timeout", 1, 86400}, {"max-call-time", 1, 7 * 86400},
                        {"max-frames", 1, 100000000}, {"max-calls", 1, 1000000}, {"max-preamble", 0, 1 << 30},
                        {"max-calls-per-peer", 1, 1000000}, {"handshake-timeout", 1, 3600}, {"threads", 1, 1024},
                        {"first-byte-timeout", 1, 86400}, {"peer-prefix6", 1, 128},
                        {"stale-after", STALE_AFTER_LEAST_S, 365L * 86400}, {"resubmit-window", 0, 365L * 86400},
                        {"lease-seconds", LEASE_LEAST_S, 86400}, {"commit-timeout", 1, 3600},
                        {"drain-seconds", 0, 86400}};

// What a reload applies to the calls that follow it; a change of any other option needs a restart.
const std::vector<std::string> LIVE = {"listen", "cert", "key", "client-ca", "log-level", "config"};

// Starts out with the defaults and is filled once. Each reload fills a fresh one, because apply
// appends to the listeners and a second pass over the same object would keep the old ones.
struct ServeSettings {
    ServeOptions server;
    StoreOptions store{DEFAULT_STORE};
    std::string log;
    Priority log_level = Priority::info;
    std::vector<Given> given;   // the file's lines and the command line's, the command line winning
};

// Handles the options that take a whole number. The range comes from LIMITS, and the number is
// stored in the unit of its field: `commit-timeout = 5` becomes 5000 milliseconds, `idle-timeout =
// 30` becomes 30 * NS_PER_SECOND.
bool apply_limit(const Given& g, ServeSettings& s, std::string& error) {
    ServeOptions& o = s.server;
    for (const Limit& l : LIMITS) {
        if (std::string(g.option_def->name) != l.name) continue;
        long n = 0;
        // Text that is no number and a number out of range end in the same message, which names
        // both ends of the range.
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
        if (name == "first-byte-timeout") o.limits.lone_cr = n * NS_PER_SECOND;
        if (name == "peer-prefix6") o.peer_prefix6 = static_cast<int>(n);
        if (name == "threads") o.threads = static_cast<int>(n);
        if (name == "stale-after") s.store.stale_after_s = static_cast<int>(n);
        if (name == "resubmit-window") s.store.resubmit_window_s = static_cast<int>(n);
        if (name == "lease-seconds") s.store.lease_seconds = static_cast<int>(n);
        if (name == "commit-timeout") s.store.commit_timeout_ms = static_cast<int>(n * 1000);
        if (name == "drain-seconds") o.drain = n * NS_PER_SECOND;
        return true;
    }
    // Reached by an option that is in SERVE but has neither a branch in apply nor a row in LIMITS.
    error = std::string("--") + g.option_def->name + " is not a limit";
    return false;
}

// Called once for each entry, the file's first and the command line's after them. A single value
// is overwritten by a later one, while `listen` adds to the list. Rules between options can't be
// checked here, since the other option may still be to come; check does that.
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
    else if (name == "require-synchronous-standby") s.store.require_synchronous_standby = g.value == "yes";
    else if (name == "log") s.log = g.value;
    else if (name == "proxy-protocol") o.proxy_protocol = g.value == "yes";
    else if (name == "proxy-from") return parse_cidrs(g.value, o.proxy_from, error);
    else if (name == "metrics") o.metrics = g.value;
    else if (name == "config") return true;
    else if (name == "log-level") {
        // The return value rests on `error`, so the caller must pass it in empty; check relies on
        // the same.
        if (!priority_of(g.value, s.log_level)) error = "--log-level is error, warning, notice, info or debug";
        return error.empty();
    } else return apply_limit(g, s, error);
    return true;
}

// Holds the rules that span several options, so it runs after the last apply. From the listeners
// on, a test is made only while `error` is empty, so the first problem found there is the one
// reported.
bool check(const ServeSettings& s, std::string& error) {
    const ServeOptions& o = s.server;
    if (o.listen.empty()) error = "serve needs at least one --listen";
    // Reached with `--name ""` on the command line: host_name never gives an empty default, and
    // read_config_file refuses an empty value itself.
    if (s.store.name.empty()) error = "--name takes a name";
    bool tls = false;
    for (const std::string& text : o.listen) {
        ListenTarget target;
        // Parsed here to find a bad address before anything is opened, and to learn whether any
        // listener is tls and so needs a certificate and key.
        if (error.empty() && !parse_listen(text, target, error)) break;
        tls = tls || target.scheme == Scheme::tls;
    }
    if (error.empty() && !o.metrics.empty()) {
        ListenTarget target;
        if (!parse_listen(o.metrics, target, error)) return false;
        if (target.scheme != Scheme::tcp) error = "--metrics takes tcp://ADDR:PORT";
    }
    // The two proxy options are valid only together: without networks there would be no telling
    // whose header to believe, and networks without the protocol would have no effect to ask for.
    if (error.empty() && o.proxy_protocol && o.proxy_from.empty())
        error = "--proxy-protocol needs --proxy-from CIDR[,CIDR...]: the balancers whose headers are believed";
    if (error.empty() && !o.proxy_protocol && !o.proxy_from.empty()) error = "--proxy-from needs --proxy-protocol";
    if (error.empty() && tls && (o.tls.cert.empty() || o.tls.key.empty())) error = "a tls:// listener needs --cert and --key";
    if (error.empty() && !o.tls.client_ca.empty() && o.tls.cert.empty()) error = "--client-ca needs --cert and --key";
    return error.empty();
}

// The buffer starts as zeros and its last byte is kept from gethostname, so the name is terminated
// even when it was cut short. A failure or an empty name gives "receiver".
std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !*name) return "receiver";
    return name;
}

// More calls than the usual soft limit of descriptors: take what the hard limit allows.
void raise_file_limit() {
    rlimit limit{};
    // Raising the soft limit up to the hard one needs no privilege. If it fails, the receiver goes
    // on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Must run before the store, the server and the signal thread are set up: a thread inherits the
// mask of the one that starts it, and a thread with SIGTERM unblocked would let the signal end the
// process instead of reaching the descriptor.
int take_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : HANDLED_SIGNALS) sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // A write to a connection the caller has closed then fails with EPIPE instead of ending the
    // process and every other call with it.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail as a full disk does, not end the receiver.
    std::signal(SIGXFSZ, SIG_IGN);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

// False for a tls address and for text that doesn't parse, so a warning is given only for an
// address known to be clear text and reachable.
bool off_loopback(const std::string& text) {
    ListenTarget target;
    std::string error;
    return parse_listen(text, target, error) && target.scheme == Scheme::tcp && !loopback_host(target.host);
}

// Claims are health data, and the metrics tell who calls how much: a clear-text listener that
// other machines can reach is said once.
void warn_clear_text(const std::vector<std::string>& listening, const std::string& metrics, Log& log) {
    for (const std::string& text : listening)
        if (off_loopback(text))
            log.at(Priority::warning, "%s takes claims in clear text from the network; use tls:// unless a balancer in front"
                                      " ends TLS", text.c_str());
    // `metrics` is empty when no metrics are served.
    if (!metrics.empty() && off_loopback(metrics))
        log.at(Priority::warning, "%s serves the metrics in clear text to the network; bind it to loopback unless a"
                                  " firewall or a TLS proxy keeps it to the scrapers", metrics.c_str());
}

// The settings the command line and the configuration file give, as at the start; false with
// `error`, and `usage` set when it is a usage error rather than a file that cannot be read.
bool read_settings(const std::vector<Given>& line, ServeSettings& s, std::string& error, bool& usage) {
    std::vector<Given> file;
    usage = false;
    // With `usage` still false, a file that can't be read, has a bad line or has too open a mode
    // is reported without the hint on how to get help.
    if (const Given* config = last_given(line, "config"))
        if (!read_config_file(SERVE, config->value, file, error) || !config_secret_safe(config->value, file, error)) return false;
    usage = true;
    // Set before the options are applied, so a `name` given in the file or on the line replaces
    // it.
    s.store.name = host_name();
    // Kept with the settings because a reload compares what was given then and now.
    s.given = command_line_wins(file, line);
    for (const Given& g : s.given)
        if (!apply(g, s, error)) return false;
    return check(s, error);
}

// Lends the signal thread what run owns. The references hold because run joins that thread before
// it returns.
struct Running {
    Server& server;
    Log& log;
    ServeSettings& settings;
    const std::vector<Given>& line;
};

// After logrotate has moved the file away.
void reopen_log(Log& log) {
    std::string error;
    if (!log.reopen(error)) log.at(Priority::error, "log: %s", error.c_str());
    else log.line("log reopened");
}

// systemd takes the time in microseconds of the monotonic clock, to tell this reload from an
// earlier one: 12 s and 3,456,789 ns give 12 * 1000000 + 3456 = 12003456.
void tell_reloading() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    std::string state = "RELOADING=1\nMONOTONIC_USEC=" +
                        std::to_string(static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
    notify_service(state.c_str());
}

// SIGHUP: the configuration file read again and applied whole, or refused whole with the one in
// use kept; either way the receiver goes on serving.
void reload(Running& r) {
    tell_reloading();
    // Comes before the tests, so a refusal is already written to the reopened file, and a refused
    // reload still reopens the log.
    reopen_log(r.log);
    std::string error;
    ServeSettings next;
    bool usage = false;
    const char* fixed = nullptr;
    if (!read_settings(r.line, next, error, usage)) {
        r.log.at(Priority::error, "reload refused, the configuration in use kept: %s", error.c_str());
    } else if ((fixed = first_change_but(r.settings.given, next.given, LIVE)) != nullptr) {
        r.log.at(Priority::error, "reload refused, the configuration in use kept: --%s changes only with a restart", fixed);
    } else if (!r.server.reload(next.server, error)) {
        r.log.at(Priority::error, "reload refused, the configuration in use kept: %s", error.c_str());
    } else {
        r.log.show_from(next.log_level);
        r.settings.server = next.server;   // the store's options stay those it was opened with
        r.settings.log_level = next.log_level;
        // Makes the accepted list the base of the next comparison.
        r.settings.given = next.given;
        r.log.at(Priority::notice, "reloaded: new calls take the configuration as it now is");
    }
    // Sent after a refusal too: systemd has been told RELOADING=1 and waits for READY=1 to end
    // that state.
    notify_service("READY=1\nSTATUS=taking calls");
}

// On a thread of its own until the server has returned (`done` is written then). SIGTERM drains,
// a second SIGTERM or SIGINT stops at once, SIGHUP reloads, SIGUSR1 reopens the log.
void take_signals_until(int signal_fd, int done_fd, Running& r) {
    bool draining = false;
    for (;;) {
        pollfd waits[2] = {{signal_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
        // A negative result, as when the wait is interrupted, leaves nothing to read in `waits`,
        // so the loop starts over.
        if (poll(waits, 2, -1) < 0) continue;
        // Looked at before the signal, so once the server has returned, a signal that is also
        // waiting no longer calls into it.
        if (waits[1].revents) return;
        signalfd_siginfo info{};
        if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        int signo = static_cast<int>(info.ssi_signo);
        if (signo == SIGHUP) {
            reload(r);
        } else if (signo == SIGUSR1) {
            reopen_log(r.log);
        } else if (signo == SIGTERM && !draining) {
            draining = true;
            r.server.drain();
        } else {
            r.log.line("%s: cutting the calls up now", strsignal(signo));
            // The loop goes on after stop, as after drain: it ends when run writes to done_fd.
            r.server.stop();
        }
    }
}

// The order of the locals matters: they are destroyed in reverse, so the metrics go first, then
// the server, then the store it uses, and the log that all of them may write to goes last.
int run(ServeSettings& s, const std::vector<Given>& line) {
    Log log(s.log, s.log_level);
    std::string error;
    // Until the log is open, standard error is the one place to report to.
    if (!log.open(error)) {
        std::fprintf(stderr, "zantcomm-host: %s\n", error.c_str());
        return EXIT_IO;
    }
    raise_file_limit();
    int signal_fd = take_signals();
    // The store gets a function instead of the log itself. It holds a reference to `log`, which
    // outlives the store below.
    s.store.report = [&log](bool is_error, const std::string& text) {
        log.at(is_error ? Priority::error : Priority::warning, "%s", text.c_str());
    };
    std::unique_ptr<Store> store = open_store(s.store, error);
    if (!store) {
        log.at(Priority::error, "store %s: %s", store_shown(s.store.path).c_str(), error.c_str());
        // Decided by the words of open_store's message, so changing that wording changes the exit
        // status. A name held by another receiver may come free, so it ends in EXIT_TEMPFAIL; the
        // rest ends in EXIT_IO.
        return error.find("holds this name") != std::string::npos ? EXIT_TEMPFAIL : EXIT_IO;
    }
    Server server(s.server, *store, log);
    if (!server.open(error)) {
        log.at(Priority::error, "%s", error.c_str());
        return EXIT_UNAVAILABLE;
    }
    std::unique_ptr<MetricsServer> metrics;
    std::string bound;
    if (!s.server.metrics.empty()) {
        // `bound` receives the address actually used, which the log line and the warning below
        // then show.
        metrics = MetricsServer::start(s.server.metrics, bound, error);
        if (!metrics) {
            log.at(Priority::error, "metrics: %s", error.c_str());
            return EXIT_UNAVAILABLE;
        }
        log.line("metrics on %s (GET /metrics, GET /healthz)", bound.c_str());
    }
    warn_clear_text(server.listening(), bound, log);
    // An eventfd, because the thread sleeps in poll on descriptors: a plain flag would not wake
    // it.
    int done_fd = eventfd(0, EFD_CLOEXEC);
    Running running{server, log, s, line};
    // Started after the last early return, since destroying a thread that was not joined would end
    // the process. Signals that came before this point have waited, blocked, and are read now.
    std::thread signals([&] { take_signals_until(signal_fd, done_fd, running); });
    // Sent once the listeners are open and signals are served, so systemd counts the service as
    // started only when it can take calls.
    notify_service("READY=1\nSTATUS=taking calls");
    int status = server.run();
    uint64_t one = 1;
    if (write(done_fd, &one, sizeof one) < 0) std::abort();   // the thread would never end
    // The thread uses server, log and s through `running`, so it has to end before any of them
    // goes away.
    signals.join();
    close(done_fd);
    // Asked before the server's own status, so a lost name gives EXIT_TEMPFAIL even when the
    // server returned without an error.
    if (store->name_lost()) return EXIT_TEMPFAIL;
    return status == 0 ? EXIT_OK : EXIT_IO;
}
}  // namespace

const Verb& serve_verb() { return SERVE; }

bool serve_options(int argc, char** argv, ServeOptions& out, std::string& error) {
    std::vector<Given> line;
    bool help = false, usage = false;
    ServeSettings settings;
    // A request for help also gives false, with `error` left as it was. `out` is written only when
    // everything has passed.
    if (!parse_options(SERVE, argc, argv, line, help, error) || help || !read_settings(line, settings, error, usage)) return false;
    out = settings.server;
    return true;
}

int serve_main(int argc, char** argv) {
    std::vector<Given> line;
    bool help = false;
    std::string error;
    if (!parse_options(SERVE, argc, argv, line, help, error)) return usage_error(SERVE, error);
    if (help) {
        std::fputs(verb_help(SERVE).c_str(), stdout);
        return EXIT_OK;
    }
    ServeSettings settings;
    bool usage = false;
    // Both failures end the program before run, so a bad configuration never touches the log file
    // or the store.
    if (!read_settings(line, settings, error, usage)) {
        if (usage) return usage_error(SERVE, error);
        std::fprintf(stderr, "zantcomm-host: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    return run(settings, line);
}
