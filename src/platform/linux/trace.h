// src/platform/linux/trace.h — --trace FILE: every event on a COM port's pins with its time in
// ms since the start, written as it happens. The file never holds claim text: bytes out appear
// as text only when they form a modem command, everything else as counts, frames as their LRC.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/pc/line.h"

// Creates or empties FILE with mode 0600; nullptr, with the reason in `error`, if it cannot.
FILE* trace_open(const std::string& path, std::string* error);

// Sits between the 8250 model and the real line, passing every call through unchanged.
class TraceLine : public Line {
public:
    // com 1 to 4; `out` stays the caller's and may be shared by several ports.
    TraceLine(std::unique_ptr<Line> inner, int com, FILE* out);
    ~TraceLine() override;
    TraceLine(const TraceLine&) = delete;
    TraceLine& operator=(const TraceLine&) = delete;

    void settings(Nanos at, const LineSettings& s) override;
    void control(Nanos at, bool dtr, bool rts) override;
    void line_break(Nanos at, bool on) override;
    void transmit(Nanos at, uint8_t byte) override;
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override;
    uint8_t modem_status(Nanos at) override;
    Nanos next_event(Nanos after) override { return inner_->next_event(after); }
    uint8_t initial_mcr() override { return inner_->initial_mcr(); }
    int poll_descriptor() override { return inner_->poll_descriptor(); }

    // A line of the inner line's own, such as a network modem's call; never claim text.
    void event(Nanos at, const std::string& text) { write_line(at, text); }

private:
    static constexpr int RUN_BYTES = 112;   // a frame is the longest run the program sends

    void write_line(Nanos at, const std::string& text);
    void end_output_run();
    void end_quiet_run(Nanos at);
    void end_input_run();
    void signal(Nanos at, const char* name, bool was, bool is);
    void begin(Nanos at);

    std::unique_ptr<Line> inner_;
    int com_;
    FILE* out_;
    bool dtr_, rts_;
    bool begun_ = false;                  // a port the program never touches leaves no line
    uint8_t msr_ = 0;
    bool msr_known_ = false;

    uint8_t run_[RUN_BYTES];
    int run_length_ = 0;
    Nanos run_at_ = 0;
    Nanos last_byte_at_ = 0;
    int frames_ = 0;
    bool answer_due_ = false;

    uint8_t in_first_ = 0;
    int in_length_ = 0;
    Nanos in_at_ = 0;
};
