// src/launcher/check.cpp — `zantcomm --check`, the installer's test: the configuration as the
// program reads it, the claims file as it will send it, the port's target opened and locked,
// its modem lines, and a modem's answer to AT. Nothing is dialled.
#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "claims/claims.h"
#include "config/config.h"
#include "launcher/claims_survey.h"
#include "launcher/launcher.h"
#include "platform/i8250.h"
#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/lines/com_target.h"
#include "platform/linux/lines/tty_line.h"
#include "platform/linux/net/net_call.h"
#include "platform/linux/net/net_modem.h"

namespace {
// Unlike a transmission, the check asks for result codes, in words, so that a modem left quiet
// by the program's own ATQ1 still answers.
constexpr const char* AT_COMMAND = "ATQ0V1\r";
constexpr Nanos SETTLE = 200 * NANOS_PER_MS;        // DTR up to a modem's DSR
// The program waits for DSR after dialling and fails without it; a modem raises it at once.
constexpr Nanos DSR_WAIT = 2 * NANOS_PER_SECOND;
constexpr Nanos ANSWER_WAIT = 3 * NANOS_PER_SECOND;
// The longest single wait in the loops below, which look at the clock again after each one.
constexpr int POLL_MS = 10;
constexpr Nanos CALL_WAIT = 20 * NANOS_PER_SECOND;   // the lookup, the connection and the handshake

// Prints each finding to stdout as it is made. Only fail() sets `failed`, and nothing clears it,
// so one failure anywhere decides run_check()'s exit status while a note leaves it alone.
struct Findings {
    bool failed = false;
    void ok(const std::string& text) { std::printf("ok    %s\n", text.c_str()); }
    void note(const std::string& text) { std::printf("note  %s\n", text.c_str()); }
    void fail(const std::string& text) {
        std::printf("FAIL  %s\n", text.c_str());
        failed = true;
    }
};

// Takes the padding off a status text: with two spaces before "Hello" and two after, first is 2
// and last is 6, so 6 - 2 + 1 = 5 characters are kept. The entry must hold something other than
// spaces, since substr() throws when its start is npos.
std::string trimmed_message(int message) {
    std::string text = StatusMessage[message];
    size_t first = text.find_first_not_of(' ');
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The way back from a UART base address to the port's index, counted from 0 as ports.text and
// ports.target are; texts for the user add 1. Gives -1 when no port has that base.
int com_of(uint16_t uart_base) {
    for (int com = 0; com < COM_PORTS; ++com)
        if (COM_BASE[com] == uart_base) return com;
    return -1;
}

// The values are line control register bits: 0x08 turns parity on and 0x10 makes it even, so 0x18
// is even and 0x08 alone is odd.
const char* parity_name(uint16_t lcr_parity) {
    switch (lcr_parity) {
    case 0x18: return "even";
    case 0x08: return "odd";
    default: return "none";
    }
}

// The configuration, each field as the program takes it; false when the program would stop.
bool check_config(FileSystem& files, Findings* findings, CommConfig* config) {
    uint8_t record[CONFIG_RECORD_BYTES] = {};
    int message = read_config_record(files, record);
    // The record is parsed only when it was read whole enough to give message 0; otherwise the
    // read's own message is kept, and it is the one shown.
    if (message == 0) message = parse_config_record(record, config);
    if (message != 0) {
        findings->fail(std::string(CONFIG_FILE_NAME) + ": the program would show \"" + trimmed_message(message) + "\"");
        return false;
    }
    // The word length is in the UART's code, where 2 means 7 bits and 3 means 8.
    int data_bits = config->lcr_word_length == 2 ? 7 : 8;
    int stop_bits = config->lcr_stop_bits == 0 ? 1 : 2;
    findings->ok(std::string(CONFIG_FILE_NAME) + ": COM" + std::to_string(com_of(config->uart_base) + 1) + ", " +
                 std::to_string(line_baud(config->baud_divisor)) + " baud, " + std::to_string(data_bits) +
                 " data bits, " + std::to_string(stop_bits) + " stop bit" + (stop_bits == 1 ? "" : "s") +
                 ", parity " + parity_name(config->lcr_parity));
    findings->ok(std::string(CONFIG_FILE_NAME) + ": claims file \"" + config->claims_path + "\", pause " +
                 std::to_string(config->delay_seconds) + " s, number \"" + config->phone_number + "\"");
    return true;
}

void check_claims(FileSystem& files, const CommConfig& config, Findings* findings) {
    const std::string name = std::string("claims file \"") + config.claims_path + "\"";
    ClaimsSurvey survey = survey_claims(files, config.claims_path);
    // `read` comes first because the refusal and the counts describe a file that could be read. An
    // empty file has its own branch, as there is no line number to name.
    if (!survey.read) {
        findings->fail(name + ": " + survey.problem + " (the program would show \"" +
                       trimmed_message(MSG_CLAIMS_NOT_FOUND) + "\")");
    } else if (survey.refusal == MSG_CLAIMS_EMPTY) {
        findings->fail(name + ": no claim in it (the program would show \"" + trimmed_message(MSG_CLAIMS_EMPTY) + "\")");
    } else if (survey.refusal != 0) {
        // Any refusal but the too long line is worded as a missing CR LF here, so a new refusal
        // code in the survey needs its own text.
        const char* why = survey.refusal == MSG_CLAIMS_LINE_TOO_LONG ? " is over 110 bytes" : " is not ended by CR LF";
        findings->fail(name + ": line " + std::to_string(survey.refused_line) + why +
                       "; the program refuses the file before dialling (\"" + trimmed_message(survey.refusal) + "\")");
    } else {
        findings->ok(name + ": " + std::to_string(survey.claims) + " claim" + (survey.claims == 1 ? "" : "s") +
                     ", " + std::to_string(survey.size) + " bytes");
    }
}

// Time since `since` on the monotonic clock, which setting the system's date does not move. The
// nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s is 1,000,000,000 -
// 800,000,000 = 200,000,000.
Nanos elapsed(const struct timespec& since) {
    struct timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (t.tv_sec - since.tv_sec) * NANOS_PER_SECOND + (t.tv_nsec - since.tv_nsec);
}

// Waits at most about `ms` for the line to have something, and may return sooner, so callers loop
// against a deadline of their own.
void wait_on(Line& line, int ms) {
    int fd = line.poll_descriptor();
    struct pollfd p = {fd, POLLIN, 0};
    if (fd >= 0) {
        // A line reads its descriptor only once told that poll() found something there.
        if (::poll(&p, 1, ms) == 1 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) line.descriptor_readable();
    } else {
        // A line without a descriptor is simply given time. `ms` must stay below 1000, because
        // nanosleep() refuses a nanosecond field of a whole second or more.
        struct timespec pause = {0, ms * NANOS_PER_MS};
        nanosleep(&pause, nullptr);
    }
}

// Makes a modem's answer fit one line of output. A run of CR and LF becomes one space, none at
// either end, and other unprintable bytes become dots: "\r\nOK\r\n" gives "OK", and with the echo
// before it "ATQ0V1 OK".
std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r' || c == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// What the lines noted (a device that cannot be opened, a refused setting): each one a line.
void take_notes(const std::string& port, Findings* findings, bool as_failures) {
    char* text = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&text, &size);
    if (memory == nullptr) return;
    line_notes_print(memory);
    std::fclose(memory);
    // The buffer is read only after fclose(), which is when open_memstream() has settled `text`
    // and `size`; the memory is then ours to free.
    std::string all(text, size);
    std::free(text);
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        // A last note without a newline still counts: it runs to the end of the text, and `at`
        // then passes the size and ends the loop.
        if (end == std::string::npos) end = all.size();
        std::string note = all.substr(at, end - at);
        const std::string prefix = "zantcomm: ";
        if (note.rfind(prefix, 0) == 0) note = note.substr(prefix.size());
        if (!note.empty()) as_failures ? findings->fail(port + ": " + note) : findings->note(port + ": " + note);
        at = end + 1;
    }
}

