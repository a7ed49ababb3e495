// src/host/main/operator.cpp — the operator's verbs: calls, export and backup. They read the
// store read-only, a row at a time, so a store of any size costs them the same memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "host/main/options.h"
#include "host/main/verbs.h"

namespace {
// Turns a command line into a look at the claims store: a listing of its calls, the claims of one
// call or of all, or a copy of an SQLite store. calls_main, export_main and backup_main take the
// same path: options_of parses the line and settles which store is meant, the verb checks its own
// values, and only then is the store touched. The two reading verbs pass each row through a
// callback to Output, and a failed write ends the walk. Failures are told on standard error and
// come back as the exit status.
const char* const DEFAULT_STORE = "claims.db";
const char* const STORE_FILE = "claims.db";   // in the service's state folder, as its unit runs it
const char* const CONFIG_ENV = "ZANTCOMM_HOST_CONFIG";
const OptionDef STORE_OPTION = {"store", "STORE", "FILE, sqlite:FILE or a postgresql:// URI (default: the configuration's)"};
const OptionDef CONFIG_OPTION = {"config", "FILE", "the receiver's configuration file, for its store (default: the service's, "
                                                   "$ZANTCOMM_HOST_CONFIG or " HOST_CONFIG_FILE ", when there is one)"};
const OptionDef INSTANCE_OPTION = {"instance", "NAME", "the store of the receiver zantcomm-host@NAME (its NAME.conf)"};
const OptionDef VERBOSE_OPTION = {"verbose", nullptr, "say on standard error which store was opened, and why"};

// calls_main compares these names as text, so an option added here without a branch there would
// parse, show in the help and do nothing. The four shared options need no branch: options_of has
// used them by then.
const Verb CALLS = {
    "calls",
    "calls [--since TIME] [--outcome WORD] [--format table|json|csv] [--store STORE]",
    {{"since", "TIME", "calls started at or after TIME, UTC (2026-12-25, 2026-12-25T10:00, ...)"},
     {"outcome", "WORD", "only calls that ended so: complete, cut-off, refused, open"},
     {"format", "WORD", "table (80 columns, the default), json (an array) or csv"},
     STORE_OPTION, CONFIG_OPTION, INSTANCE_OPTION, VERBOSE_OPTION},
};
// The second line of the synopsis is indented to stand below the first bracket: "usage: ",
// "zantcomm-host " and "export " take 7 + 14 + 7 = 28 columns.
const Verb EXPORT = {
    "export",
    "export [--call N] [--format lines|jsonl|csv] [--resends mark|omit|keep] [--resubmitted mark|omit|keep]\n"
    "                            [--already-received mark|omit|keep] [--out FILE] [--store STORE]",
    {{"call", "N", "that call's claims; lines needs it, jsonl and csv give every call's without it"},
     {"format", "WORD", "lines (the claims as sent, CR LF; the default), jsonl or csv"},
     {"resends", "WORD", "lines: a possible resend marked \"? \" (mark), left out (omit) or kept (keep)"},
     {"resubmitted", "WORD", "lines: a claim an earlier unfinished call holds marked \"= \", left out or kept"},
     {"already-received", "WORD", "lines: a claim an earlier complete call holds marked \"+ \", left out or kept"},
     {"out", "FILE", "write there (mode 0600) instead of standard output"},
     STORE_OPTION, CONFIG_OPTION, INSTANCE_OPTION, VERBOSE_OPTION},
};
// Has a store option of its own instead of STORE_OPTION, because backup_main turns a database URI
// away and the help must not offer one.
const Verb BACKUP = {
    "backup",
    "backup --to FILE [--store FILE]",
    {{"to", "FILE", "the copy (mode 0600), replaced only once the new copy is whole and checked"},
     {"store", "FILE", "the SQLite store (default: the configuration's); PostgreSQL has pg_dump"}, CONFIG_OPTION,
     INSTANCE_OPTION, VERBOSE_OPTION},
};

// An instance's name as the template unit takes it: a file name in the configuration's folder.
bool instance_name(const std::string& name) {
    // The name becomes part of a path, so a slash or a leading dot is refused: "north" gives
    // north.conf in the configuration's folder, while "../north" would leave it. Empty names and
    // names over 64 bytes are refused too.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos && name.size() <= 64;
}

// A bare file name gives ".", so the caller can put "/" and a name after the result. A file in the
// root folder gives the empty string, which still joins rightly: "" + "/" + "north.conf" is
// /north.conf.
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Which configuration file gives the store, as the service's own would: --config; --instance's
// NAME.conf beside the service's; the service's ($ZANTCOMM_HOST_CONFIG or the packaged path) when
// it is there. `found`: not named on the command line, so its store's default is the service's.
bool config_of(const std::vector<Given>& given, const Verb& verb, std::string& config, bool& found, int& status) {
    const char* env = std::getenv(CONFIG_ENV);
    // An empty variable counts as unset, here and in the test for the service's file below.
    std::string service = env && *env ? env : HOST_CONFIG_FILE;
    const Given* named = last_given(given, "config");
    const Given* instance = last_given(given, "instance");
    // Also true with --instance and when no file is there at all; options_of then falls back on
    // the service's state folder and not on the current one.
    found = !named;
    if (named && instance) {
        status = usage_error(verb, "--config and --instance name two files; give one");
        return false;
    }
    if (instance && !instance_name(instance->value)) {
        status = usage_error(verb, "--instance takes the NAME of zantcomm-host@NAME");
        return false;
    }
    if (named) config = named->value;
    else if (instance) config = folder_of(service) + "/" + instance->value + ".conf";
    else if (!last_given(given, "store") && ((env && *env) || access(service.c_str(), F_OK) == 0)) config = service;
    return true;
}

// The verb's options, or a status to end with (help given, or a usage error).
bool options_of(const Verb& verb, int argc, char** argv, std::vector<Given>& out, std::string& store, int& status) {
    bool help = false;
    std::string error;
    // Order matters from here on: a later source overwrites store, so --store beats the
    // configuration file, which beats the default. `why` is changed along with it for --verbose.
    if (!parse_options(verb, argc, argv, out, help, error)) {
        status = usage_error(verb, error);
        return false;
    }
    if (help) {
        std::fputs(verb_help(verb).c_str(), stdout);
        status = EXIT_OK;
        return false;
    }
    std::string config;
    bool found = false;
    if (!config_of(out, verb, config, found, status)) return false;
    const Given* instance = last_given(out, "instance");
    // A file named with --config gives claims.db in the current folder. Otherwise the state folder
    // counts: /var/lib/zantcomm-host/claims.db, or /var/lib/zantcomm-host/north/claims.db with
    // --instance north.
    store = !found ? DEFAULT_STORE : std::string(HOST_STATE_DIR) + (instance ? "/" + instance->value : "") + "/" + STORE_FILE;
    std::string why = "the default";
    if (!config.empty()) {
        std::vector<Given> file;
        // Read with serve's table, not this verb's: the file holds the receiver's options, and a
        // line such as `listen = ...` would be an unknown name to calls or export.
        if (!read_config_file(serve_verb(), config, file, error) || !config_secret_safe(config, file, error)) {
            std::fprintf(stderr, "zantcomm-host: %s\n", error.c_str());
            status = EXIT_USAGE;
            return false;
        }
        why = "the service's default, " + config + " names none";
        // Looked up by name, since these entries point into serve's table and those of the command
        // line into the verb's own.
        if (const Given* s = last_given(file, "store")) {
            store = s->value;
            why = "from " + config;
        }
    }
    if (const Given* s = last_given(out, "store")) {
        store = s->value;
        why = "from --store";
    }
    if (last_given(out, "verbose"))
        std::fprintf(stderr, "zantcomm-host: store %s (%s)\n", store_shown(store).c_str(), why.c_str());
    return true;
}

// A null result has already been reported on standard error; the callers only turn it into
// EXIT_NO_INPUT.
std::unique_ptr<Store> open_existing(const std::string& path) {
    std::string error;
    std::unique_ptr<Store> store = open_store(StoreOptions{path, false}, error);
    if (!store) std::fprintf(stderr, "zantcomm-host: %s: %s\n", store_shown(path).c_str(), error.c_str());
    return store;
}

// Leaves `out` as it was when the word is unknown, so the caller's default survives until the
// usage error is returned.
bool lines_choice(const std::string& text, ResendLines& out) {
    if (text == "mark") out = ResendLines::mark;
    else if (text == "omit") out = ResendLines::omit;
    else if (text == "keep") out = ResendLines::keep;
    else return false;
    return true;
}

// Standard output, or a new private file; every write checked, the file synced at the end.
class Output {
public:
    bool open(const std::string& path) {
        path_ = path;
        if (path.empty()) {
            file_ = stdout;
            return true;
        }
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
        // claims are not written through one to some other file.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) file_ = fdopen(fd, "w");
        // The descriptor belongs to the FILE once fdopen succeeds; when it fails, nothing else
        // would close it.
        if (!file_ && fd >= 0) ::close(fd);
        return file_ != nullptr;
    }
    bool put(const std::string& text) { return std::fwrite(text.data(), 1, text.size(), file_) == text.size(); }
    // Has to be called before success is reported: fwrite only fills a buffer, and a full disk may
    // show no sooner than the flush. Afterwards file_ is null and put must not be called.
    bool close() {
        // ferror stays set after a failed write, so an earlier failure counts even when this flush
        // succeeds.
        bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
        // The call stands before `&& ok` so that it runs after an earlier failure too; the same
        // holds for fclose below. Standard output is neither synced, as fsync fails on a pipe or
        // terminal, nor closed.
        if (file_ != stdout) ok = fsync(fileno(file_)) == 0 && ok;
        if (file_ != stdout) ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        return ok;
    }
    std::string name() const { return path_.empty() ? "standard output" : path_; }

private:
    std::string path_;
    FILE* file_ = nullptr;
};

// Reads errno, so it must be called straight after the failed operation. When errno is 0 the
// message falls back on EIO, so it never says "Success".
int output_failed(const Output& out) {
    std::fprintf(stderr, "zantcomm-host: %s: %s\n", out.name().c_str(), std::strerror(errno ? errno : EIO));
    return EXIT_IO;
}

int store_failed(const std::string& error) {
    std::fprintf(stderr, "zantcomm-host: %s\n", error.c_str());
    return EXIT_IO;
}

// Two answers come back: the return value tells whether the store could be read, `known` whether
// the call is in it. An empty store leaves `known` false.
bool call_known(Store& store, int64_t id, std::string& error, bool& known) {
    known = false;
    return store.each_call(CallFilter{}, [&](const CallRow& c) {
        // Overwritten by each row, so the walk has to stop at the match: one more row would set it
        // back to false.
        known = c.id == id;
        return !known;
    }, error);
}
}  // namespace

