// src/platform/modem/modem.cpp — the Hayes modem: its pins, the call's course and the data mode with the
// escape; the command interpreter is in commands.cpp.
#include "platform/modem/modem.h"

#include <algorithm>

#include "platform/modem/modem_internal.h"
#include "platform/i8250.h"

namespace {
const char* const GAVE_UP = "no carrier within S7 seconds";
const char* const ABANDONED = "the dial abandoned by a character from the PC";
}  // namespace

HayesModem::HayesModem(const ModemProfile& profile, FarEnd* far_end, bool keep_wire_log)
    : profile_(profile),
      far_(far_end),
      keep_wire_log_(keep_wire_log),
      dtr_((profile.initial_mcr & MCR_DTR) != 0),
      rts_((profile.initial_mcr & MCR_RTS) != 0),
      dsr_(profile.dsr == SignalRule::always || (profile.dsr == SignalRule::follows && dtr_)),
      cts_(profile.cts == SignalRule::always || (profile.cts == SignalRule::follows && rts_)),
      echo_(profile.echo),
      results_(profile.results) {
    // command_byte never lets line_ grow past COMMAND_LINE_MAX, so with this room set aside the
    // characters of a command line need no further allocation.
    line_.reserve(modem_detail::COMMAND_LINE_MAX);
    last_line_.reserve(modem_detail::COMMAND_LINE_MAX);
    dialled_.reserve(modem_detail::COMMAND_LINE_MAX);
    modem_detail::default_registers(s_);
    // The same choice as in reset: &D0 keeps a call up when DTR falls, &D2 makes control hang it
    // up.
    amp_d_ = profile.ignores_dtr ? 0 : 2;
}

HayesModem::~HayesModem() = default;

void HayesModem::log(Nanos at, Wire what, uint8_t byte, bool on, LineSettings s) {
    if (keep_wire_log_) wire_.push_back(WireEvent{at, what, byte, on, s});
}

// --- time -----------------------------------------------------------------------------------

Nanos HayesModem::next_due() const {
    // An idle timer stands at NEVER, so it drops out of the minimum; noise_ is kept sorted by
    // deliver, so its front is the earliest.
    Nanos next = std::min({dsr_change_.at, cts_change_.at, dcd_change_.at, give_up_at_, escape_at_});
    if (!noise_.empty()) next = std::min(next, noise_.front().at);
    return next;
}

// Takes exactly one event per call, and `at` must be what next_due just returned: the last branch
// uses noise_.front() without a test. Events at the same time are taken by later passes of
// advance, in the order of these branches.
void HayesModem::apply_due(Nanos at) {
    if (dsr_change_.at == at) {
        dsr_change_.at = NEVER;
        set_signal(Wire::dsr, &dsr_, dsr_change_.on, at);
    } else if (cts_change_.at == at) {
        cts_change_.at = NEVER;
        set_signal(Wire::cts, &cts_, cts_change_.on, at);
    } else if (dcd_change_.at == at) {
        dcd_change_.at = NEVER;
        set_signal(Wire::dcd, &dcd_, dcd_change_.on, at);
        if (dsr_rule() == SignalRule::with_carrier) set_signal(Wire::dsr, &dsr_, dcd_, at);
    } else if (give_up_at_ == at) {
        give_up_at_ = NEVER;
        // The far end may call answered from in here; mode_ is then no longer dialling and the
        // give-up is dropped.
        if (far_ != nullptr) far_->advance(at, *this);   // an answer at this very moment still counts
        if (mode_ != Mode::dialling) return;
        hang_up_call(at, GAVE_UP);
        result(at, ResultCode::no_carrier);
    } else if (escape_at_ == at) {
        escape_at_ = NEVER;
        pluses_ = 0;
        enter_online_command(at);
    } else {
        to_pc(at, noise_.front().byte);
        noise_.erase(noise_.begin());
    }
}

// Everything the modem and its far end do by themselves happens here, in time order, before the
// modem hears the PC; at equal times the modem's own changes come first.
void HayesModem::advance(Nanos to) {
    // Both times are read afresh on each pass, since one event can schedule or cancel others. With
    // `to` at 100, mine at 40 and far at 30, the far end moves to 30 first, then the modem's
    // change at 40 is applied. A far end must move its next event on once advanced to it, or the
    // loop would not end.
    for (;;) {
        Nanos mine = next_due();
        Nanos far = far_ != nullptr ? far_->next_event() : NEVER;
        if (std::min(mine, far) > to) break;
        if (mine <= far)
            apply_due(mine);
        else
            far_->advance(far, *this);
    }
    if (far_ != nullptr) far_->advance(to, *this);   // what a network peer did meanwhile
    // The clock never runs backwards, even if a caller passes an earlier time; deliver relies on
    // it.
    now_ = std::max(now_, to);
}