std::string modem_lines(uint8_t msr) {
    auto state = [&](uint8_t bit, const char* name) { return std::string(name) + ((msr & bit) ? " on" : " off"); };
    return state(MSR_CTS, "CTS") + ", " + state(MSR_DSR, "DSR") + ", " + state(MSR_DCD, "DCD");
}

// The modem lines once DTR has settled: at least SETTLE after it rose, and until DSR comes or
// DSR_WAIT has passed.
uint8_t wait_for_dsr(Line& line, const struct timespec& start) {
    // Both times count from this call, not from `start`: entered at 50 ms, the lines are settled
    // at 250 ms and given up on at 2050 ms.
    const Nanos settled = elapsed(start) + SETTLE, give_up = elapsed(start) + DSR_WAIT;
    for (;;) {
        wait_on(line, POLL_MS);
        const Nanos now = elapsed(start);
        uint8_t msr = line.modem_status(now);
        // DSR seen before the settling time is not yet believed. At the deadline the status is
        // returned whatever it shows, so the caller must test DSR itself.
        if (now >= give_up || (now >= settled && (msr & MSR_DSR) != 0)) return msr;
    }
}

// The wording depends on the kind of target, since a serial server and a local cable lose DSR for
// different reasons; the seconds come from DSR_WAIT and follow it when it changes.
std::string dsr_missing(TargetKind kind) {
    const std::string why = "DSR still off " + std::to_string(DSR_WAIT / NANOS_PER_SECOND) +
                            " s after DTR rose; the program waits for DSR after dialling, and would fail";
    if (kind == TargetKind::rfc2217)
        return why + " (a serial server whose device has no modem lines, or a cable without them)";
    return why + " (a cable without the modem lines, such as three wires, a modem switched off, or a device without them)";
}

