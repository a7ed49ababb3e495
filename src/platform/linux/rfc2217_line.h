// src/platform/linux/rfc2217_line.h — a network serial port (RFC 2217): a telnet connection
// that carries the bytes, the 8250's settings, DTR, RTS and the break, and brings back CTS, DSR
// and DCD as the server notifies them. A connection that fails or drops is a line with no signals.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/rfc2217_codec.h"
#include "platform/pc/line.h"

class Rfc2217Line : public Line {
public:
    Rfc2217Line(const std::string& host, const std::string& port);
    ~Rfc2217Line() override;
    Rfc2217Line(const Rfc2217Line&) = delete;
    Rfc2217Line& operator=(const Rfc2217Line&) = delete;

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
    void queue(bool command, Bytes bytes);
    void flush();
    void fail(const std::string& reason);

    std::string name_;
    int fd_ = -1;
    std::vector<Address> addresses_;
    size_t next_address_ = 0;
    State state_ = State::connecting;
    Nanos settle_by_ = NEVER;            // the end of the wait for the connection, then for the answer
    TelnetDecoder decoder_;
    TelnetOptions options_;
    std::deque<Outgoing> held_;          // in call order, until the server has said yes or no
    Bytes out_;                          // for the socket, already framed
    std::deque<std::pair<Nanos, uint8_t>> received_;
    uint8_t msr_ = 0;
    bool control_sent_ = false;
    bool dtr_ = false, rts_ = false;
};
