// src/platform/linux/lines/trace.h — --trace FILE: every event on a COM port's pins with its time in
// ms since the start, written as it happens. The file never holds claim text: bytes out appear
// as text only while the modem dialogue lasts (no carrier yet, no frame sent), everything else
// as counts, frames as their number and LRC. Lines come in time order. Once open, the trace
// takes no memory of its own: one fixed line buffer, written straight to the file.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/i8250.h"
#include "platform/pc/line.h"

// Opens the run's trace: a new file with mode 0600, or an existing regular file emptied (its
// mode kept); never through a symbolic link, never a FIFO or a device. False with the reason.
bool trace_open(const std::string& path, std::string* error);
// Ends the trace; a write that failed on the way is said once, on stderr after the run.
void trace_close();
bool trace_active();

// One line of the caller's text for COM `com` (1 to 4; 0 for no port), for the events of other
// rooms (a network modem's connection, its close and why). Nothing happens without a trace.
void trace_event(Nanos at, int com, const char* text);
void trace_eventf(Nanos at, int com, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Sits between the 8250 model and the real line, passing every call through unchanged.
class TraceLine : public ForwardingLine {
public:
    TraceLine(std::unique_ptr<Line> inner, int com);   // com 1 to 4
    ~TraceLine() override;
    TraceLine(const TraceLine&) = delete;
    TraceLine& operator=(const TraceLine&) = delete;

    void settings(Nanos at, const LineSettings& s) override;
    void control(Nanos at, bool dtr, bool rts) override;
    void line_break(Nanos at, bool on) override;
    void transmit(Nanos at, uint8_t byte) override;
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override;
    uint8_t modem_status(Nanos at) override;

private:
    static constexpr int RUN_BYTES = 112;   // a frame is the longest run the program sends

    // The call is up and the modem passes bytes on: nothing the program sends is shown as text.
    bool data_mode() const { return (msr_ & MSR_DCD) != 0 && !escaped_; }
    bool escape_run() const;
    void end_output_run();
    void end_quiet_run(Nanos at);
    void end_input_run();
    void note_dropped(Nanos at, bool last);
    void signal(Nanos at, const char* name, bool was, bool is);
    void begin(Nanos at);

    std::unique_ptr<Line> inner_;   // owned; the calls above reach it through ForwardingLine too
    int com_;
    bool dtr_, rts_;
    bool begun_ = false;                  // a port the program never touches leaves no line
    uint8_t msr_ = 0;
    bool msr_known_ = false;
    uint64_t dropped_ = 0;
    Nanos dropped_noted_at_ = NEVER;
    Nanos looked_at_ = 0;                 // the last read: the total dropped is stamped there at the end

    uint8_t run_[RUN_BYTES];
    int run_length_ = 0;
    Nanos last_byte_at_ = 0;
    int frames_ = 0;
    bool answer_due_ = false;
    bool escaped_ = false;                // "+++" sent during the call: the modem takes commands

    uint8_t in_first_ = 0;
    int in_length_ = 0;
    Nanos in_at_ = 0;
};