std::string port_name(const ComPorts& ports, int com) { return "COM" + std::to_string(com + 1) + " (" + ports.text[com] + ")"; }

// Opens and locks the target, reports its modem lines, and asks a modem for its answer to AT.
void check_port(const CommConfig& config, const ComPorts& ports, Findings* findings) {
    int com = com_of(config.uart_base);
    const std::string port = port_name(ports, com);
    struct timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    DayClock day;
    std::string error;
    std::unique_ptr<Line> line = ports.open(com, day, &error);
    if (line == nullptr) {
        findings->fail(port + ": " + error);
        return;
    }
    // Null for lines of other kinds, which skip open_now() and are not reported as locked.
    TtyLine* tty = dynamic_cast<TtyLine*>(line.get());
    // A port with nothing attached (the system console, this terminal) is never opened.
    if ((tty != nullptr && !tty->open_now()) || dynamic_cast<NullLine*>(line.get()) != nullptr) {
        // Here the notes are the reason the port could not be used, so they count as failures.
        take_notes(port, findings, true);
        return;
    }
    LineSettings settings;
    settings.divisor = config.baud_divisor;
    // The three fields already sit at their register bits, so they are joined without shifting: 8
    // bits (3), one stop bit (0) and even parity (0x18) give 0x1B.
    settings.format = static_cast<uint8_t>(config.lcr_word_length | config.lcr_stop_bits | config.lcr_parity);
    line->settings(elapsed(start), settings);
    // Speed and format are set before the control lines rise, so the modem meets a line already
    // configured. The wait for DSR must follow this call, as its times are measured from here.
    line->control(elapsed(start), true, true);
    uint8_t msr = wait_for_dsr(*line, start);
    take_notes(port, findings, false);
    findings->ok(port + ": opened" + (tty != nullptr ? " and locked" : "") + "; " + modem_lines(msr));
    // A missing DSR fails the check but does not end it: the AT command is still sent, and its
    // answer helps tell a dead modem from a cable lacking the modem lines.
    if ((msr & MSR_DSR) == 0) findings->fail(port + ": " + dsr_missing(ports.target[com].kind));

    for (const char* c = AT_COMMAND; *c != '\0'; ++c) line->transmit(elapsed(start), static_cast<uint8_t>(*c));
    std::string answer;
    Nanos give_up = elapsed(start) + ANSWER_WAIT;
    // The whole answer so far is searched on each turn, because "O" and "K" may arrive in
    // different reads. The echo of the command holds neither word, so it cannot end the wait
    // early; any other answer runs to the deadline.
    while (elapsed(start) < give_up) {
        uint8_t byte = 0;
        Nanos at = 0;
        while (line->receive(elapsed(start), &byte, &at)) answer += static_cast<char>(byte);
        std::string words = printable(answer);
        if (words.find("OK") != std::string::npos || words.find("ERROR") != std::string::npos) break;
        wait_on(*line, POLL_MS);
    }
    take_notes(port, findings, true);
    // OK anywhere in the answer wins. The failure texts then go by `answer`, not `words`, so that
    // a modem sending only CR and LF is told apart from one that sent nothing.
    std::string words = printable(answer);
    if (words.find("OK") != std::string::npos)
        findings->ok(port + ": the modem answered \"" + words + "\" to AT");
    else if (!answer.empty())
        findings->fail(port + ": the answer to AT was \"" + words + "\", not OK");
    else
        findings->fail(port + ": no answer to AT within " + std::to_string(ANSWER_WAIT / NANOS_PER_SECOND) + " s");
}

// The far end of the check's one call: whether the carrier answered, or why the call ended.
struct CallWatch : CallEvents {
    // Set from within NetCall::advance() and read by call_once() after each turn. Neither is set
    // when the time runs out, which is how a timeout is known.
    bool answered_ = false, ended_ = false;
    std::string reason;
    void answered(Nanos) override { answered_ = true; }
    void far_byte(Nanos, uint8_t) override {}
    void call_ended(Nanos, const char* why) override {
        ended_ = true;
        // A null reason becomes an empty text, since a std::string must not be assigned from a
        // null pointer.
        reason = why != nullptr ? why : "";
    }
    size_t room() const override { return 0; }   // nothing the carrier says is read
};

void drop_notes() {
    std::FILE* nowhere = std::fopen("/dev/null", "we");
    if (nowhere == nullptr) return;
    line_notes_print(nowhere);
    std::fclose(nowhere);
}

std::string seconds_text(Nanos wait) { return std::to_string(wait / NANOS_PER_SECOND) + " s"; }