int calls_main(int argc, char** argv) {
    std::vector<Given> given;
    std::string path;
    int status = EXIT_OK;
    if (!options_of(CALLS, argc, argv, given, path, status)) return status;
    CallFilter filter;
    std::string format = "table";
    for (const Given& g : given) {
        std::string name = g.option_def->name;
        // The value is checked at each occurrence, so a bad --since is refused even when a good
        // one follows.
        if (name == "since" && !since_time(g.value, filter.since))
            return usage_error(CALLS, "--since takes a UTC time such as 2026-12-25 or 2026-12-25T10:00");
        if (name == "outcome" && !outcome_word(g.value, filter.outcome))
            return usage_error(CALLS, "--outcome is complete, cut-off, refused or open");
        if (name == "outcome") filter.outcome_given = true;
        if (name == "format") format = g.value;
    }
    // Checked after the loop, so the last --format counts: `--format xml --format csv` gives csv.
    // It comes before the store is opened, so a usage error costs no connection.
    if (format != "table" && format != "json" && format != "csv") return usage_error(CALLS, "--format is table, json or csv");
    std::unique_ptr<Store> store = open_existing(path);
    if (!store) return EXIT_NO_INPUT;
    Output out;
    out.open("");
    // Written before the first row, so a store without matching calls still gives a header, or a
    // valid empty array: "[" here and "]" below make "[]".
    bool first = true, written = out.put(format == "table" ? CALLS_TABLE_HEADER : format == "csv" ? CALLS_CSV_HEADER : "[");
    std::string error;
    bool read = store->each_call(filter, [&](const CallRow& c) {
        if (format == "table") written = out.put(call_table_row(c));
        else if (format == "csv") written = out.put(call_csv(c));
        else written = out.put((first ? "\n  " : ",\n  ") + call_json(c));
        first = false;
        // False asks each_call to stop, so a reader that has gone away doesn't cost a walk through
        // the rest of the store.
        return written;
    }, error);
    if (written && format == "json") written = out.put(first ? "]\n" : "\n]\n");
    if (!read) return store_failed(error);
    if (!written || !out.close()) return output_failed(out);
    return EXIT_OK;
}

