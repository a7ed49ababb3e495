// src/main.cpp — the Linux launcher: options in, a machine built around the terminal, the clock,
// the speaker, the files and the COM lines, then the transmission, which reads no option itself.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "launcher/launcher.h"
#include "launcher/unattended/unattended.h"
#include "platform/linux/lines/com_target.h"
#include "platform/linux/terminal/display.h"
#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/net/net_modem.h"
#include "platform/linux/files/posix_files.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/sound/tones.h"
#include "platform/linux/sound/tones_player.h"
#include "platform/linux/lines/trace.h"
#include "platform/sim/sim_real_time.h"

#ifndef ZANTCOMM_VERSION
// Stands in when the build defines no version; --version prints it and an unattended run is handed
// it.
#define ZANTCOMM_VERSION "unknown"
#endif

namespace {
constexpr int EXIT_USAGE = 64;         // the launcher was called wrongly
constexpr int EXIT_UNAVAILABLE = 69;   // no terminal, no speaker or player, a file that cannot be created
// Begins the messages written here to standard error, and the --version line.
const char* const PROGRAM = "zantcomm";

// Plain text that --help writes to standard output. Its figures are not taken from the constants:
// a change to STANDARD_RETRIES (3), DEVICE_RETRIES_MOST (1000), EXIT_USAGE (64) or
// EXIT_UNAVAILABLE (69) has to be made here by hand too.
const char* const USAGE =
    "Usage: zantcomm [--com1 TARGET] ... [--com4 TARGET] [--drive X=DIR] [--mono]\n"
    "                [--sound auto|tone|player|bell|off|wav:FILE] [--trace FILE]\n"
    "                [--phonebook FILE] [--ca FILE] [--cert FILE --key FILE] [--insecure]\n"
    "                [--report FILE] [--exit-status default|detailed] [--state-dir DIR]\n"
    "       zantcomm --unattended [--log FILE] [--on-device-error retry|ignore|abort] [--device-retries N]\n"
    "                [--retry N] [--retry-wait SECONDS] [--retry-max-wait SECONDS] [--resend]\n"
    "                [the options above]\n"
    "       zantcomm --check [--comN TARGET] [--drive X=DIR] [network modem options]\n"
    "       zantcomm --help | -h | --version\n"
    "\n"
    "Sends the claims file named in ZANTCOMM.CFG (in the current directory) through the modem.\n"
    "\n"
    "  --comN TARGET   what COMn is wired to: a device path (/dev/ttyUSB0), rfc2217://HOST:PORT,\n"
    "                  sim[:SCENARIO], the built-in simulated modem and carrier, or a modem\n"
    "                  that dials over the network: modem (the number looked up in the phone\n"
    "                  book), tls://HOST:PORT or tcp://HOST:PORT (clear text; every dial goes there).\n"
    "                  Default: $ZANTCOMM_COMn, else /dev/ttyS0 ... /dev/ttyS3.\n"
    "  --drive X=DIR   DOS drive X: is the directory DIR (repeatable); other drives are not found\n"
    "  --mono          a monochrome adapter (segment B000h, normal/intense/underline/reverse)\n"
    "  --sound MODE    auto (the PC speaker, else a sound player, else the terminal bell),\n"
    "                  tone (the PC speaker only), player (pw-play, paplay or aplay only),\n"
    "                  bell, off, or wav:FILE (every tone written to FILE as a WAV file)\n"
    "  --trace FILE    the line's events, with times, to FILE (mode 0600; claim data as counts)\n"
    "  --phonebook FILE  the network modem's numbers, lines 'NUMBER URL'; default\n"
    "                  $XDG_CONFIG_HOME/zantcomm/phonebook, then /etc/zantcomm/phonebook\n"
    "  --ca FILE       trust the carrier certificates FILE signed, not the system's CA store\n"
    "  --cert FILE --key FILE  the client certificate, where the carrier asks for one\n"
    "  --insecure      do not verify the carrier's certificate (said on stderr at the end)\n"
    "  --report FILE   how the run ended, as JSON, to FILE (mode 0600; no claim text)\n"
    "  --exit-status detailed\n"
    "                  0 transferred, 2 device-error Abort, 3 failed on the line,\n"
    "                  4 failed before the line, 5 aborted by the operator\n"
    "  --state-dir DIR where the record of files sent and the lock live (mode 0700); default\n"
    "                  $XDG_STATE_HOME/zantcomm, else ~/.local/state/zantcomm; '' (attended\n"
    "                  runs only): record nothing\n"
    "  --unattended    no terminal: stdin never read, the window's status lines and each claim\n"
    "                  acknowledged logged with UTC times, every key wait answered; implies\n"
    "                  --exit-status detailed; a file already sent is not sent again; one at a time\n"
    "  --log FILE      the unattended log, appended to FILE (mode 0600), not standard error\n"
    "  --on-device-error retry|ignore|abort\n"
    "                  the device-error popup's answer; default Retry three times a second\n"
    "                  apart, then Abort\n"
    "  --device-retries N  the Retries before the Abort (3; 1 to 1000)\n"
    "  --retry N       call again up to N times after a failure on the line\n"
    "  --retry-wait SECONDS  the first wait before calling again (300), doubled each time\n"
    "  --retry-max-wait SECONDS  the longest wait (3600)\n"
    "  --resend        send a file the record says was sent already\n"
    "  --check         check the configuration, the claims file, the port and the modem\n"
    "                  without dialling: one line a finding; exit 0 when all is well, else 1\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 1 when the run reached its end (unless --exit-status detailed), 2 after\n"
    "Abort in the device-error popup, 64 for a wrong command line, 69 when the terminal, the\n"
    "speaker, the player, the WAV or the trace file is not usable. Unattended also: 6 the line\n"
    "may still be up, 65 a file that may have been sent by a run that died (--resend), 74 the\n"
    "record of files sent cannot be written, 75 another unattended run holds the lock, 77 the\n"
    "state folder, a file in it or the log is not trusted.\n";

// What --sound chose. `automatic` is the option's "auto", which C++ keeps as a keyword.
enum class SoundMode { automatic, tone, player, bell, off, wav };

// One COM port's wiring: the parsed target that open_com switches on, and the text it came from,
// which error messages quote. `given` decides what a port that will not open means: an error when
// it was asked for, a port with nothing attached when it is only the default.
struct ComChoice {
    ComTarget target;
    std::string text;
    bool given = false;   // by an option or the environment, not the default device
};

// Everything the command line and the environment decide. parse_options fills it first, then
// default_coms and prepare_net_modem complete it. The ComPorts made from it point back into it, so
// it must stay in place for as long as they are used; main keeps it for the whole run.
struct LaunchOptions {
    ComChoice com[COM_PORTS];
    PosixFiles files;
    bool monochrome = false;
    SoundMode sound = SoundMode::automatic;
    // Tells an explicit `--sound auto` from no --sound at all: only the latter becomes `off` in an
    // unattended run.
    bool sound_given = false;
    std::string wav_path;
    std::string trace_path;
    NetModemOptions net;
    // Filled by prepare_net_modem, then shared by the network COM ports; open_com reads it, so it
    // must be prepared before a line is opened.
    NetModemShared net_shared;
    LauncherOptions launcher;
    UnattendedOptions unattended;
    bool unattended_only_given = false;   // an option that means something only unattended
};

// The unattended run's --report, once the command line has named it: its end is in it
// whatever the end is, a wrong command line's included.
std::string unattended_report;

// Never returns, so callers use a value after their test without an else branch. The message goes
// to standard error first, then to the unattended report with the same exit status.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, message.c_str(), PROGRAM);
    report_early_end(unattended_report, "usage", message, EXIT_USAGE);
    std::exit(EXIT_USAGE);
}