// The call the program's dial would make, through the network modem's own lookup, connection
// and handshake; hung up as soon as it is up, before any byte of data.
void call_once(const CommConfig& config, const ComPorts& ports, int com, Findings* findings) {
    const std::string port = port_name(ports, com);
    const NetCallSetup setup = net_call_setup(ports.target[com], com + 1, *ports.net);
    const std::string number = config.phone_number;
    // Without a fixed target the number must be in the phone book. It is looked up here first, so
    // that a missing entry is reported by name and nothing is dialled.
    if (!setup.fixed) {
        const PhonebookEntry* entry = phonebook_find(*setup.book, number);
        const std::string book = "the phone book " + setup.book->path;
        if (entry == nullptr) return findings->fail(port + ": the number \"" + number + "\" is not in " + book);
        std::string urls;
        for (const NetAddress& address : entry->addresses) urls += (urls.empty() ? "" : ", ") + net_address_text(address);
        findings->ok(port + ": the number \"" + number + "\" is in " + book + ": " + urls);
    }
    struct timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    NetCall call(setup);
    CallWatch watch;
    call.dial(elapsed(start), number);
    // Each turn hands the call the current time and lets it report to `watch`, then waits up to 10
    // ms. It ends on an answer, on the call's end, or after CALL_WAIT.
    for (Nanos give_up = elapsed(start) + CALL_WAIT; elapsed(start) < give_up;) {
        call.advance(elapsed(start), watch);
        if (watch.answered_ || watch.ended_) break;
        struct pollfd p = {call.poll_descriptor(), POLLIN, 0};
        ::poll(&p, 1, POLL_MS);
    }
    // Asked before hang_up(), while the call may still be up; the verdict on encryption below
    // rests on it.
    const bool tls = call.up_with_tls();
    call.hang_up(elapsed(start), nullptr);
    drop_notes();   // the call's own notes: its reason is the finding
    const std::string late = "nothing within " + seconds_text(CALL_WAIT);
    // The stages are judged in order. Without a connection the fault lies before the handshake;
    // connected but unanswered means the handshake did not finish, and a timeout there reads "TLS
    // handshake: nothing within 20 s".
    if (!call.connection_made()) return findings->fail(port + ": " + (watch.ended_ ? watch.reason : late));
    findings->ok(port + ": connected to the carrier");
    if (!watch.answered_) return findings->fail(port + ": " + (watch.ended_ ? watch.reason : "TLS handshake: " + late));
    if (!tls)
        findings->note(port + ": in clear text (tcp://): the claims would not be encrypted");
    else if (ports.net->tls->insecure())
        findings->note(port + ": TLS handshake done; the certificate NOT verified (--insecure)");
    else
        findings->ok(port + ": TLS handshake done; the carrier's certificate verified");
}
}  // namespace

// Findings made before the check are printed first and count towards the result. The rest needs a
// usable configuration, but a bad claims file does not keep the port from being tested. Returns 1
// if anything failed, else 0.
int run_check(FileSystem& files, const ComPorts& ports, const std::vector<CheckFinding>& found_before) {
    Findings findings;
    for (const CheckFinding& found : found_before) found.failed ? findings.fail(found.text) : findings.ok(found.text);
    CommConfig config{};
    if (check_config(files, &findings, &config)) {
        check_claims(files, config, &findings);
        check_port(config, ports, &findings);
        int com = com_of(config.uart_base);
        // The trial call comes after the port check, whose line is closed by then, and only for a
        // network modem with its network settings present.
        if (net_modem_target(ports.target[com].kind) && ports.net != nullptr) call_once(config, ports, com, &findings);
    }
    std::printf("%s\n", findings.failed ? "check: something is wrong (the FAIL lines above)" : "check: all well");
    return findings.failed ? 1 : 0;
}

// Only warns on stderr, and opens no port. A configuration that cannot be read is passed over
// silently, as are targets other than devices.
void warn_unopenable_target(FileSystem& files, const ComPorts& ports) {
    CommConfig config{};
    if (read_config_quietly(files, &config) != 0) return;
    int com = com_of(config.uart_base);
    if (com < 0 || ports.target[com].kind != TargetKind::device) return;
    struct stat st{};
    const std::string& path = ports.text[com];
    std::string problem, console;
    // The order matters: st is filled only when stat() succeeds. stat() follows symbolic links, so
    // a link to a character device passes.
    if (::stat(path.c_str(), &st) != 0)
        problem = std::strerror(errno);
    else if (!S_ISCHR(st.st_mode))
        problem = "not a character device";
    else if (device_is_system_console(path, &console))
        problem = "a system console";
    if (!problem.empty())
        std::fprintf(stderr, "zantcomm: COM%d (%s): %s; the port will have nothing attached\n", com + 1,
                     path.c_str(), problem.c_str());
}