int export_main(int argc, char** argv) {
    std::vector<Given> given;
    std::string path;
    int status = EXIT_OK;
    if (!options_of(EXPORT, argc, argv, given, path, status)) return status;
    // 0 stands for every call; --call takes numbers from 1, so the two can't be confused.
    long call = 0;
    std::string format = "lines", out_path;
    ExportChoices choices;
    for (const Given& g : given) {
        std::string name = g.option_def->name;
        if (name == "call" && !whole_number(g.value, 1, 0x7FFFFFFFFFFFFFFFL, call)) return usage_error(EXPORT, "--call takes a call number");
        if (name == "format") format = g.value;
        if (name == "out") out_path = g.value;
        if (name == "resends" && !lines_choice(g.value, choices.resends)) return usage_error(EXPORT, "--resends is mark, omit or keep");
        if (name == "resubmitted" && !lines_choice(g.value, choices.resubmitted))
            return usage_error(EXPORT, "--resubmitted is mark, omit or keep");
        if (name == "already-received" && !lines_choice(g.value, choices.already_received))
            return usage_error(EXPORT, "--already-received is mark, omit or keep");
    }
    if (format != "lines" && format != "jsonl" && format != "csv") return usage_error(EXPORT, "--format is lines, jsonl or csv");
    // Lines carry the claims as sent, so one call must be chosen; jsonl and csv go on with 0 and
    // give all.
    if (format == "lines" && call == 0) return usage_error(EXPORT, "export --format lines needs --call N");
    std::unique_ptr<Store> store = open_existing(path);
    if (!store) return EXIT_NO_INPUT;
    std::string error;
    bool known = true;
    // Asked before the output is opened, because opening truncates: a mistyped call number must
    // not empty an existing --out file.
    if (call != 0 && !call_known(*store, call, error, known)) return store_failed(error);
    if (!known) {
        std::fprintf(stderr, "zantcomm-host: no call %ld in %s\n", call, store_shown(path).c_str());
        return EXIT_NO_INPUT;
    }
    Output out;
    if (!out.open(out_path)) return output_failed(out);
    bool written = format != "csv" || out.put(CLAIMS_CSV_HEADER);
    bool read = written && store->each_claim(call, [&](const ClaimRow& c) {
        // The choices for resends, resubmitted and already received claims reach claim_line alone;
        // jsonl and csv rows are made without them.
        written = out.put(format == "lines" ? claim_line(c, choices) : format == "jsonl" ? claim_jsonl(c) : claim_csv(c));
        return written;
    }, error);
    // `read` is false as well when the header could not be written and no walk took place. Testing
    // `written` first sends that case to output_failed, as `error` would be empty.
    if (written && !read) return store_failed(error);
    if (!written || !out.close()) return output_failed(out);
    return EXIT_OK;
}

