// src/host/main/options.cpp — getopt_long over a verb's table, and the configuration file.
#include "host/main/options.h"

#include <getopt.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "host/store/store.h"

namespace {
// Turns the user's text, from argv or from a configuration file, into lists of Given entries that
// point back into a verb's option table. parse_options and read_config_file fill such lists,
// command_line_wins merges two and first_change_but compares two. The entries hold pointers, so
// the Verb must outlive them with its options unchanged. Merging and comparing go by those
// pointers, so both lists must come from the same Verb; last_given goes by name and has no such
// need.
constexpr int FIRST_CODE = 256;   // above every short option's character
constexpr size_t HELP_COLUMN = 26;

// Carriage returns go too, so a file with CR LF line ends reads like any other. Text of blanks
// alone gives the empty string.
std::string trimmed(const std::string& text) {
    size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string::npos) return "";
    size_t to = text.find_last_not_of(" \t\r");
    return text.substr(from, to - from + 1);
}

const OptionDef* find_option(const Verb& verb, const std::string& name) {
    for (const OptionDef& option_def : verb.options)
        if (name == option_def.name) return &option_def;
    return nullptr;
}

// `text` and `out` may be the same string, as read_config_file passes them: the comparisons are
// over before `out` is written.
bool switch_value(const std::string& text, std::string& out) {
    if (text == "yes" || text == "true" || text == "on" || text == "1") out = "yes";
    else if (text == "no" || text == "false" || text == "off" || text == "0") out = "no";
    else return false;
    return true;
}
}  // namespace

bool parse_options(const Verb& verb, int argc, char** argv, std::vector<Given>& out, bool& help, std::string& error) {
    std::vector<option> longs;
    for (size_t i = 0; i < verb.options.size(); ++i) {
        const OptionDef& option_def = verb.options[i];
        // The code carries the option's index, 256 for the first and 258 for the third; the loop
        // below subtracts FIRST_CODE to find the entry again.
        longs.push_back(option{option_def.name, option_def.value ? required_argument : no_argument, nullptr, FIRST_CODE + static_cast<int>(i)});
    }
    longs.push_back(option{"help", no_argument, nullptr, 'h'});
    // getopt_long knows the end of the array by this entry of zeros.
    longs.push_back(option{nullptr, 0, nullptr, 0});
    help = false;
    opterr = 0;
    optind = 0;   // glibc: start afresh, as each verb parses its own argv
    int code;
    // "+" stops at the first word that is no option, which then becomes the unexpected argument
    // below. ":" makes a missing value come back as ':' instead of '?', so the two errors can be
    // told apart.
    while ((code = getopt_long(argc, argv, "+:h", longs.data(), nullptr)) != -1) {
        if (code == 'h') {
            help = true;
            return true;
        }
        if (code == '?' || code == ':') {
            std::string what = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            // optopt holds the character of an unknown short option, 0 for an unknown long one,
            // and the option's code for a switch that was given a value. Only the first is named
            // by its character; the others keep the word from argv.
            if (optopt && optopt < FIRST_CODE && code == '?') what = std::string("-") + static_cast<char>(optopt);
            error = code == ':' ? what + " needs a value" : "unknown option " + what;
            // `--verbose=yes` also comes back as '?'. The part between "--" and "=" is a name in
            // the table, so the message is that it takes no value, not that it is unknown.
            if (code == '?' && what.rfind("--", 0) == 0 && what.find('=') != std::string::npos && find_option(verb, what.substr(2, what.find('=') - 2)))
                error = what.substr(0, what.find('=')) + " takes no value";
            return false;
        }
        const OptionDef& option_def = verb.options[static_cast<size_t>(code - FIRST_CODE)];
        out.push_back(Given{&option_def, option_def.value ? optarg : "yes"});
    }
    if (optind < argc) {
        error = std::string("unexpected argument ") + argv[optind];
        return false;
    }
    return true;
}

