// src/host/main/options.h — the verbs' options: one table a verb gives getopt_long, the help and
// the configuration file's names alike, so that the three never disagree.
#pragma once
#include <string>
#include <vector>

// Where the package puts the service's configuration and state, and the group that runs it.
#define HOST_CONFIG_FILE "/etc/zantcomm-host/zantcomm-host.conf"
constexpr const char* HOST_STATE_DIR = "/var/lib/zantcomm-host";
constexpr const char* HOST_SERVICE_GROUP = "zantcomm-host";

struct OptionDef {
    const char* name;    // without the dashes; also the configuration file's name
    const char* value;   // what the help calls its value; nullptr: a switch
    const char* help;
};

struct Given {
    const OptionDef* option_def;
    std::string value;   // "yes" or "no" for a switch
};

struct Verb {
    const char* name;
    const char* synopsis;   // after "zantcomm-host "
    std::vector<OptionDef> options;
};

// argv[0] is the verb (or the program); false with `error` set on a usage error. `help` is set
// when --help or -h was given, and nothing more is checked.
bool parse_options(const Verb& verb, int argc, char** argv, std::vector<Given>& out, bool& help, std::string& error);
// `option = value` a line, `#` comments; a switch takes yes or no. The names are `verb`'s.
bool read_config_file(const Verb& verb, const std::string& path, std::vector<Given>& out, std::string& error);
// A file whose lines hold a password (a store URI's) may be read by nobody but its owner and the
// service's group; false with the chmod to run.
bool config_secret_safe(const std::string& path, const std::vector<Given>& given, std::string& error);
// The command line wins: a name it gives replaces every value the file gave for it.
std::vector<Given> command_line_wins(const std::vector<Given>& file, const std::vector<Given>& line);
// The name of the first option whose values differ between `before` and `after`, those of `alike`
// aside; nullptr when there is none.
const char* first_change_but(const std::vector<Given>& before, const std::vector<Given>& after, const std::vector<std::string>& alike);
std::string verb_help(const Verb& verb);
const Given* last_given(const std::vector<Given>& given, const char* name);

// The verbs, each given its own argv (argv[0] the verb's name).
const Verb& serve_verb();   // its names are the configuration file's
int serve_main(int argc, char** argv);
// serve's options as it would run with them (command line over --config); false on a usage error.
struct ServeOptions;
bool serve_options(int argc, char** argv, ServeOptions& out, std::string& error);
int calls_main(int argc, char** argv);
int export_main(int argc, char** argv);
int backup_main(int argc, char** argv);
int usage_error(const Verb& verb, const std::string& message);   // says it, and how to get help; 64
bool whole_number(const std::string& text, long low, long high, long& out);