// For a right command line whose terminal, sound, file or port cannot be had. Like usage_error it
// does not return, which is why callers go on to use a pointer they have just tested.
[[noreturn]] void unavailable(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
    std::exit(EXIT_UNAVAILABLE);
}

// Shared by --comN and the environment; `source` is the name the message blames, "--com2" or
// "ZANTCOMM_COM2". Parsing comes first because the later tests read the target's kind. `text` and
// `given` are set only once every test has passed, and a repeated option replaces the earlier
// choice.
void set_com(ComChoice* choice, const std::string& text, const std::string& source) {
    std::string error;
    if (!parse_com_target(text, &choice->target, &error)) usage_error(source + ": " + error);
    // On success `error` holds the middle of the sentence, not a failure: the test fills it with
    // what the device is, and the message adds why that cannot be a port.
    if (choice->target.kind == TargetKind::device && device_is_own_terminal(text, &error))
        usage_error(source + ": " + error + ", not a COM port");
    if (choice->target.kind == TargetKind::device && device_is_system_console(text, &error))
        usage_error(source + ": " + error + ", never a modem");
    // An unknown scenario has to stop here: open_com dereferences sim_scenario's result without
    // testing it.
    if (choice->target.kind == TargetKind::sim && sim_scenario(choice->target.address) == nullptr)
        usage_error(source + ": no simulated scenario '" + choice->target.address + "' (there are " +
                    sim_scenario_list() + ")");
    choice->text = text;
    choice->given = true;
}

