// src/platform/pc/pc.cpp — port dispatch, the BIOS data area, and the idle rule.
#include "platform/pc/pc.h"

#include <algorithm>

namespace {
void terminate_pc(void* context, int status) { static_cast<Pc*>(context)->terminate(status); }
}  // namespace

Pc::Pc(bool monochrome, Nanos start_of_day)
    : equipment_word(EQUIPMENT_BASE | (monochrome ? EQUIPMENT_MONO : EQUIPMENT_COLOUR)), video(monochrome) {
    day.start_of_day = start_of_day;
    std::fill(last_read_, last_read_ + READ_SLOTS, -1);
    std::fill(last_seq_, last_seq_ + READ_SLOTS, 0);
    dos.attach(nullptr, terminate_pc, this);
}

void Pc::attach_line(int com, Line* line) { uart[com].attach(line, now()); }

void Pc::sync(Nanos t) {
    for (Uart8250& u : uart)
        if (u.line() != nullptr) u.sync(t);
}

// What waits counts only for a loop that looks for it: a key typed while the program polls
// nothing but the modem lines stays in the queue, and the wait still skips. A byte in RBR that
// the very read shows in LSR, again, is one the loop has chosen to leave (a send waiting for THRE).
bool Pc::pending_for_loop(int slot, Nanos t) {
    for (int com = 0; com < COM_PORTS; ++com) {
        int lsr = (COM_BASE[com] + UART_LSR) & 0x3FF;
        if (uart[com].byte_waiting() && slot != lsr && last_seq_[lsr] > last_change_seq_) return true;
    }
    return keys.ready(t) && last_seq_[SLOT_CONSOLE] > last_change_seq_;
}

Nanos Pc::next_event() { return next_event(now()); }

Nanos Pc::next_event(Nanos t) {
    Nanos next = NEVER;
    for (int com = 0; com < COM_PORTS; ++com)
        if (uart[com].line() != nullptr) next = std::min(next, uart[com].next_deadline(!receiver_ignored(com, t)));
    Nanos key = keys.next_ready();
    if (key > t) next = std::min(next, key);   // a key already there is no event to wait for
    next = std::min(next, machine_next_event());
    return std::max(next, t);
}

Nanos Pc::next_deadline() { return std::min(day.next_tick(now()), next_event()); }

// A poll that sees the same value again, while nothing else the program looked at since its
// last look changed and nothing waits for it, is a program waiting: skip to the moment the next
// thing happens (a tick or an event). A tick that came but has not been read yet is never
// skipped past by a loop that also reads the tick word, so that every counted wait keeps its
// length; and a read after a change (the last tick of a wait) never skips, so no wait overruns.
void Pc::idle_if_repeated(int slot, int value, Nanos t) {
    bool repeated = last_read_[slot] == value;
    bool quiet = last_change_seq_ < last_seq_[slot];
    bool ticks_in_loop = slot == SLOT_TICKS || last_seq_[SLOT_TICKS] > last_seq_[slot];
    // After a skip, a change that came with the event is seen only by the read that looks for it
    // (MSR for a modem line): no other read may skip on until this one has looked again.
    bool looked_since_skip = last_seq_[slot] > last_skip_seq_;
    ++read_seq_;
    last_read_[slot] = value;
    last_seq_[slot] = read_seq_;
    if (!repeated) {
        last_change_seq_ = read_seq_;
        return;
    }
    if (!quiet || !looked_since_skip || pending_for_loop(slot, t)) return;
    Nanos next_tick = day.next_tick(t);
    Nanos event = next_event(t);
    bool tick_unseen = last_read_[SLOT_TICKS] != day.tick_word(t);
    if (!(ticks_in_loop && tick_unseen)) {
        idle_until(std::min(next_tick, event));
        last_skip_seq_ = read_seq_;
    } else if (event < next_tick) {
        idle_until(event);
        last_skip_seq_ = read_seq_;
    }
}

int Pc::uart_for(uint16_t port) const {
    for (int com = 0; com < COM_PORTS; ++com)
        if (port >= COM_BASE[com] && port < COM_BASE[com] + UART_PORTS) return com;
    return -1;
}

void Pc::before_uart_access() {
    if (line_work_begun_) return;
    line_work_begun_ = true;
    line_work_begins();
}

uint8_t Pc::port_in(uint16_t port) {
    int com = uart_for(port);
    if (com >= 0) {
        before_uart_access();
        uint16_t offset = static_cast<uint16_t>(port - COM_BASE[com]);
        if (offset == UART_LSR || offset == UART_RBR) receiver_looked(com);
    }
    bus_access();
    Nanos t = now();   // one reading of the clock for the whole access
    sync(t);
    uint8_t value = 0xFF;   // nothing on the bus answers
    if (com >= 0) {
        ++uart_accesses_;
        if (uart[com].line() != nullptr) value = uart[com].read(port - COM_BASE[com], t);
    } else if (port == video.crt_port() + CRT_STATUS_OFFSET) {
        value = video.crt_status();
    }
    idle_if_repeated(port & 0x3FF, value, t);
    return value;
}

// The program writing something is the program at work, not waiting: the next repeated read
// is no loop yet (a last look at LSR, then a send that finds THRE set as before).
void Pc::program_acted() { last_change_seq_ = ++read_seq_; }

void Pc::port_out(uint16_t port, uint8_t value) {
    int com = uart_for(port);
    if (com >= 0) before_uart_access();
    bus_access();
    Nanos t = now();
    sync(t);
    program_acted();
    if (com < 0) return;
    ++uart_accesses_;
    if (uart[com].line() != nullptr) uart[com].write(port - COM_BASE[com], value, t);
}

uint16_t Pc::tick_word() {
    bus_access();
    Nanos t = now();
    sync(t);
    uint16_t value = day.tick_word(t);
    idle_if_repeated(SLOT_TICKS, value, t);
    return value;
}

uint16_t Pc::bios_word(uint16_t offset) {
    switch (offset) {
    case BIOS_EQUIPMENT: return equipment_word;
    case BIOS_CRT_PORT: return video.crt_port();
    case BIOS_TICKS: return tick_word();
    default: return 0;
    }
}

void Pc::video_store(uint16_t segment, uint16_t offset, uint16_t cell) {
    program_acted();
    if (video.store(segment, offset, cell)) video_stored(offset, cell);
}

uint16_t Pc::video_load(uint16_t segment, uint16_t offset) { return video.load(segment, offset); }

void Pc::cursor_shape_set(uint16_t shape) {
    video.set_cursor_shape(shape);
    screen_changed();
}

void Pc::cursor_position_set(uint8_t column, uint8_t row) {
    video.set_cursor(column, row);
    screen_changed();
}

int16_t Pc::console_poll() {
    Nanos t = now();
    sync(t);
    int byte = keys.take(t);
    idle_if_repeated(SLOT_CONSOLE, byte, t);
    return static_cast<int16_t>(byte);
}

uint8_t Pc::console_wait() {
    key_wait_begins();
    for (;;) {
        sync(now());
        if (keys.ready(now())) return static_cast<uint8_t>(keys.take(now()));
        if (keys.front_waits_for_wait()) {
            keys.release_front(now());
        } else if (keys.empty()) {
            wait_for_key();
        } else {
            idle_until(next_deadline());
        }
    }
}

// The UART shifts out and takes in on its own while the program sleeps, as the chip did: the
// pause wakes for each of the models' changes, so every byte leaves at its time.
void Pc::pause_ms(uint16_t ms) {
    Nanos until = now() + ms * NANOS_PER_MS;
    while (now() < until) {
        idle_until(std::min(until, next_event()));
        sync(now());
    }
}
