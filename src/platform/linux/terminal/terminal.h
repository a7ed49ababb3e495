// src/platform/linux/terminal/terminal.h — the operator's terminal: checked, taken over (raw keys, the
// alternate screen, no cursor), and always given back, by a normal end, a signal or a crash.
#pragma once
#include <string>

struct TerminalFacts {
    int colours = 0;     // as terminfo reports them; 0 for a terminal without colour
    bool utf8 = false;   // the locale's character set
    // What sets the window's title, where terminfo or the TERM family has it; "" for none.
    const char* title_start = "";
    const char* title_end = "";
};

// The title of TERM's family (xterm and those that speak as it, rxvt, screen, tmux): OSC 2,
// whose old title the terminal keeps on its stack until the end. False for others.
bool term_family_has_title(const std::string& term);

// Standard input and output must be one terminal that TERM describes well enough to place the
// cursor; otherwise false and one line saying why. A TERM of a known family whose entry this
// system lacks (xterm-16color without the extra terminal entries) is drawn with the closest
// entry that is always installed, and a note says so after the run.
bool terminal_check(TerminalFacts* facts, std::string* error);

// The entries to try for a TERM this system has no entry for, closest first; none for a name
// of no known family.
struct TerminfoFallbacks {
    static constexpr int MOST = 5;
    const char* names[MOST] = {};
    int count = 0;
    int colour_cap = 0;   // the colours the name itself promises (xterm-16color: 16), 0 if none
};
TerminfoFallbacks terminfo_fallbacks(const std::string& term);

// Raw mode with signals off (Ctrl-C and Ctrl-Z are keys), the alternate screen, cursor hidden.
bool terminal_enter(std::string* error);

// Runs the restore hooks, then undoes terminal_enter; safe to repeat, and from a signal handler.
void terminal_restore();

// A hook for terminal_restore (up to four, each once), for what must not outlive the process
// even when a crash ends it: a speaker sounding on, a modem call staying up. It must be safe
// inside a signal handler.
void terminal_on_restore(void (*hook)());

// A hook (up to four) for an end by a signal only, however it comes (a second stop signal in
// the handler itself, or a crash): a modem call must not stay up. Signal-safe, like the above.
void terminal_on_signal_end(void (*hook)());

void terminal_size(int* width, int* height);

// The terminal's output through a description of its own, non-blocking, so that the thread that
// draws can give up on a terminal that takes nothing, while the shell's standard output keeps
// its own mode; standard output itself where the terminal cannot be opened again.
int terminal_output_descriptor();

// Stop signals (TERM, HUP, INT, QUIT) and a change of window size are noted and wake the
// machine's poll through the returned descriptor; a second stop signal, or a crash, restores the
// terminal at once and lets the signal take its course.
int signals_install();
int signal_stop_requested();      // the stop signal that came, or 0
// The run ends as if `signal_number` had come (the terminal gone without its SIGHUP), so that
// the lines drop DTR as they do for a stop signal. A signal that did come stays the one.
void signal_stop_as(int signal_number);
bool signal_take_resized();       // whether the window changed size since the last call
void signal_drain_wake();         // empties the wake descriptor after a poll saw it
[[noreturn]] void signal_take_course(int signal_number);   // default action of the signal