void set_drive(PosixFiles* files, const std::string& text) {
    // The length is tested first, so text[0] and text[1] exist when they are read. At least one
    // character must follow the equals sign: "C=" has two characters and is refused, "C=." has
    // three and passes. The cast keeps a byte above 127 from reaching isalpha as a negative
    // number, which is undefined.
    bool shaped = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == '=';
    if (!shaped) usage_error("--drive " + text + ": expected X=DIR");
    std::string dir = text.substr(2);
    struct stat st{};
    // stat follows symbolic links, so a link to a directory is accepted as the directory itself.
    if (::stat(dir.c_str(), &st) != 0) usage_error("--drive " + text + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) usage_error("--drive " + text + ": not a directory");
    files->map_drive(text[0], dir);
}

void set_sound(LaunchOptions* options, const std::string& text) {
    const std::string wav = "wav:";
    // Set before the text is looked at, so that "auto" counts as given although it leaves the mode
    // at its default.
    options->sound_given = true;
    if (text == "auto") options->sound = SoundMode::automatic;
    else if (text == "tone") options->sound = SoundMode::tone;
    else if (text == "player") options->sound = SoundMode::player;
    else if (text == "bell") options->sound = SoundMode::bell;
    else if (text == "off") options->sound = SoundMode::off;
    else if (text.compare(0, wav.size(), wav) == 0 && text.size() > wav.size()) {
        // Reached only when something follows the prefix, so a bare "wav:" is an error and not an
        // empty file name. "wav:out.wav" matches on its first four characters and leaves "out.wav"
        // as the path.
        options->sound = SoundMode::wav;
        options->wav_path = text.substr(wav.size());
    } else {
        usage_error("--sound " + text + ": expected auto, tone, player, bell, off or wav:FILE");
    }
}

// Reads a whole decimal number from 0 to `most`, or ends the run with a usage error. `name` is
// there only for the message.
int count_option(const char* name, const char* text, int most) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Each test catches what the others let through: an empty text converts to 0 with nothing left
    // over, "5x" stops at the x, a number too long for `long` sets errno, and "-1" converts well
    // but is below the range.
    if (*text == '\0' || *end != '\0' || errno != 0 || value < 0 || value > most)
        usage_error(std::string(name) + " " + text + ": expected a whole number from 0 to " + std::to_string(most));
    // The value lies between 0 and `most`, itself an int, so the narrowing loses nothing.
    return static_cast<int>(value);
}

// The most that --retry accepts.
constexpr int RETRIES_MOST = 100;
// Seven days, 604800 seconds, the bound of both --retry-wait and --retry-max-wait.
constexpr int WAIT_MOST_SECONDS = 7 * 86400;

