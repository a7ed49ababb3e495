// src/platform/linux/lines/rfc2217_line.h — a network serial port (RFC 2217): a telnet connection
// that carries the bytes, the 8250's settings, DTR, RTS and the break, and brings back CTS, DSR
// and DCD as the server notifies them. A connection that fails or drops is a line with no signals.
// Whatever the server does, the line holds a bounded amount: see RECEIVE_HOLD and OUTPUT_HOLD.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/linux/lines/rfc2217_codec.h"
#include "platform/pc/line.h"

class Rfc2217Line : public Line {
public:
    Rfc2217Line(const std::string& host, const std::string& port, int com = 0);   // com 1 to 4, for the trace
    ~Rfc2217Line() override;
    Rfc2217Line(const Rfc2217Line&) = delete;
    Rfc2217Line& operator=(const Rfc2217Line&) = delete;

    // What arrives while the 8250's queue is full waits here, up to this many bytes; beyond
    // them it is dropped, as an overrun would drop it.
    static constexpr size_t RECEIVE_HOLD = 4096;
    // What the server has not taken, or what waits for its answer to COM-PORT-OPTION: more than
    // this, or any of it for OUTPUT_STALL, and the line is dead, so that a server that never
    // reads or never answers cannot grow the program.
    static constexpr size_t OUTPUT_HOLD = 64 * 1024;
    static constexpr Nanos OUTPUT_STALL = 5 * NANOS_PER_SECOND;

    bool alive() const { return state_ != State::dead; }
    bool com_port_agreed() const { return options_.com_port_agreed(); }

    void settings(Nanos at, const LineSettings& s) override;
    void control(Nanos at, bool dtr, bool rts) override;
    void line_break(Nanos at, bool on) override;
    void transmit(Nanos at, uint8_t byte) override;
    bool receive(Nanos until, uint8_t* byte, Nanos* arrived) override;
    uint8_t modem_status(Nanos at) override;
    Nanos next_event(Nanos after) override;
    int poll_descriptor() override { return fd_; }
    uint64_t bytes_dropped() const override { return dropped_; }

private:
    enum class State { connecting, negotiating, open, dead };
    struct Outgoing { bool command; Bytes bytes; };   // command: COM-PORT-OPTION, sent only if agreed
    struct Address { struct sockaddr_storage storage; socklen_t length; int family; };

    void connect_to(const std::string& host, const std::string& port);
    void try_next_address(const std::string& last_error);
    void pump(Nanos now);
    void finish_connect(Nanos now);
    void read_socket(Nanos now);
    void event(const TelnetEvent& e, Nanos now);
    void settle(Nanos now);
    void queue(bool command, const Bytes& bytes);
    void flush();
    void watch_output(Nanos now);
    void keep(Nanos at, uint8_t byte);
    void publish();
    void fail(const std::string& reason);
    void watch_for_text(uint8_t byte);
    void say_server_text();                         // what was gathered, if it is to be told
    void say_server_text(const std::string& text);

    std::string name_;
    int fd_ = -1;
    std::vector<Address> addresses_;
    size_t next_address_ = 0;
    State state_ = State::connecting;
    Nanos settle_by_ = NEVER;            // the end of the wait for the connection, then for the answer
    TelnetDecoder decoder_;
    TelnetOptions options_;
    std::deque<Outgoing> held_;          // in call order, until the server has said yes or no
    size_t held_bytes_ = 0;              // what held_ carries, at most OUTPUT_HOLD
    Bytes out_;                          // for the socket, already framed
    Bytes scratch_;                      // one call's bytes, framed before they are queued
    struct Arrival { Nanos at; uint8_t byte; };
    Arrival received_[RECEIVE_HOLD];     // a ring: what the 8250 has not yet taken
    size_t received_head_ = 0, received_count_ = 0;
    uint64_t dropped_ = 0;
    Nanos output_stuck_since_ = NEVER;
    int slot_ = -1;                      // in the table the signal-safe hang-up reads
    uint8_t msr_ = 0;
    bool control_sent_ = false;
    bool dtr_ = false, rts_ = false;
    // The server's own words (a device it could not open) come as data where the modem's
    // results would: the first line that is neither a result nor the echo of a command is told.
    static constexpr size_t SERVER_TEXT_MOST = 120;
    int com_ = 0;
    Nanos now_ = 0;                      // the time of the look in progress
    bool watching_text_ = true;          // until a modem result, a byte that is not text, or the telling
    char text_[SERVER_TEXT_MOST];
    size_t text_count_ = 0;
};

// After a crash or a second stop signal: DTR off on every RFC 2217 port whose stream stands
// between two commands, so that no call stays up. Safe inside a signal handler.
void rfc2217_lines_hang_up();
