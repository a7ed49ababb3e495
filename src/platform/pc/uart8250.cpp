// src/platform/pc/uart8250.cpp — the 8250 registers over a Line, in the Line's time.
#include "platform/pc/uart8250.h"

#include <algorithm>

namespace {
constexpr uint8_t IIR_NO_INTERRUPT = 0x01;
constexpr uint8_t IER_BITS = 0x0F;
constexpr uint8_t MCR_BITS = 0x1F;
constexpr uint8_t MSR_LINES = MSR_CTS | MSR_DSR | MSR_DCD;
}  // namespace

void Uart8250::attach(Line* line, Nanos now) {
    line_ = line;
    last_sync_ = now;
    if (line_ != nullptr) mcr_ = line_->initial_mcr() & MCR_BITS;
}

uint8_t Uart8250::read(uint16_t offset, Nanos now) {
    bool dlab = (lcr_ & LCR_DLAB) != 0;
    switch (offset) {
    case UART_RBR:
        if (dlab) return static_cast<uint8_t>(divisor_ & 0xFF);
        if ((lsr_ & LSR_DR) && line_ != nullptr) line_->byte_read(now, rbr_, rbr_arrived_);
        lsr_ &= static_cast<uint8_t>(~LSR_DR);
        return rbr_;
    case UART_IER: return dlab ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
    case UART_IIR: return IIR_NO_INTERRUPT;
    case UART_LCR: return lcr_;
    case UART_MCR: return mcr_;
    case UART_LSR: {
        uint8_t value = lsr_;
        lsr_ &= static_cast<uint8_t>(~LSR_OE);   // reading LSR clears its error bits
        return value;
    }
    case UART_MSR: return line_->modem_status(now) & MSR_LINES;
    case UART_SCR: return scr_;
    default: return 0xFF;
    }
}

void Uart8250::write(uint16_t offset, uint8_t value, Nanos now) {
    bool dlab = (lcr_ & LCR_DLAB) != 0;
    switch (offset) {
    case UART_THR:
        if (dlab)
            divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
        else
            write_thr(value, now);
        break;
    case UART_IER:
        if (dlab)
            divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | value << 8);
        else
            ier_ = value & IER_BITS;
        break;
    case UART_LCR: write_lcr(value, now); break;
    case UART_MCR: write_mcr(value, now); break;
    case UART_SCR: scr_ = value; break;
    default: break;   // IIR, LSR and MSR take no writes here
    }
}

void Uart8250::write_thr(uint8_t value, Nanos now) {
    // A write while THR is still full replaces the byte held there, as on the chip.
    thr_ = value;
    thr_full_ = true;
    lsr_ &= static_cast<uint8_t>(~(LSR_THRE | LSR_TEMT));
    if (!shifting_) start_shift(now);
}

void Uart8250::write_lcr(uint8_t value, Nanos now) {
    bool break_was = (lcr_ & LCR_BREAK) != 0;
    lcr_ = value;
    if (!(lcr_ & LCR_DLAB)) {
        LineSettings s = current_settings();
        if (!settings_handed_ || s != handed_) {
            line_->settings(now, s);
            handed_ = s;
            settings_handed_ = true;
        }
    }
    bool break_is = (lcr_ & LCR_BREAK) != 0;
    if (break_is != break_was) queue_break(break_is, now);
}

void Uart8250::write_mcr(uint8_t value, Nanos now) {
    uint8_t next = value & MCR_BITS;
    if ((next ^ mcr_) & (MCR_DTR | MCR_RTS)) line_->control(now, (next & MCR_DTR) != 0, (next & MCR_RTS) != 0);
    mcr_ = next;
}

void Uart8250::start_shift(Nanos at) {
    shift_ = thr_;
    thr_full_ = false;
    shifting_ = true;
    shift_done_ = at + character_time(current_settings());
    lsr_ |= LSR_THRE;
}

void Uart8250::finish_shift() {
    shifting_ = false;
    line_->transmit(shift_done_, shift_);
    if (thr_full_)
        start_shift(shift_done_);
    else
        lsr_ |= LSR_TEMT;
}

Nanos Uart8250::output_empty_at(Nanos now) const {
    if (!shifting_) return now;
    return shift_done_ + (thr_full_ ? character_time(current_settings()) : 0);
}

// The chip would start the break at once and cut the byte on the wire (the last plus sign of a
// modem escape, which then fails); here the bytes already written go out whole first.
void Uart8250::queue_break(bool on, Nanos now) {
    Nanos due = output_empty_at(now);
    if (break_count_ > 0) {
        BreakChange& last = breaks_[break_count_ - 1];
        if (last.due == due && last.on != on) {   // on and off before the wire saw either
            --break_count_;
            return;
        }
    }
    if (break_count_ == BREAK_CHANGES) --break_count_;   // a program toggling this fast loses the last but one
    breaks_[break_count_++] = BreakChange{due, on};
    settle_output(now);
}

void Uart8250::apply_break() {
    line_->line_break(breaks_[0].due, breaks_[0].on);
    std::copy(breaks_ + 1, breaks_ + break_count_, breaks_);
    --break_count_;
}

// Transmitter completions and break changes reach the line in the order they happen.
void Uart8250::settle_output(Nanos now) {
    for (;;) {
        Nanos shifted = shifting_ ? shift_done_ : NEVER;
        Nanos broken = break_count_ > 0 ? breaks_[0].due : NEVER;
        if (shifted <= now && shifted <= broken)
            finish_shift();
        else if (broken <= now)
            apply_break();
        else
            return;
    }
}

Nanos Uart8250::next_rbr_load() const {
    if (rx_count_ == 0) return NEVER;
    return std::max(rx_[rx_head_].arrived, last_load_ + character_time(current_settings()));
}

void Uart8250::settle_receiver(Nanos now) {
    while (rx_count_ < RX_QUEUE) {
        Received r{};
        if (!line_->receive(now, &r.byte, &r.arrived)) break;
        rx_[(rx_head_ + rx_count_++) % RX_QUEUE] = r;
        ++bytes_taken_;
    }
    while (rx_count_ > 0) {
        Nanos load = next_rbr_load();
        if (load > now) break;
        // A byte that moves in while the last is unread replaces it: the newest wins.
        if (lsr_ & LSR_DR) lsr_ |= LSR_OE;
        rbr_ = rx_[rx_head_].byte;
        rbr_arrived_ = rx_[rx_head_].arrived;
        lsr_ |= LSR_DR;
        last_load_ = load;
        rx_head_ = (rx_head_ + 1) % RX_QUEUE;
        --rx_count_;
    }
}

void Uart8250::sync(Nanos now) {
    if (line_ == nullptr) return;
    settle_output(now);
    settle_receiver(now);
    last_sync_ = now;
}

Nanos Uart8250::next_deadline(bool receiving) const {
    if (line_ == nullptr) return NEVER;
    Nanos next = line_->next_event(last_sync_);
    if (shifting_) next = std::min(next, shift_done_);
    if (break_count_ > 0) next = std::min(next, breaks_[0].due);
    return receiving ? std::min(next, next_rbr_load()) : next;
}