int backup_main(int argc, char** argv) {
    std::vector<Given> given;
    std::string path;
    int status = EXIT_OK;
    if (!options_of(BACKUP, argc, argv, given, path, status)) return status;
    const Given* to = last_given(given, "to");
    // The option table can't mark an option as required, so that is checked here.
    if (!to) return usage_error(BACKUP, "backup needs --to FILE");
    if (is_database_uri(path)) return usage_error(BACKUP, "backup copies an SQLite store; a PostgreSQL database has pg_dump");
    // Drops the 7 characters of the prefix, sqlite:claims.db becoming claims.db, since access and
    // the copy below need a plain path. rfind from position 0 matches at the start of the text and
    // nowhere else.
    if (path.rfind("sqlite:", 0) == 0) path = path.substr(7);
    // Tells a wrong path apart from a failed copy: EXIT_NO_INPUT here, EXIT_IO from store_failed.
    if (access(path.c_str(), F_OK) != 0) {
        std::fprintf(stderr, "zantcomm-host: %s: no store there (--store FILE)\n", path.c_str());
        return EXIT_NO_INPUT;
    }
    std::string error;
    if (!backup_sqlite_store(path, to->value, error)) return store_failed(error);
    std::printf("zantcomm-host: %s copied to %s and checked whole\n", path.c_str(), to->value.c_str());
    return EXIT_OK;
}
