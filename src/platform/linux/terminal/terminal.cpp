// src/platform/linux/terminal/terminal.cpp — termios, terminfo and signals for the operator's terminal.
#include "platform/linux/terminal/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <curses.h>
#include <term.h>

#include "platform/linux/terminal/line_notes.h"

namespace {
constexpr int TERMINAL_IN = STDIN_FILENO;
constexpr int TERMINAL_OUT = STDOUT_FILENO;
constexpr size_t SEQUENCE_ROOM = 256;

// What restores the terminal, set up front so that a signal handler needs only write(2).
struct Saved {
    struct termios mode;
    struct termios keys_mode;
    char leave[SEQUENCE_ROOM];   // attributes off, cursor on, alternate screen left
    size_t leave_length = 0;
    char enter[SEQUENCE_ROOM];
    size_t enter_length = 0;
};
Saved saved;
volatile sig_atomic_t entered = 0;
bool title_stack = false;   // the family keeps titles on a stack: pushed on entry, popped on leaving
const char* const OSC_TITLE_START = "\x1b]2;";
const char* const OSC_TITLE_END = "\x07";
const char* const TITLE_PUSH = "\x1b[22;2t";
const char* const TITLE_POP = "\x1b[23;2t";
// The families whose terminals take OSC 2 and keep the title stack.
constexpr const char* TITLE_FAMILIES[] = {"xterm", "rxvt", "screen", "tmux", "alacritty", "kitty", "foot",
                                          "konsole", "gnome", "putty", "st-", "vte"};
constexpr int RESTORE_HOOKS = 4;
void (*restore_hooks[RESTORE_HOOKS])() = {};
void (*signal_end_hooks[RESTORE_HOOKS])() = {};

int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t resized = 0;

void add_hook(void (*(&hooks)[RESTORE_HOOKS])(), void (*hook)()) {
    for (auto& slot : hooks) {
        if (slot == hook) return;
        if (slot == nullptr) {
            slot = hook;
            return;
        }
    }
}

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* capability(const char* name) {
    char* value = tigetstr(const_cast<char*>(name));
    return value == nullptr || value == reinterpret_cast<char*>(-1) ? "" : value;
}

void append(char* buffer, size_t* length, const char* text) {
    size_t n = std::strlen(text);
    if (*length + n >= SEQUENCE_ROOM) return;
    std::memcpy(buffer + *length, text, n);
    *length += n;
}

// The terminal's output as a description of its own, non-blocking; standard output where the
// terminal cannot be opened again. Set once, before any signal handler may write.
volatile int output_fd = -1;
constexpr int UNTIL_STOP_SIGNAL = -1;
constexpr int LEAVING_WAIT_MS = 300;   // a terminal that takes nothing must not hold up the end
constexpr int WAIT_STEP_MS = 50;
constexpr suseconds_t STUCK_WRITE_US = 50 * 1000;   // how long one write to a stuck terminal may block

// A terminal that takes nothing (never read, a stalled link) is waited for only so long:
// `wait_ms`, or until a stop signal comes. False when it was given up. Safe in a signal handler.
bool write_terminal(const char* data, size_t length, int wait_ms) {
    int fd = output_fd >= 0 ? output_fd : TERMINAL_OUT;
    int waited = 0;
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            bool give_up = wait_ms == UNTIL_STOP_SIGNAL ? stop_signal != 0 : waited >= wait_ms;
            if (give_up) return false;
            struct pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, WAIT_STEP_MS);
            waited += WAIT_STEP_MS;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void on_stuck_write(int) {}

// The terminal took nothing of what gives it back: what the end still writes there through the
// shell's own blocking descriptors (the summary and the notes on stderr) is cut short by a timer
// whose signal restarts nothing, rather than holding the process for ever.
void cut_stuck_writes() {
    struct sigaction action{};
    action.sa_handler = on_stuck_write;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    struct itimerval every{};
    every.it_interval.tv_usec = every.it_value.tv_usec = STUCK_WRITE_US;
    setitimer(ITIMER_REAL, &every, nullptr);
}

void wake() {
    if (wake_pipe[1] < 0) return;
    int saved_errno = errno;
    char byte = 1;
    ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

void handle(int signal_number, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void on_stop(int signal_number) {
    if (stop_signal != 0) signal_take_course(signal_number);   // the first one went unheard
    stop_signal = signal_number;
    wake();
}

void on_resize(int) {
    resized = 1;
    wake();
}

void on_crash(int signal_number) { signal_take_course(signal_number); }

void resume_screen() {
    if (!entered) return;
    tcsetattr(TERMINAL_IN, TCSAFLUSH, &saved.keys_mode);
    write_terminal(saved.enter, saved.enter_length, UNTIL_STOP_SIGNAL);
    resized = 1;   // redraw every cell
    wake();
}

// Stopped from outside (Ctrl-Z is a key here, so only `kill -TSTP` does it): the shell gets its
// terminal back while we are stopped.
// Only the screen and the mode: a call on the line stays up while we are stopped.
void on_suspend(int) {
    int saved_errno = errno;
    if (entered) {
        write_terminal(saved.leave, saved.leave_length, LEAVING_WAIT_MS);
        tcsetattr(TERMINAL_IN, TCSAFLUSH, &saved.mode);
    }
    signal(SIGTSTP, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(SIGTSTP);   // stops here until continued; an orphaned process group does not stop
    handle(SIGTSTP, on_suspend);
    resume_screen();
    errno = saved_errno;
}

// Continued, after our own stop or an uncatchable SIGSTOP: raw mode and the picture again.
void on_continue(int) {
    int saved_errno = errno;
    resume_screen();
    errno = saved_errno;
}

// Families by the start of the name, each with the entries of ncurses-base that draw it best.
struct TermFamily { const char* prefix; const char* entries[TerminfoFallbacks::MOST]; };
constexpr TermFamily TERM_FAMILIES[] = {
    {"tmux", {"tmux-256color", "tmux", "screen-256color", "screen", "vt100"}},
    {"screen", {"screen-256color", "screen", "vt100"}},
    {"rxvt", {"rxvt-unicode-256color", "rxvt", "vt100"}},
    {"linux", {"linux", "vt100"}},
    {"vt", {"vt220", "vt100"}},
    {"ansi", {"ansi"}},
    // xterm and the terminals that speak as it does
    {"xterm", {"xterm-256color", "xterm", "vt100", "ansi"}},
    {"alacritty", {"xterm-256color", "xterm", "vt100", "ansi"}},
    {"kitty", {"xterm-256color", "xterm", "vt100", "ansi"}},
    {"foot", {"xterm-256color", "xterm", "vt100", "ansi"}},
    {"konsole", {"xterm-256color", "xterm", "vt100", "ansi"}},
    {"gnome", {"xterm-256color", "xterm", "vt100", "ansi"}},
    {"putty", {"xterm-256color", "xterm", "vt100", "ansi"}},
    {"st-", {"xterm-256color", "xterm", "vt100", "ansi"}},
};

// "xterm-16color" promises 16 colours; "-mono" or "-m" none (-1).
int colours_named(const std::string& term) {
    size_t at = term.find("color");
    if (at != std::string::npos) {
        size_t digits = at;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(term[digits - 1]))) --digits;
        if (digits < at) return std::atoi(term.substr(digits, at - digits).c_str());
    }
    bool mono = term.size() >= 5 && term.compare(term.size() - 5, 5, "-mono") == 0;
    return mono || (term.size() >= 2 && term.compare(term.size() - 2, 2, "-m") == 0) ? -1 : 0;
}

}  // namespace

TerminfoFallbacks terminfo_fallbacks(const std::string& term) {
    TerminfoFallbacks result;
    for (const TermFamily& family : TERM_FAMILIES) {
        if (term.compare(0, std::strlen(family.prefix), family.prefix) != 0) continue;
        for (const char* entry : family.entries)
            if (entry != nullptr && entry != term) result.names[result.count++] = entry;
        result.colour_cap = colours_named(term);
        break;
    }
    return result;
}

namespace {
// TERM itself, else the closest installed entry of its family; false when none will do.
bool set_up_terminfo(const char* term, int* colour_cap, std::string* error) {
    int status = 0;
    *colour_cap = 0;
    if (term == nullptr || *term == '\0') {
        *error = "the terminal type TERM= is unknown";
        return false;
    }
    if (setupterm(nullptr, TERMINAL_OUT, &status) == OK) return true;
    TerminfoFallbacks fallbacks = terminfo_fallbacks(term);
    for (int i = 0; i < fallbacks.count; ++i) {
        if (setupterm(fallbacks.names[i], TERMINAL_OUT, &status) != OK) continue;
        *colour_cap = fallbacks.colour_cap;
        line_note(std::string("the terminal type TERM=") + term + " has no terminfo entry here; the screen was drawn as " +
                  fallbacks.names[i] + " (Debian's ncurses-term has the entry)");
        return true;
    }
    *error = std::string("the terminal type TERM=") + term + " is unknown";
    return false;
}
}  // namespace

bool term_family_has_title(const std::string& term) {
    for (const char* family : TITLE_FAMILIES)
        if (term.compare(0, std::strlen(family), family) == 0) return true;
    return false;
}

bool terminal_check(TerminalFacts* facts, std::string* error) {
    if (!::isatty(TERMINAL_IN) || !::isatty(TERMINAL_OUT)) {
        *error = "standard input and output must be a terminal";
        return false;
    }
    const char* term = std::getenv("TERM");
    int colour_cap = 0;
    if (!set_up_terminfo(term, &colour_cap, error)) return false;
    if (*capability("cup") == '\0') {
        *error = std::string("the terminal type TERM=") + term + " cannot place the cursor";
        return false;
    }
    std::setlocale(LC_CTYPE, "");
    facts->utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    int colours = tigetnum(const_cast<char*>("colors"));
    facts->colours = colours > 0 ? colours : 0;
    if (colour_cap < 0) facts->colours = 0;
    if (colour_cap > 0 && colour_cap < facts->colours) facts->colours = colour_cap;
    title_stack = term_family_has_title(term);
    if (title_stack) {
        facts->title_start = OSC_TITLE_START;
        facts->title_end = OSC_TITLE_END;
    } else if (*capability("tsl") != '\0' && *capability("fsl") != '\0') {
        facts->title_start = capability("tsl");
        facts->title_end = capability("fsl");
    }
    return true;
}

bool terminal_enter(std::string* error) {
    if (tcgetattr(TERMINAL_IN, &saved.mode) != 0) {
        *error = std::string("cannot read the terminal's mode: ") + std::strerror(errno);
        return false;
    }
    saved.leave_length = saved.enter_length = 0;
    append(saved.leave, &saved.leave_length, "\x1b[0m");
    append(saved.leave, &saved.leave_length, capability("cnorm"));
    append(saved.leave, &saved.leave_length, capability("rmcup"));
    if (title_stack) append(saved.leave, &saved.leave_length, TITLE_POP);
    if (title_stack) append(saved.enter, &saved.enter_length, TITLE_PUSH);
    append(saved.enter, &saved.enter_length, capability("smcup"));
    append(saved.enter, &saved.enter_length, capability("civis"));
    append(saved.enter, &saved.enter_length, "\x1b[0m\x1b[H\x1b[2J");

    struct termios keys_mode = saved.mode;
    keys_mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    keys_mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    keys_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    keys_mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    keys_mode.c_cflag |= CS8;
    keys_mode.c_cc[VMIN] = 1;
    keys_mode.c_cc[VTIME] = 0;
    saved.keys_mode = keys_mode;
    if (tcsetattr(TERMINAL_IN, TCSAFLUSH, &keys_mode) != 0) {
        *error = std::string("cannot set the terminal's mode: ") + std::strerror(errno);
        return false;
    }
    terminal_output_descriptor();
    entered = 1;
    write_terminal(saved.enter, saved.enter_length, UNTIL_STOP_SIGNAL);
    return true;
}

void terminal_restore() {
    for (void (*hook)() : restore_hooks)
        if (hook != nullptr) hook();
    if (!entered) return;
    entered = 0;
    if (!write_terminal(saved.leave, saved.leave_length, LEAVING_WAIT_MS)) cut_stuck_writes();
    tcsetattr(TERMINAL_IN, TCSAFLUSH, &saved.mode);
}

void terminal_on_restore(void (*hook)()) { add_hook(restore_hooks, hook); }

void terminal_on_signal_end(void (*hook)()) { add_hook(signal_end_hooks, hook); }

void terminal_size(int* width, int* height) {
    struct winsize size{};
    if (ioctl(TERMINAL_OUT, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        *width = 80;
        *height = 25;
        return;
    }
    *width = size.ws_col;
    *height = size.ws_row;
}

int terminal_output_descriptor() {
    if (output_fd >= 0) return output_fd;
    char path[256];
    int fd = -1;
    if (ttyname_r(TERMINAL_OUT, path, sizeof path) == 0) fd = ::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    output_fd = fd >= 0 ? fd : TERMINAL_OUT;
    return output_fd;
}

int signals_install() {
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    for (int s : STOP_SIGNALS) handle(s, on_stop);
    for (int s : CRASH_SIGNALS) handle(s, on_crash);
    handle(SIGWINCH, on_resize);
    handle(SIGTSTP, on_suspend);
    handle(SIGCONT, on_continue);
    return wake_pipe[0];
}

int signal_stop_requested() { return stop_signal; }

void signal_stop_as(int signal_number) {
    if (stop_signal == 0) stop_signal = signal_number;
}

bool signal_take_resized() {
    bool was = resized != 0;
    resized = 0;
    return was;
}

void signal_drain_wake() {
    char buffer[64];
    while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {}
}

void signal_take_course(int signal_number) {
    for (void (*hook)() : signal_end_hooks)
        if (hook != nullptr) hook();
    terminal_restore();
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}