bool read_config_file(const Verb& verb, const std::string& path, std::vector<Given>& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        std::string where = path + ":" + std::to_string(number) + ": ";
        std::string line = trimmed(text);
        // "#" starts a comment only as the first character of a line; after a value it is part of
        // the value.
        if (line.empty() || line[0] == '#') continue;
        // Split at the first "=", so a value may hold more of them, as a URI with parameters does.
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = where + "not `option = value`";
            return false;
        }
        std::string name = trimmed(line.substr(0, equals)), value = trimmed(line.substr(equals + 1));
        const OptionDef* option_def = find_option(verb, name);
        // A file can't name another one: `config` is in serve's table but is taken from the
        // command line alone.
        if (!option_def || std::strcmp(option_def->name, "config") == 0) {
            error = where + "no option " + name + " here";
            return false;
        }
        if (!option_def->value && !switch_value(value, value)) {
            error = where + name + " is yes or no";
            return false;
        }
        if (option_def->value && value.empty()) {
            error = where + name + " needs a value";
            return false;
        }
        // Repeats are kept in the order of the file, so `listen` can stand on several lines, and
        // last_given finds the latest.
        out.push_back(Given{option_def, value});
    }
    // The loop ends alike at the end of the file and on a read error; without this test a file
    // read in part would pass for whole.
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    return true;
}

bool config_secret_safe(const std::string& path, const std::vector<Given>& given, std::string& error) {
    // A value that store_shown would change is taken to hold a password. Files without one may
    // have any mode.
    bool secret = std::any_of(given.begin(), given.end(), [](const Given& g) { return store_shown(g.value) != g.value; });
    struct stat st{};
    if (!secret || stat(path.c_str(), &st) != 0) return true;
    const group* service = getgrnam(HOST_SERVICE_GROUP);
    // Mode 0640 passes when the file's group is the process's own or the service's, and fails with
    // any other group; 0644 fails whatever the group. Where the service's group does not exist,
    // only the process's own counts.
    bool group_kept = st.st_gid == getegid() || (service && st.st_gid == service->gr_gid);
    if (st.st_mode & S_IROTH) error = path + " holds a password and every user may read it: chmod o-r " + path;
    else if ((st.st_mode & S_IRGRP) && !group_kept)
        error = path + " holds a password and its group may read it: chmod g-r " + path + " (or chgrp " + HOST_SERVICE_GROUP + " " + path + ")";
    return error.empty();
}

std::vector<Given> command_line_wins(const std::vector<Given>& file, const std::vector<Given>& line) {
    std::vector<Given> out;
    for (const Given& g : file) {
        // One value on the line removes all the file's values for that option: two `listen` lines
        // in the file and one --listen leave one listener.
        bool replaced = std::any_of(line.begin(), line.end(), [&g](const Given& l) { return l.option_def == g.option_def; });
        if (!replaced) out.push_back(g);
    }
    out.insert(out.end(), line.begin(), line.end());
    return out;
}

const Given* last_given(const std::vector<Given>& given, const char* name) {
    const Given* found = nullptr;
    for (const Given& g : given)
        if (std::strcmp(g.option_def->name, name) == 0) found = &g;
    return found;
}

namespace {
std::vector<std::string> values_of(const std::vector<Given>& given, const OptionDef* option_def) {
    std::vector<std::string> out;
    for (const Given& g : given)
        if (g.option_def == option_def) out.push_back(g.value);
    return out;
}
}  // namespace

// Compares what was given, not what it amounts to: adding `max-calls = 2000` is a change although
// 2000 is the default. Both lists are walked, the first to find options that were dropped, the
// second for those that were added.
const char* first_change_but(const std::vector<Given>& before, const std::vector<Given>& after, const std::vector<std::string>& alike) {
    for (const std::vector<Given>* side : {&before, &after})
        for (const Given& g : *side) {
            bool ignored = std::find(alike.begin(), alike.end(), g.option_def->name) != alike.end();
            if (!ignored && values_of(before, g.option_def) != values_of(after, g.option_def)) return g.option_def->name;
        }
    return nullptr;
}

std::string verb_help(const Verb& verb) {
    std::string out = std::string("usage: zantcomm-host ") + verb.synopsis + "\n\noptions:\n";
    for (const OptionDef& option_def : verb.options) {
        std::string left = std::string("  --") + option_def.name + (option_def.value ? std::string(" ") + option_def.value : "");
        // Up to 24 characters the help starts in column 26 of the same line; from 25 it moves to
        // the next. "  --threads N" has 13 and gets 13 spaces, "  --already-received WORD" has 25
        // and stands alone.
        out += left + (left.size() + 1 < HELP_COLUMN ? std::string(HELP_COLUMN - left.size(), ' ') : "\n" + std::string(HELP_COLUMN, ' ')) +
               option_def.help + "\n";
    }
    // 12 is the length of "  --help, -h".
    out += "  --help, -h" + std::string(HELP_COLUMN - 12, ' ') + "this help\n";
    return out;
}