// Unattended, nobody hears a bell and the terminal's options mean nothing; the detailed
// statuses are what a timer or cron reads.
void check_unattended_options(LaunchOptions* options) {
    // Attended, the options that only steer an unattended run are refused rather than ignored, so
    // that a forgotten --unattended is noticed.
    if (!options->launcher.unattended) {
        if (options->unattended_only_given)
            usage_error("--log, --on-device-error, --device-retries, --retry, --retry-wait, --retry-max-wait and --resend "
                        "need --unattended");
        return;
    }
    // Sent once rests on the record and the lock: an unattended run never goes without them.
    if (!options->launcher.record_sent) usage_error("--state-dir '': an unattended run needs its record of files sent");
    if (options->sound == SoundMode::bell) usage_error("--sound bell: an unattended run has no terminal to ring");
    // Only the default is silenced; a mode the user named, such as wav:FILE, is kept.
    if (!options->sound_given) options->sound = SoundMode::off;
    // Set after all options have been read, so it holds wherever --exit-status stood on the
    // command line.
    options->launcher.detailed_status = true;
}

// An empty name would mean the system's CA store: never what a user who gave one meant, and
// most often an unset variable.
const char* file_name(const char* given, const char* option) {
    if (*given == '\0') usage_error(std::string(option) + ": the file name is empty");
    return given;
}

