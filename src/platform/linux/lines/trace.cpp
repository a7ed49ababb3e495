// src/platform/linux/lines/trace.cpp — the line's events, as text, with no claim data in them.
#include "platform/linux/lines/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/files/posix_files.h"

namespace {
constexpr mode_t TRACE_MODE = 0600;
constexpr size_t LINE_BYTES = 256;     // the stamp, the port and a line of text
constexpr size_t TEXT_BYTES = 160;
constexpr uint8_t CR = 13;
constexpr int FRAME_BYTES = 112;
constexpr int FRAME_LRC_AT = 110;
constexpr int COMMAND_LONGEST = 48;   // a modem command line; every frame is longer
// Bytes the program wrote back to back belong together; a pause longer than a character at
// the slowest speed ends the run (the EOT before the hang-up's wait).
constexpr Nanos RUN_GAP = 100 * NANOS_PER_MS;
constexpr Nanos DROP_NOTE_GAP = NANOS_PER_SECOND;

// The one trace of the run: a descriptor and a line buffer, nothing allocated per event.
struct TraceSink {
    int fd = -1;
    Nanos last_at = 0;
    int write_error = 0;          // the first failed write's errno; nothing is written after it
    std::string path;
    char line[LINE_BYTES];
};
TraceSink sink;

void write_whole(const char* bytes, size_t count) {
    while (count > 0 && sink.write_error == 0) {
        ssize_t n = ::write(sink.fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink.write_error = n < 0 ? errno : EIO;
            return;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

void put_line(Nanos at, int com, const char* text) {
    if (sink.fd < 0 || sink.write_error != 0) return;
    // Never stamped before the line above it: two ports, or a report that comes late, share one file.
    if (at < sink.last_at) at = sink.last_at;
    sink.last_at = at;
    const long long us = static_cast<long long>(at / NANOS_PER_US);
    int n = com > 0 ? std::snprintf(sink.line, LINE_BYTES, "%8lld.%03lld ms  COM%d  %s\n", us / 1000, us % 1000, com, text)
                    : std::snprintf(sink.line, LINE_BYTES, "%8lld.%03lld ms  %s\n", us / 1000, us % 1000, text);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n);
    if (length >= LINE_BYTES) {   // cut, but still one line
        length = LINE_BYTES - 1;
        sink.line[length - 1] = '\n';
    }
    write_whole(sink.line, length);
}

const char* byte_name(uint8_t b, char* hex, size_t size) {
    switch (b) {
    case 4: return "EOT";
    case 6: return "ACK";
    case 10: return "LF";
    case 13: return "CR";
    case 21: return "NAK";
    default: std::snprintf(hex, size, "0x%02X", b); return hex;
    }
}

// What a modem command may hold: a dial string, registers, the escape. A run with anything
// else, or a longer one, is not written out.
bool command_text(const uint8_t* bytes, int length) {
    if (length > 0 && bytes[length - 1] == CR) --length;
    if (length == 0 || length > COMMAND_LONGEST) return false;
    const char* allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789=,;#*&!@.+-/";
    for (int i = 0; i < length; ++i)
        if (bytes[i] == 0 || std::strchr(allowed, bytes[i]) == nullptr) return false;
    bool escape = length == 3 && std::memcmp(bytes, "+++", 3) == 0;
    bool reset = length == 1 && bytes[0] == 'Z';
    return escape || reset || (length >= 2 && bytes[0] == 'A' && bytes[1] == 'T');
}
}  // namespace

bool trace_open(const std::string& path, std::string* error) {
    trace_close();
    int fd = create_output_file(path, TRACE_MODE, error);
    if (fd < 0) return false;
    sink.fd = fd;
    sink.last_at = 0;
    sink.write_error = 0;
    sink.path = path;
    return true;
}

void trace_close() {
    if (sink.fd < 0) return;
    if (sink.write_error != 0)
        line_note("--trace " + sink.path + ": a write failed (" + std::strerror(sink.write_error) +
                  "); the trace stops there");
    ::close(sink.fd);
    sink.fd = -1;
}

bool trace_active() { return sink.fd >= 0; }

void trace_event(Nanos at, int com, const char* text) { put_line(at, com, text); }

void trace_eventf(Nanos at, int com, const char* format, ...) {
    if (sink.fd < 0) return;
    char text[TEXT_BYTES];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    put_line(at, com, text);
}

TraceLine::TraceLine(std::unique_ptr<Line> inner, int com)
    : ForwardingLine(inner.get()), inner_(std::move(inner)), com_(com) {
    uint8_t mcr = inner_->initial_mcr();
    dtr_ = (mcr & MCR_DTR) != 0;
    rts_ = (mcr & MCR_RTS) != 0;
}

void TraceLine::begin(Nanos at) {
    if (begun_) return;
    begun_ = true;
    trace_eventf(at, com_, "found DTR %s, RTS %s", dtr_ ? "on" : "off", rts_ ? "on" : "off");
}

TraceLine::~TraceLine() {
    end_output_run();
    end_input_run();
    note_dropped(looked_at_, true);
}

// A run is stamped with its last byte, when it had wholly gone: whatever happened while it left
// (a signal changing mid-dial, an answer arriving) is written before it, so lines stay in order.
void TraceLine::end_output_run() {
    if (run_length_ == 0) return;
    char text[TEXT_BYTES];
    if (run_length_ == FRAME_BYTES && run_[FRAME_BYTES - 1] == CR) {
        // The LRC in decimal, as the window shows it.
        std::snprintf(text, sizeof text, "out frame %d: 112 bytes, LRC %u", ++frames_, run_[FRAME_LRC_AT]);
        answer_due_ = true;
    } else if ((!data_mode() && command_text(run_, run_length_)) || escape_run()) {
        if (data_mode()) escaped_ = true;
        size_t at = 0;
        text[at++] = 'o', text[at++] = 'u', text[at++] = 't', text[at++] = ' ', text[at++] = '"';
        for (int i = 0; i < run_length_; ++i) {
            if (run_[i] == CR) text[at++] = '\\', text[at++] = 'r';
            else text[at++] = static_cast<char>(run_[i]);
        }
        text[at++] = '"';
        text[at] = '\0';
    } else if (run_length_ == 1 && run_[0] < ' ') {
        char hex[8];
        std::snprintf(text, sizeof text, "out %s", byte_name(run_[0], hex, sizeof hex));
    } else {
        std::snprintf(text, sizeof text, "out %d %s", run_length_, run_length_ == 1 ? "byte" : "bytes");
    }
    trace_event(last_byte_at_, com_, text);
    run_length_ = 0;
}

bool TraceLine::escape_run() const { return run_length_ == 3 && std::memcmp(run_, "+++", 3) == 0; }

// Once the call is up, a frame in progress is never cut by a pause (a stopped program, a slow
// line): it stays one frame, and the frames keep their numbers. A lone byte (EOT) is.
void TraceLine::end_quiet_run(Nanos at) {
    if (run_length_ == 0 || at - last_byte_at_ <= RUN_GAP) return;
    bool frame_in_progress = data_mode() && !escape_run() && (run_length_ > 1 || run_[0] >= ' ');
    if (!frame_in_progress) end_output_run();
}

void TraceLine::end_input_run() {
    if (in_length_ == 0) return;
    char text[TEXT_BYTES];
    char hex[8];
    if (in_length_ == 1 && answer_due_)
        std::snprintf(text, sizeof text, "in %s (answer to frame %d)", byte_name(in_first_, hex, sizeof hex), frames_);
    else if (in_length_ == 1)
        std::snprintf(text, sizeof text, "in %s", byte_name(in_first_, hex, sizeof hex));
    else
        std::snprintf(text, sizeof text, "in %d bytes", in_length_);
    answer_due_ = false;
    trace_event(in_at_, com_, text);
    in_length_ = 0;
}

// At most a line a second, so that a flood cannot flood the trace too.
void TraceLine::note_dropped(Nanos at, bool last) {
    if (at > looked_at_) looked_at_ = at;
    uint64_t dropped = inner_->bytes_dropped();
    if (dropped == dropped_ || (!last && dropped_noted_at_ != NEVER && at - dropped_noted_at_ < DROP_NOTE_GAP)) return;
    dropped_noted_at_ = at;
    begin(at);
    end_input_run();
    trace_eventf(at, com_, "in: %llu bytes dropped in all, more than the port could hold",
                 static_cast<unsigned long long>(dropped));
    dropped_ = dropped;
}

void TraceLine::settings(Nanos at, const LineSettings& s) {
    begin(at);
    end_output_run();
    end_input_run();
    const char parity = !line_parity_enabled(s.format) ? 'N' : line_parity_even(s.format) ? 'E' : 'O';
    trace_eventf(at, com_, "settings %u baud %d%c%d", static_cast<unsigned>(line_baud(s.divisor)),
                 line_data_bits(s.format), parity, line_stop_bits(s.format));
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
    if (was != is) trace_eventf(at, com_, "%s %s", name, is ? "on" : "off");
}

void TraceLine::line_break(Nanos at, bool on) {
    begin(at);
    end_output_run();
    end_input_run();
    trace_event(at, com_, on ? "break on" : "break off");
    inner_->line_break(at, on);
}

// Outgoing bytes gather into runs that end at a CR or a frame's length, so that a command line
// is judged whole; incoming bytes gather until the program sends again. Once the call is up, a
// CR ends a run only on its own or as a frame's last byte: an LRC of 13 is not the frame's end.
void TraceLine::transmit(Nanos at, uint8_t byte) {
    begin(at);
    end_quiet_run(at);
    end_input_run();
    last_byte_at_ = at;
    run_[run_length_++] = byte;
    bool ends_command = byte == CR && (!data_mode() || run_length_ == 1);
    if (ends_command || run_length_ == RUN_BYTES) end_output_run();
    inner_->transmit(at, byte);
}

bool TraceLine::receive(Nanos until, uint8_t* byte, Nanos* arrived) {
    bool got = inner_->receive(until, byte, arrived);
    note_dropped(got ? *arrived : until, false);
    if (!got) return false;
    begin(*arrived);
    // A run that had ended before this byte came is written first, so that lines stay in order.
    end_quiet_run(*arrived);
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
        if (msr_known_ && ((was ^ msr) & MSR_DCD)) {   // a call begins or ends: so does what was sent in it
            end_output_run();
            escaped_ = false;
        }
        end_input_run();
        if (!msr_known_) {
            trace_eventf(at, com_, "CTS %s, DSR %s, DCD %s", (msr & MSR_CTS) ? "on" : "off",
                         (msr & MSR_DSR) ? "on" : "off", (msr & MSR_DCD) ? "on" : "off");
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