// Only a real change is stored and logged, so the wire log holds edges and callers may set a level
// again freely.
void HayesModem::set_signal(Wire which, bool* state, bool on, Nanos at) {
    if (*state == on) return;
    *state = on;
    log(at, which, 0, on);
}

void HayesModem::to_pc(Nanos at, uint8_t byte) {
    if (to_pc_count_ == TO_PC_BYTES) {   // a PC that never reads loses the newest, as a full buffer does
        ++dropped_;
        return;
    }
    // The slot just past the newest byte: in a ring of 8 with head 6 and 3 bytes held, 9 % 8 gives
    // slot 1.
    to_pc_[(to_pc_head_ + to_pc_count_++) % TO_PC_BYTES] = ToPc{at, byte};
    log(at, Wire::to_pc, byte);
}

SignalRule HayesModem::dsr_rule() const { return amp_s_ == 1 ? SignalRule::with_carrier : profile_.dsr; }

bool HayesModem::dcd_wanted() const { return amp_c_ == 0 || in_call(); }

// At 7 data bits the wire has no eighth bit to carry.
uint8_t HayesModem::on_the_wire(uint8_t byte) const {
    // With seven data bits 0xC1 becomes 0x41; used for both directions of the call.
    if (!profile_.seven_bit_wire || line_data_bits(line_settings_.format) != 7) return byte;
    return byte & 0x7F;
}

// --- the Line ---------------------------------------------------------------------------------

void HayesModem::settings(Nanos at, const LineSettings& s) {
    advance(at);
    line_settings_ = s;
    log(at, Wire::settings, 0, false, s);
}

void HayesModem::control(Nanos at, bool dtr, bool rts) {
    advance(at);
    if (dtr != dtr_) {
        dtr_ = dtr;
        log(at, Wire::dtr, 0, dtr);
        // A newer change replaces one still pending. With a delay of 10, DTR off at 0 and on again
        // at 5 leaves a single change to on at 15, so DSR does not move at all.
        if (dsr_rule() == SignalRule::follows) dsr_change_ = Pending{at + profile_.dsr_delay, dtr};
        if (!dtr) {
            if (amp_d_ == 1 && mode_ == Mode::data) enter_online_command(at);
            // Hanging up comes before the reset of &D3, so the far end is given this reason; reset
            // then finds command mode and does not hang up again.
            if (amp_d_ >= 2 && mode_ != Mode::command) hang_up_call(at, "DTR dropped");
            if (amp_d_ == 3) reset(at);
        }
    }
    if (rts != rts_) {
        rts_ = rts;
        log(at, Wire::rts, 0, rts);
        if (profile_.cts == SignalRule::follows) cts_change_ = Pending{at + profile_.cts_delay, rts};
    }
}

// A break is no data: it reaches nobody and does not spoil the escape's guard time.
void HayesModem::line_break(Nanos at, bool on) {
    advance(at);
    break_ = on;
    log(at, Wire::brk, 0, on);
}

void HayesModem::transmit(Nanos at, uint8_t byte) {
    advance(at);
    log(at, Wire::to_modem, byte);
    // mode_ is read after advance, so a connection or a give-up due by now already decides how
    // this byte is taken.
    switch (mode_) {
    case Mode::command:
    case Mode::online_command: command_byte(at, byte); break;
    case Mode::dialling: abandon_dial(at); break;
    case Mode::data: data_byte(at, byte); break;
    }
}

bool HayesModem::receive(Nanos until, uint8_t* byte, Nanos* arrived) {
    advance(until);
    if (to_pc_count_ == 0) return false;
    *arrived = to_pc_[to_pc_head_].at;
    *byte = to_pc_[to_pc_head_].byte;
    to_pc_head_ = (to_pc_head_ + 1) % TO_PC_BYTES;
    --to_pc_count_;
    return true;
}

uint8_t HayesModem::modem_status(Nanos at) {
    advance(at);
    return static_cast<uint8_t>((cts_ ? MSR_CTS : 0) | (dsr_ ? MSR_DSR : 0) | (dcd_ ? MSR_DCD : 0));
}

// Bytes already waiting in the ring are not counted here; receive hands those out one per call.
Nanos HayesModem::next_event(Nanos after) {
    advance(after);
    Nanos far = far_ != nullptr ? far_->next_event() : NEVER;
    return std::min(next_due(), far);
}

// A time already past is raised to now_, and equal times keep their order of delivery: a byte for
// 20 goes behind others for 20. These bytes reach the PC without far_byte's test for a call.
void HayesModem::deliver(Nanos at, uint8_t byte) {
    ToPc b{std::max(at, now_), byte};
    auto later = std::upper_bound(noise_.begin(), noise_.end(), b, [](const ToPc& x, const ToPc& y) { return x.at < y.at; });
    noise_.insert(later, b);
}

// --- the call ---------------------------------------------------------------------------------