// Reads the options from left to right into `options`; where one that holds a single value is
// repeated, the last wins. --help and --version end the program where they are met, so a mistake
// before them is still reported and one after them is never seen. Rules that involve several
// options wait until the loop is done.
void parse_options(int argc, char** argv, LaunchOptions* options) {
    // The values start at 1000 to stay clear of the character codes getopt_long also returns, 'h'
    // and '?'. COM1 to COM4 must stay consecutive and in order, because the port's index is
    // computed from them.
    enum { COM1 = 1000, COM2, COM3, COM4, DRIVE, MONO, SOUND, TRACE, HELP, VERSION, PHONEBOOK, CA, CERT, KEY, INSECURE,
           CHECK, REPORT, EXIT_STATUS, STATE_DIR, UNATTENDED, LOG, ON_DEVICE_ERROR, RETRY, RETRY_WAIT, RETRY_MAX_WAIT,
           RESEND, DEVICE_RETRIES };
    // The entry of zeros ends the table. getopt_long also accepts an unambiguous beginning of a
    // long name, so a new option can make an abbreviation that worked ambiguous; an exact name
    // such as --retry still wins over --retry-wait.
    static const struct option longs[] = {
        {"com1", required_argument, nullptr, COM1}, {"com2", required_argument, nullptr, COM2},
        {"com3", required_argument, nullptr, COM3}, {"com4", required_argument, nullptr, COM4},
        {"drive", required_argument, nullptr, DRIVE}, {"mono", no_argument, nullptr, MONO},
        {"sound", required_argument, nullptr, SOUND}, {"trace", required_argument, nullptr, TRACE},
        {"help", no_argument, nullptr, HELP}, {"version", no_argument, nullptr, VERSION},
        {"phonebook", required_argument, nullptr, PHONEBOOK}, {"ca", required_argument, nullptr, CA},
        {"cert", required_argument, nullptr, CERT}, {"key", required_argument, nullptr, KEY},
        {"insecure", no_argument, nullptr, INSECURE},
        {"check", no_argument, nullptr, CHECK}, {"report", required_argument, nullptr, REPORT},
        {"exit-status", required_argument, nullptr, EXIT_STATUS},
        {"state-dir", required_argument, nullptr, STATE_DIR}, {"unattended", no_argument, nullptr, UNATTENDED},
        {"log", required_argument, nullptr, LOG}, {"on-device-error", required_argument, nullptr, ON_DEVICE_ERROR},
        {"retry", required_argument, nullptr, RETRY}, {"retry-wait", required_argument, nullptr, RETRY_WAIT},
        {"retry-max-wait", required_argument, nullptr, RETRY_MAX_WAIT}, {"resend", no_argument, nullptr, RESEND},
        {"device-retries", required_argument, nullptr, DEVICE_RETRIES},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
        switch (option) {
        case COM1: case COM2: case COM3: case COM4: {
            // --com3 arrives as 1002, which gives index 2 here and "--com3" again in the message.
            int com = option - COM1;
            set_com(&options->com[com], optarg, "--com" + std::to_string(com + 1));
            break;
        }
        case DRIVE: set_drive(&options->files, optarg); break;
        case MONO: options->monochrome = true; break;
        case SOUND: set_sound(options, optarg); break;
        case TRACE: options->trace_path = optarg; break;
        case PHONEBOOK:
            options->net.phonebook = optarg;
            // Kept beside the path so that a phone book the user named can be told from the
            // default places.
            options->net.phonebook_given = true;
            break;
        case CA: options->net.tls.ca_file = file_name(optarg, "--ca"); break;
        case CERT: options->net.tls.cert_file = optarg; break;
        case KEY: options->net.tls.key_file = optarg; break;
        case INSECURE: options->net.tls.insecure = true; break;
        case HELP: case 'h': std::fputs(USAGE, stdout); std::exit(0);
        case CHECK: options->launcher.check = true; break;
        case REPORT:
            options->launcher.report_path = optarg;
            // The two options may come in either order. With --unattended first, the path is
            // copied here; with --report first, unattended_report is still empty and the
            // UNATTENDED case copies the path.
            if (options->launcher.unattended) unattended_report = optarg;
            break;
        case EXIT_STATUS:
            if (!parse_exit_status(optarg, &options->launcher))
                usage_error(std::string("--exit-status ") + optarg + ": expected default or detailed");
            break;
        case VERSION: std::printf("%s %s\n", PROGRAM, ZANTCOMM_VERSION); std::exit(0);
        case STATE_DIR:
            options->launcher.state_dir = optarg;
            // An empty directory name switches the record off, and a later --state-dir with a name
            // switches it on again. Whether that is allowed is settled after the loop, when
            // --unattended is known.
            options->launcher.record_sent = *optarg != '\0';
            break;
        case UNATTENDED:
            options->launcher.unattended = true;
            unattended_report = options->launcher.report_path;
            break;
        case LOG:
            options->unattended.log_path = optarg;
            // Only noted here, since --unattended may still follow; check_unattended_options
            // decides at the end.
            options->unattended_only_given = true;
            break;
        case ON_DEVICE_ERROR:
            if (!parse_device_error_policy(optarg, &options->launcher.on_device_error))
                usage_error(std::string("--on-device-error ") + optarg + ": expected retry, ignore or abort");
            options->unattended_only_given = true;
            break;
        case RETRY:
            options->unattended.retry.retries = count_option("--retry", optarg, RETRIES_MOST);
            options->unattended_only_given = true;
            break;
        case RETRY_WAIT:
            options->unattended.retry.wait_seconds = count_option("--retry-wait", optarg, WAIT_MOST_SECONDS);
            options->unattended_only_given = true;
            break;
        case RETRY_MAX_WAIT:
            options->unattended.retry.max_wait_seconds = count_option("--retry-max-wait", optarg, WAIT_MOST_SECONDS);
            options->unattended_only_given = true;
            break;
        case RESEND:
            options->unattended.resend = true;
            options->unattended_only_given = true;
            break;
        case DEVICE_RETRIES:
            options->launcher.device_retries = count_option("--device-retries", optarg, DEVICE_RETRIES_MOST);
            // count_option lets 0 through, as --retry needs it to, so this option refuses it for
            // itself and names the policy that does what a 0 would ask for.
            if (options->launcher.device_retries == 0)
                usage_error("--device-retries 0: expected a whole number from 1 to " + std::to_string(DEVICE_RETRIES_MOST) +
                            " (--on-device-error abort answers the first with Abort)");
            options->unattended_only_given = true;
            break;
        // An unknown option or a missing argument: getopt_long has already printed what is wrong,
        // so only the hint is added.
        default: std::fprintf(stderr, "Try '%s --help'.\n", PROGRAM); std::exit(EXIT_USAGE);
        }
    }
    // getopt_long moves the words that are not options to the end of argv, so any that exist start
    // at optind. The program takes none.
    if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    // Must follow the loop, because its rules depend on options that may come in any order.
    check_unattended_options(options);
}

