// src/platform/linux/trace.cpp — the line's events, as text, with no claim data in them.
#include "platform/linux/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/i8250.h"

namespace {
constexpr mode_t TRACE_MODE = 0600;
constexpr uint8_t CR = 13;
constexpr int FRAME_BYTES = 112;
constexpr int FRAME_LRC_AT = 110;
constexpr int COMMAND_LONGEST = 48;   // a modem command line; every frame is longer
// Bytes the program wrote back to back belong together; a pause longer than a character at
// the slowest speed ends the run (the EOT before the hang-up's wait).
constexpr Nanos RUN_GAP = 100 * NANOS_PER_MS;

std::string byte_name(uint8_t b) {
    switch (b) {
    case 4: return "EOT";
    case 6: return "ACK";
    case 10: return "LF";
    case 13: return "CR";
    case 21: return "NAK";
    default: {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", b);
        return text;
    }
    }
}

// What a modem command may hold: a dial string, registers, the escape. A run with anything
// else, or a longer one, is not written out.
bool command_text(const uint8_t* bytes, int length) {
    if (length > 0 && bytes[length - 1] == CR) --length;
    if (length == 0 || length > COMMAND_LONGEST) return false;
    const std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    bool command = text == "Z" || text == "+++" || text.compare(0, 2, "AT") == 0;
    return command && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789=,;#*&!@.+-/") == std::string::npos;
}

std::string settings_text(const LineSettings& s) {
    const char parity = !line_parity_enabled(s.format) ? 'N' : line_parity_even(s.format) ? 'E' : 'O';
    return "settings " + std::to_string(line_baud(s.divisor)) + " baud " + std::to_string(line_data_bits(s.format)) +
           parity + std::to_string(line_stop_bits(s.format));
}
}  // namespace

FILE* trace_open(const std::string& path, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, TRACE_MODE);
    // A file that existed keeps its mode through O_CREAT: make it ours alone as well.
    if (fd < 0 || fchmod(fd, TRACE_MODE) != 0) {
        *error = std::strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        *error = std::strerror(errno);
        close(fd);
    }
    return out;
}

TraceLine::TraceLine(std::unique_ptr<Line> inner, int com, FILE* out) : inner_(std::move(inner)), com_(com), out_(out) {
    uint8_t mcr = inner_->initial_mcr();
    dtr_ = (mcr & MCR_DTR) != 0;
    rts_ = (mcr & MCR_RTS) != 0;
}

void TraceLine::begin(Nanos at) {
    if (begun_) return;
    begun_ = true;
    write_line(at, std::string("found DTR ") + (dtr_ ? "on" : "off") + ", RTS " + (rts_ ? "on" : "off"));
}

TraceLine::~TraceLine() {
    end_output_run();
    end_input_run();
}

void TraceLine::write_line(Nanos at, const std::string& text) {
    Nanos us = at / NANOS_PER_US;
    std::fprintf(out_, "%8lld.%03lld ms  COM%d  %s\n", static_cast<long long>(us / 1000),
                 static_cast<long long>(us % 1000), com_, text.c_str());
    std::fflush(out_);
}

void TraceLine::end_output_run() {
    if (run_length_ == 0) return;
    std::string text;
    if (run_length_ == FRAME_BYTES && run_[FRAME_BYTES - 1] == CR) {
        char lrc[48];
        std::snprintf(lrc, sizeof lrc, "out frame %d: 112 bytes, LRC 0x%02X", ++frames_, run_[FRAME_LRC_AT]);
        text = lrc;
        answer_due_ = true;
    } else if (command_text(run_, run_length_)) {
        text = "out \"";
        for (int i = 0; i < run_length_; ++i) text += run_[i] == CR ? std::string("\\r") : std::string(1, char(run_[i]));
        text += "\"";
    } else if (run_length_ == 1 && run_[0] < ' ') {
        text = "out " + byte_name(run_[0]);
    } else {
        text = "out " + std::to_string(run_length_) + (run_length_ == 1 ? " byte" : " bytes");
    }
    write_line(run_at_, text);
    run_length_ = 0;
}

void TraceLine::end_quiet_run(Nanos at) {
    if (run_length_ > 0 && at - last_byte_at_ > RUN_GAP) end_output_run();
}

void TraceLine::end_input_run() {
    if (in_length_ == 0) return;
    std::string text;
    if (in_length_ == 1) {
        text = "in " + byte_name(in_first_);
        if (answer_due_) text += " (answer to frame " + std::to_string(frames_) + ")";
    } else {
        text = "in " + std::to_string(in_length_) + " bytes";
    }
    answer_due_ = false;
    write_line(in_at_, text);
    in_length_ = 0;
}

void TraceLine::settings(Nanos at, const LineSettings& s) {
    begin(at);
    end_output_run();
    end_input_run();
    write_line(at, settings_text(s));
    inner_->settings(at, s);
}

// DTR and RTS change while a command is still leaving (RTS after DSR, mid-dial): the run
// goes on unless the line has been quiet.
void TraceLine::control(Nanos at, bool dtr, bool rts) {
    begin(at);
    end_quiet_run(at);
    end_input_run();
    signal(at, "DTR", dtr_, dtr);
    signal(at, "RTS", rts_, rts);
    dtr_ = dtr;
    rts_ = rts;
    inner_->control(at, dtr, rts);
}

void TraceLine::signal(Nanos at, const char* name, bool was, bool is) {
    if (was != is) write_line(at, std::string(name) + (is ? " on" : " off"));
}

void TraceLine::line_break(Nanos at, bool on) {
    begin(at);
    end_output_run();
    end_input_run();
    write_line(at, on ? "break on" : "break off");
    inner_->line_break(at, on);
}

// Outgoing bytes gather into runs that end at a CR or a frame's length, so that a command line
// is judged whole; incoming bytes gather until the program sends again.
void TraceLine::transmit(Nanos at, uint8_t byte) {
    begin(at);
    end_input_run();
    end_quiet_run(at);
    if (run_length_ == 0) run_at_ = at;
    last_byte_at_ = at;
    run_[run_length_++] = byte;
    if (byte == CR || run_length_ == RUN_BYTES) end_output_run();
    inner_->transmit(at, byte);
}

bool TraceLine::receive(Nanos until, uint8_t* byte, Nanos* arrived) {
    if (!inner_->receive(until, byte, arrived)) return false;
    begin(*arrived);
    if (in_length_ == 0) {
        in_at_ = *arrived;
        in_first_ = *byte;
    }
    ++in_length_;
    return true;
}

uint8_t TraceLine::modem_status(Nanos at) {
    uint8_t msr = inner_->modem_status(at);
    uint8_t was = msr_known_ ? msr_ : static_cast<uint8_t>(~msr);
    if (msr != was) {
        begin(at);
        end_quiet_run(at);
        end_input_run();
        if (!msr_known_) {
            write_line(at, std::string("CTS ") + ((msr & MSR_CTS) ? "on" : "off") + ", DSR " + ((msr & MSR_DSR) ? "on" : "off") +
                               ", DCD " + ((msr & MSR_DCD) ? "on" : "off"));
        } else {
            signal(at, "CTS", was & MSR_CTS, msr & MSR_CTS);
            signal(at, "DSR", was & MSR_DSR, msr & MSR_DSR);
            signal(at, "DCD", was & MSR_DCD, msr & MSR_DCD);
        }
    }
    msr_ = msr;
    msr_known_ = true;
    return msr;
}