void HayesModem::dial(Nanos at, const std::string& number) {
    dialled_ = number;
    mode_ = Mode::dialling;
    Nanos wait = s_[modem_detail::S_CARRIER_WAIT] * NANOS_PER_SECOND;
    // Set before the far end hears of the dial, so that an answer or a failure from within that
    // call can still clear it.
    give_up_at_ = profile_.gives_up_after_s7 ? at + wait : NEVER;
    if (far_ != nullptr) far_->dial(at, number);
}

void HayesModem::answered(Nanos at) {
    // An answer that comes after the dial was given up or abandoned is ignored.
    if (mode_ != Mode::dialling) return;
    connect(at);
}

void HayesModem::connect(Nanos at) {
    mode_ = Mode::data;
    give_up_at_ = NEVER;
    // A redial can connect while the last call's carrier drop is still pending; left in place, it
    // would take DCD down in the new call.
    dcd_change_.at = NEVER;
    set_signal(Wire::dcd, &dcd_, true, at);
    if (dsr_rule() == SignalRule::with_carrier) set_signal(Wire::dsr, &dsr_, true, at);
    if (profile_.cts == SignalRule::with_carrier) set_signal(Wire::cts, &cts_, true, at);
    result(at, ResultCode::connect);
    // The guard time counts from the connection, so an escape needs that silence even before any
    // data was sent.
    last_data_at_ = at;
    pluses_ = 0;
}

void HayesModem::far_byte(Nanos at, uint8_t byte) {
    if (in_call()) to_pc(at, on_the_wire(byte));
}

void HayesModem::call_ended(Nanos at, const char* reason) {
    // A dial that failed at the far end is closed here without hang_up_call, so the far end is not
    // told to hang up.
    if (mode_ == Mode::dialling) {
        mode_ = Mode::command;
        give_up_at_ = NEVER;
        if (observer_ != nullptr) observer_->call_ended(at, reason);
        result(at, ResultCode::no_carrier);
    } else if (in_call()) {
        hang_up_call(at, reason);
        result(at, ResultCode::no_carrier);
    }
}

// Sends no result code, since that differs by caller: ATH0 ends in OK, a lost call in NO CARRIER,
// and a DTR drop in nothing.
void HayesModem::hang_up_call(Nanos at, const char* reason) {
    // Both facts are taken before mode_ is overwritten, because the steps below depend on what was
    // going on.
    bool was_in_call = in_call();
    bool was_calling = was_in_call || mode_ == Mode::dialling;
    mode_ = Mode::command;
    give_up_at_ = escape_at_ = NEVER;
    pluses_ = 0;
    if (!was_calling) return;
    if (far_ != nullptr) far_->hang_up(at, reason);
    if (observer_ != nullptr) observer_->call_ended(at, reason);
    if (!was_in_call) return;
    // A failed dial returned above, having raised no carrier. Under &C0 dcd_wanted stays true and
    // DCD is left on.
    if (!profile_.carrier_never_drops && !dcd_wanted()) dcd_change_ = Pending{at + profile_.hang_up_delay, false};
}

// A character while the modem dials or waits for the carrier stops the call, and is no command.
void HayesModem::abandon_dial(Nanos at) {
    hang_up_call(at, ABANDONED);
    result(at, ResultCode::no_carrier);
}

// --- data mode --------------------------------------------------------------------------------

void HayesModem::enter_online_command(Nanos at) {
    // The far end is not told: the call stays up, and ATO goes back to data mode.
    mode_ = Mode::online_command;
    result(at, ResultCode::ok);
}

// The escape is S2 three times with a guard time (S12) of silence before it, the three close
// together, and a guard time of silence after it; anything else is data like any other byte.
void HayesModem::data_byte(Nanos at, uint8_t byte) {
    const Nanos guard = s_[modem_detail::S_GUARD_TIME] * modem_detail::S12_UNIT;
    const int escape = s_[modem_detail::S_ESCAPE_CHAR];
    bool escape_goes_on = false;
    // An S2 above ESCAPE_CHAR_MAX turns the escape off.
    if (byte == escape && escape <= modem_detail::ESCAPE_CHAR_MAX) {
        // With a guard of 1000 ms and the last data at 0, escapes at 1200, 1300 and 1400 count and
        // set escape_at_ to 2400. A fourth at 1500 fits neither case and cancels it. A byte at
        // 2400 is already a command, as transmit advances first.
        if (pluses_ == 0)
            escape_goes_on = at - last_data_at_ >= guard;
        else if (pluses_ < modem_detail::ESCAPE_COUNT)
            escape_goes_on = at - last_plus_at_ < guard;
    }
    if (escape_goes_on) {
        last_plus_at_ = at;
        if (++pluses_ == modem_detail::ESCAPE_COUNT) escape_at_ = at + guard;
    } else {
        pluses_ = 0;
        escape_at_ = NEVER;
    }
    last_data_at_ = at;
    // Escape characters go out too, since the modem cannot yet know whether the sequence will be
    // completed.
    if (far_ != nullptr) far_->send(at, on_the_wire(byte));
}