// COMn without an option: $ZANTCOMM_COMn, else the PC's own port, as Linux names it.
void default_coms(LaunchOptions* options) {
    for (int com = 0; com < COM_PORTS; ++com) {
        ComChoice& choice = options->com[com];
        // An option wins over the environment.
        if (choice.given) continue;
        std::string variable = "ZANTCOMM_COM" + std::to_string(com + 1);
        const char* value = std::getenv(variable.c_str());
        // A variable set to nothing counts as unset and leaves the default device.
        if (value != nullptr && *value != '\0') {
            // set_com marks the port as given, so a device named in the environment must open,
            // just as one named by an option must.
            set_com(&choice, value, variable);
            continue;
        }
        // COM1, index 0, is /dev/ttyS0. `given` stays false, which lets open_com put an unattached
        // port in the place of a device that cannot be opened.
        choice.text = "/dev/ttyS" + std::to_string(com);
        choice.target = ComTarget{TargetKind::device, choice.text};
    }
}

// The phone book and the TLS context, once for every network COM port, before the window. For
// --check, a failure is a finding (`*problem`) and the check goes on without the call.
void prepare_net_modem(LaunchOptions* options, std::string* problem = nullptr) {
    // Looks through every port's target, so default_coms must have run: a modem or TLS target may
    // come from the environment. A tcp target sets neither flag.
    bool with_modem = false, with_tls = false;
    for (const ComChoice& choice : options->com) {
        with_modem = with_modem || choice.target.kind == TargetKind::modem;
        with_tls = with_tls || choice.target.kind == TargetKind::tls;
    }
    std::string error;
    int status = 0;
    if (!net_modem_prepare(options->net, with_modem, with_tls, &options->net_shared, &error, &status)) {
        // With `problem` the caller goes on, but net_shared was not prepared and must not be used
        // to call; check() therefore clears ports.net.
        if (problem != nullptr) {
            *problem = error;
            return;
        }
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
        // The preparation picks the exit status itself, which is why unavailable(), with its fixed
        // 69, is not used.
        std::exit(status);
    }
}

// A mode asked for by name either gives that very speaker or ends the run; only `automatic` may
// settle for another. The caller owns the result and must keep it as long as the machine, which is
// given a bare pointer.
std::unique_ptr<Speaker> make_speaker(const LaunchOptions& options) {
    switch (options.sound) {
    case SoundMode::off: return std::make_unique<SilentSpeaker>();
    case SoundMode::bell: return std::make_unique<BellSpeaker>(STDOUT_FILENO);
    case SoundMode::wav: {
        auto wav = std::make_unique<WavSpeaker>(options.wav_path);
        std::string error;
        // Asked straight after construction, so that a file that cannot be created stops the run
        // before any port is opened. report_end asks again for errors that came later.
        if (wav->write_error(&error)) unavailable("--sound wav:" + error);
        return wav;
    }
    case SoundMode::tone: {
        std::unique_ptr<Speaker> speaker = open_pc_speaker(STDIN_FILENO);
        if (speaker == nullptr) unavailable("--sound tone: no PC speaker that this user may sound (try --sound bell)");
        return speaker;
    }
    case SoundMode::player: {
        std::unique_ptr<Speaker> speaker = open_sound_player(STDOUT_FILENO, PlayerSearch::from_environment());
        if (speaker == nullptr)
            unavailable("--sound player: no pw-play, paplay or aplay with its sound server or device (try --sound bell)");
        return speaker;
    }
    // Leaves the switch for the return below it, so every mode has a result.
    case SoundMode::automatic: break;
    }
    return open_auto_speaker(STDIN_FILENO, STDOUT_FILENO, PlayerSearch::from_environment());
}

// The one place where a COM target becomes a Line. The simulated host counts the program's
// ticks, so it takes the machine's day clock.
std::unique_ptr<Line> open_com(const ComChoice& choice, int com, const LaunchOptions& options, const DayClock& day,
                               std::string* error) {
    if (choice.target.kind == TargetKind::sim)
        return std::make_unique<SimCarrierLine>(*sim_scenario(choice.target.address), day);
    // Ports are counted from 0 in the arrays and from 1 where a line is told its own number, hence
    // the + 1 here and below.
    if (net_modem_target(choice.target.kind)) return open_net_modem(choice.target, com + 1, options.net_shared);
    LineOptions line_options;
    line_options.trace_path = options.trace_path;
    line_options.com = com + 1;
    std::unique_ptr<Line> line = open_linux_line(choice.target, line_options, error);
    // A PC's own port that Linux does not have is a port with nothing attached, as on DOS.
    if (line == nullptr && !choice.given) return std::make_unique<NullLine>();
    // Null only for a port that was asked for; `error` then says why, and the caller decides
    // whether that ends the run.
    return line;
}

// Opens every port and hands the machine ownership of each line. One port that was asked for and
// cannot be opened ends the run, even if the others are good.
void attach_lines(LinuxMachine* machine, const LaunchOptions& options) {
    for (int com = 0; com < COM_PORTS; ++com) {
        std::string error;
        std::unique_ptr<Line> line = open_com(options.com[com], com, options, machine->day, &error);
        if (line == nullptr) unavailable("COM" + std::to_string(com + 1) + " (" + options.com[com].text + "): " + error);
        // The tracing line takes over the real one and stands in its place, so the machine sees a
        // single Line either way. This works only if the trace was opened before the lines are
        // attached.
        if (trace_active()) line = std::make_unique<TraceLine>(std::move(line), com + 1);
        machine->attach_com(com, std::move(line));
    }
}

// What report_end needs, passed through the machine's untyped context pointer. Both pointers are
// borrowed from run(), whose locals stay alive because it never returns.
struct Report {
    // Null unless the mode is wav:FILE.
    WavSpeaker* wav = nullptr;
    ObservedMachine* machine = nullptr;
};

// The callback that run() registers with on_terminate; `context` must be the Report registered
// with it. The trace is closed and the line's notes are printed before the machine makes its own
// report.
void report_end(void* context) {
    Report* report = static_cast<Report*>(context);
    std::string error;
    if (report->wav != nullptr && report->wav->write_error(&error))
        std::fprintf(stderr, "%s: cannot write the tones: %s\n", PROGRAM, error.c_str());
    trace_close();
    line_notes_print(stderr);
    report->machine->report_end();
}

// Copies each port's text and target but keeps a pointer and a reference into `options`, so it
// must be called after default_coms, and `options` must outlive the result. Nothing is opened
// here: `open` opens a port when it is called, by its index from 0.
ComPorts com_ports(const LaunchOptions& options) {
    ComPorts ports;
    for (int com = 0; com < COM_PORTS; ++com) {
        ports.text[com] = options.com[com].text;
        ports.target[com] = options.com[com].target;
    }
    ports.net = &options.net_shared;
    ports.open = [&options](int com, const DayClock& day, std::string* error) {
        return open_com(options.com[com], com, options, day, error);
    };
    return ports;
}

// The run itself, on the terminal, or headless (facts nullptr): no terminal is looked at, the
// window is kept in video memory and drawn nowhere, and no key is read.
[[noreturn]] void run(LaunchOptions& options, const ComPorts& ports, const TerminalFacts* facts) {
    std::string error;
    std::unique_ptr<Speaker> speaker = make_speaker(options);
    // Has to come before attach_lines, which wraps the lines only while a trace is active.
    if (!options.trace_path.empty() && !trace_open(options.trace_path, &error))
        unavailable("--trace " + options.trace_path + ": " + error);

    std::signal(SIGPIPE, SIG_IGN);   // a peer that goes away is the line's to report
    // Stays null in a headless run, and the devices then get neither a display nor a key
    // descriptor.
    std::unique_ptr<Display> display;
    LinuxDevices devices;
    if (facts != nullptr) {
        DisplayOptions display_options;
        display_options.monochrome = options.monochrome;
        display_options.colours = facts->colours;
        display_options.utf8 = facts->utf8;
        display_options.title_start = facts->title_start;
        display_options.title_end = facts->title_end;
        display = std::make_unique<Display>(terminal_output_descriptor(), display_options);
        // A bare pointer: display, speaker and `checked` are all declared before the machine and
        // live as long as it does.
        devices.display = display.get();
        devices.key_fd = STDIN_FILENO;
    }
    devices.wake_fd = signals_install();
    devices.speaker = speaker.get();
    // The program's reads pass the launcher's count on their way: nothing reads the claims
    // file before the program does.
    CheckedCount checked(options.files);
    // The program reads through the counter, while the machine below gets options.files itself, so
    // the launcher's own reads are not counted as the program's.
    devices.files = &checked;
    ObservedMachine machine(options.monochrome, devices, options.launcher, options.files, ports);
    machine.count_claims_from(&checked);
    // Opened before the lines, so a report path that cannot be used ends the run with no port
    // touched.
    if (!machine.open_report(&error)) unavailable("--report " + options.launcher.report_path + ": " + error);
    attach_lines(&machine, options);
    Report report;
    report.machine = &machine;
    // The downcast is sound because make_speaker returns a WavSpeaker in exactly this mode.
    report.wav = options.sound == SoundMode::wav ? static_cast<WavSpeaker*>(speaker.get()) : nullptr;
    machine.on_terminate(report_end, &report);

    warn_unopenable_target(options.files, ports);
    if (facts != nullptr) {
        // Entered as late as possible: the failures above are printed while the terminal is still
        // in its ordinary state.
        if (!terminal_enter(&error)) unavailable(error);
        int width = 0, height = 0;
        terminal_size(&width, &height);
        // The display was built without a size, so it is told one before the program draws.
        machine.display_resized(width, height);
    }
    // run_transmission takes no argument, so the machine has to be installed before it is called.
    machine_install(&machine);
    // Does not return: the program's result becomes the end of the process, by way of report_end.
    machine.terminate(run_transmission());
}
// `--check`, with the night's options where --unattended is given.
int check(LaunchOptions& options) {
    // The same preparation as a real run, in the same order, except that a phone book or TLS
    // failure becomes a finding and the remaining checks still run.
    default_coms(&options);
    std::string problem;
    prepare_net_modem(&options, &problem);
    std::vector<CheckFinding> found;
    if (!problem.empty()) found.push_back({true, problem});
    if (options.launcher.unattended)
        for (const CheckFinding& f : check_unattended(options.launcher.state_dir, options.unattended.log_path,
                                                      options.launcher.report_path))
            found.push_back(f);
    ComPorts ports = com_ports(options);
    if (!problem.empty()) ports.net = nullptr;   // no phone book or TLS to call with
    return run_check(options.files, ports, found);
}
}  // namespace

// The order matters: options first, then --check, which leaves before the log is opened or the
// terminal looked at, then the log, the ports' defaults, the network preparation and the ComPorts
// built from them. After that the run goes one of two ways, unattended or on the terminal.
int main(int argc, char** argv) {
    LaunchOptions options;
    parse_options(argc, argv, &options);
    std::string error;
    if (options.launcher.check) return check(options);
    bool untrusted = false;
    // A path can only be here together with --unattended, since parse_options refuses --log
    // without it. An empty name means no log file.
    if (!options.unattended.log_path.empty() && !run_log_open(options.unattended.log_path, &error, &untrusted)) {
        std::string said = "--log " + error;
        // The report and the exit status tell the two failures apart: 77 for a log that is not
        // trusted, 69 for one that cannot be opened.
        report_early_end(unattended_report, untrusted ? "not-trusted" : "cannot-start", said,
                         untrusted ? EXIT_NOPERM : EXIT_UNAVAILABLE);
        std::fprintf(stderr, "%s: %s\n", PROGRAM, said.c_str());
        return untrusted ? EXIT_NOPERM : EXIT_UNAVAILABLE;
    }
    default_coms(&options);
    prepare_net_modem(&options);
    ComPorts ports = com_ports(options);
    if (options.launcher.unattended) {
        options.unattended.version = ZANTCOMM_VERSION;
        return run_unattended(options.unattended, options.launcher, options.files, ports,
                              [&options, &ports](const LauncherOptions& attempt) {
                                  // run() reads options.launcher, and `ports` refers to this same
                                  // `options`, so the attempt's settings are copied in rather than
                                  // passed along. Since run() never returns, each call of this
                                  // function ends the process it is made in.
                                  options.launcher = attempt;
                                  run(options, ports, nullptr);
                              });
    }

    // Nothing below touches a port before the terminal has passed.
    TerminalFacts facts;
    if (!terminal_check(&facts, &error)) unavailable(error);
    // Does not return, so main needs no status after it.
    run(options, ports, &facts);
}
