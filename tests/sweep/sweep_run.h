// tests/sweep/sweep_run.h — one whole run of a plan on the simulated PC, checked against the
// invariants every run must keep, whatever the configuration, the claims file, the modem, the
// host, the disk and the operator did. The sweep and the fuzz target of the host's answers share it.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "claims/claims.h"
#include "config/config.h"
#include "driver/driver.h"
#include "platform/bios.h"
#include "platform/sim/sim_host.h"
#include "screen/screen.h"
#include "support/claims_reading.h"
#include "support/modem_fixture.h"
#include "support/sim_fixture.h"
#include "sweep/sweep_operator.h"
#include "sweep/sweep_plan.h"

inline Nanos character_time_of(const RunPlan& plan) {
    int bits = 1 + (plan.config.data_bits == "7" ? 7 : 8) + (plan.config.parity == "N" || plan.config.parity == "n" ? 0 : 1) +
               (plan.config.stop_bits == "2" ? 2 : 1);
    return bits * NANOS_PER_SECOND / plan.baud;
}

// Generous: every record sent 21 times, each waiting out the longest answer time.
inline Nanos time_bound(const RunPlan& plan) {
    Nanos frame = FRAME_BYTES * character_time_of(plan);
    Nanos records = static_cast<Nanos>(read_claims(plan.claims).records.size()) + 1;
    return 10 * 60 * NANOS_PER_SECOND + records * 21 * (frame + 15 * NANOS_PER_SECOND);
}

inline bool line1_shown(const SimMachine& machine, uint8_t message) {
    for (const VideoMemory& screen : machine.screens_at_key_wait)
        if (status_line(screen, 1) == StatusMessage[message]) return true;
    return false;
}

struct Tally {
    int runs = 0, early = 0, no_carrier = 0, transferred = 0, failed = 0, escaped = 0, aborted = 0;
    size_t sendings = 0, popups = 0, popups_connected = 0;
    Nanos virtual_time = 0;
};

// What one run saw while it lasted, from its video stores.
struct Watch {
    std::string outside;                  // the first change outside the main window
    std::vector<std::string> acked;       // the frame's data each time the program counted an ACK
    Nanos last_ack_at = -1;               // when it last did
    bool closing = false;                 // the cursor is back: the closing restore has begun
    bool popup_at_closing = false;        // a device-error popup still stood then
};

inline void watch_run(SweepMachine& machine, const VideoMemory& before, Watch& w) {
    machine.on_video_store = [&machine, &before, &w](uint16_t offset, uint16_t cell) {
        int index = offset / 2, column = index % 80 + 1, row = index / 80 + 1;
        bool in_window = column >= MAIN_LEFT && column <= MAIN_RIGHT && row >= MAIN_TOP && row <= MAIN_BOTTOM;
        if (!in_window && cell != before.cells()[index] && w.outside.empty())
            w.outside = "cell (" + std::to_string(column) + "," + std::to_string(row) + ") changed at " +
                        std::to_string(machine.now() / NANOS_PER_MS) + " ms";
        if (!w.closing && (machine.video.cursor_shape() & CURSOR_HIDDEN) == 0) {
            w.closing = true;
            w.popup_at_closing = shows_popup(machine);
        }
        // count_ack raises the count, then writes its field: the frame it counted is still the current one.
        if (transmission.ack_count > static_cast<int>(w.acked.size())) {
            w.acked.push_back(std::string(reinterpret_cast<const char*>(record_frame.data), FRAME_DATA_BYTES));
            w.last_ack_at = machine.now();
        }
    };
}

inline bool aborted_before_the_line(const SweepMachine& machine) {
    for (const SweepMachine::PopupAnswer& p : machine.popups)
        if (p.answer == 'a' && !p.line_touched) return true;
    return false;
}

inline int popups_for(const SweepMachine& machine, char drive) {
    int n = 0;
    for (const SweepMachine::PopupAnswer& p : machine.popups) n += p.drive == drive ? 1 : 0;
    return n;
}

inline bool dtr_ends_low(const SimModem& modem) {
    bool high = false;
    for (const WireEvent& e : modem.wire())
        if (e.what == Wire::dtr) high = e.on;
    return !high;
}

inline std::string shown_bytes(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 32 && u < 127) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    return out;
}

class Problems {
public:
    void expect(bool ok, const std::string& what) {
        if (!ok) list.push_back(what);
    }
    std::vector<std::string> list;
};

// Whether the program took each sending's answer as an ACK, by the host's own account: it
// numbers records and sendings as it sees frames come, and notes each ACK the program took by
// what it read; the ACK read last before the hang-up counts when the program counted one after.
inline std::vector<bool> acks_taken(const SimHost& host, const SimModem& modem, Nanos last_ack_at,
                                     std::vector<size_t>* sendings_of_record) {
    const AcknowledgedFrame* last = host.last_read_ack();
    bool last_taken = last != nullptr && !modem.reads().empty() && last_ack_at >= modem.reads().back().at;
    std::vector<bool> taken;
    int record = -1, sending = 0;
    for (size_t i = 0; i < host.frames().size(); ++i) {
        bool repeated = i > 0 && host.frames()[i] == host.frames()[i - 1];
        if (record < 0 || !repeated || taken.back()) {
            ++record;
            sending = 0;
        } else {
            ++sending;
        }
        bool took = false;
        for (const AcknowledgedFrame& a : host.acknowledged())
            took = took || (a.taken && a.record == record && a.sending == sending);
        took = took || (last_taken && last->record == record && last->sending == sending);
        taken.push_back(took);
        sendings_of_record->resize(static_cast<size_t>(record) + 1);
        ++(*sendings_of_record)[static_cast<size_t>(record)];
    }
    return taken;
}

// The frames on the wire: the first line first; the same frame again after anything but an ACK
// the program took, at most 21 times in all (ten NAKs and ten invalid answers); the next line
// after one.
inline void check_sendings(const SimHost& host, const std::vector<bool>& taken, const ClaimsReading& reading, Problems& p) {
    constexpr int MOST_SENDINGS = 21;
    p.expect(host.bad_frames() == 0, std::to_string(host.bad_frames()) + " frames with a bad LRC or no CR");
    size_t line = 0;
    int sendings = 0;
    for (size_t i = 0; i < host.frames().size(); ++i) {
        if (++sendings == MOST_SENDINGS + 1) p.expect(false, "line " + std::to_string(line + 1) + " sent more than 21 times");
        std::string data = host.frames()[i].substr(0, FRAME_DATA_BYTES);
        std::string at = "sending " + std::to_string(i + 1) + ": ";
        if (line >= reading.records.size()) {
            p.expect(false, at + "a frame beyond the file's lines: " + shown_bytes(data));
            return;
        }
        p.expect(data == frame_data(reading.records[line]), at + "expected line " + std::to_string(line + 1) + " '" +
                                                                shown_bytes(reading.records[line]) + "', sent '" + shown_bytes(data) + "'");
        if (taken[i]) {
            ++line;
            sendings = 0;
        }
    }
}

// The frames the program counted as acknowledged: the file's lines in order, each once; the
// host's record of ACKs it took agrees, short of one where the operator's ESC came in between.
inline void check_acks(const SweepMachine& machine, const Watch& w, const SimHost& host, const std::vector<bool>& taken, const ClaimsReading& reading,
                bool escaped, Problems& p) {
    p.expect(std::max<int>(0, transmission.ack_count) == static_cast<int>(w.acked.size()),
             "ACK count " + std::to_string(transmission.ack_count) + " for " + std::to_string(w.acked.size()) + " ACK field changes");
    p.expect(w.acked.size() <= reading.records.size(), "more frames acknowledged than the file has lines");
    for (size_t i = 0; i < w.acked.size() && i < reading.records.size(); ++i)
        p.expect(w.acked[i] == frame_data(reading.records[i]), "acknowledged frame " + std::to_string(i + 1) + " is '" +
                                                                   shown_bytes(w.acked[i]) + "', not line '" + shown_bytes(reading.records[i]) + "'");
    std::string field;
    for (const VideoMemory& screen : machine.screens_at_key_wait) {
        SimMachine view;
        view.video = screen;
        if (!shows_popup(view)) field = ack_field(screen);   // not under the popup
    }
    char counted[8];
    std::snprintf(counted, sizeof counted, "%05d", static_cast<int>(w.acked.size()));
    if (transmission.ack_count >= 0 && !field.empty())
        p.expect(field == counted, "the ACK field shows " + field + " at the last prompt, for " + counted);
    std::vector<std::string> host_taken;
    for (size_t i = 0; i < taken.size(); ++i)
        if (taken[i]) host_taken.push_back(host.frames()[i].substr(0, FRAME_DATA_BYTES));
    bool prefix = w.acked.size() <= host_taken.size() && std::equal(w.acked.begin(), w.acked.end(), host_taken.begin());
    size_t missing = host_taken.size() - std::min(host_taken.size(), w.acked.size());
    p.expect(prefix && missing <= (escaped ? 1u : 0u), "the program counted " + std::to_string(w.acked.size()) +
                                                           " ACKs, the host saw it take " + std::to_string(host_taken.size()));
}

// Records whose replies settle their fate: the two limits of ten, apart; no resend after a
// missing answer; nothing sent after a failed record.
inline void check_fates(const RunPlan& plan, const std::vector<size_t>& sendings_of_record, Problems& p) {
    for (const RecordFate& f : plan.fates) {
        if (f.record >= sendings_of_record.size()) continue;   // not reached
        std::string record = "record " + std::to_string(f.record + 1);
        p.expect(sendings_of_record[f.record] == f.sendings, record + " sent " + std::to_string(sendings_of_record[f.record]) +
                                                                 " times, not " + std::to_string(f.sendings));
        if (f.fails) p.expect(sendings_of_record.size() == f.record + 1, "records sent after " + record + " failed");
    }
}

// After the operator's ESC nothing more is read from the claims file, and nothing more goes out
// but the hang-up, save the lone CR and the first frame when the ESC came before them.
inline void check_after_escape(const SweepMachine& machine, const SimModem& modem, const RunPlan& plan, Problems& p) {
    const size_t HANG_UP_BYTES = 1 + 3 + 5;   // EOT, "+++", "ATH0\r"
    const size_t IN_THE_UART = 2;             // written, not yet on the wire: THR and the shift register
    const size_t DIALOGUE_BYTES = 2 + 14 + 4 + std::min<size_t>(plan.config.phone.size(), PHONE_NUMBER_MAX) + 1;
    size_t after = bytes_out(modem).size() - machine.bytes_out_before_escape;
    bool before_transfer = machine.bytes_out_before_escape <= DIALOGUE_BYTES;
    p.expect(after <= IN_THE_UART + HANG_UP_BYTES + (before_transfer ? 1 + FRAME_BYTES : 0),
             std::to_string(after) + " bytes out after the operator's ESC");
    p.expect(machine.files.reads == machine.reads_before_escape, "the claims file read after the operator's ESC");
}

// What the run should come to, from the plan and from what the file system delivered.
struct Expected {
    bool aborted;            // Abort in a device-error popup
    ClaimsReading checked;   // of the claims bytes the check was given: the lines that may be sent
    ClaimsReading whole;     // of the whole claims file: all of them for "File Transferred."
    bool claims_opened;
    bool line_phase;
    bool connects;
    int files_open;          // at the end: the claims file, or the one an Abort ended a read of
};

// One opening of a file, from the log of calls: what its reads delivered, and whether the last
// of them failed and was not retried (Ignore, or Abort), after which the program reads no more
// of it.
struct FileView {
    int file = -1;                  // none of that opening succeeded
    size_t delivered = 0;
    bool cut = false;
    bool cut_before_the_line = false;
};

inline FileView opening(const SweepMachine& machine, const std::string& name, int nth) {
    FileView v;
    int seen = 0;
    const std::vector<FileCallRecord>& calls = machine.files.calls;
    for (size_t i = 0; i < calls.size(); ++i) {
        const FileCallRecord& c = calls[i];
        if (c.call == FileCall::open && c.name == name && c.result == FS_OK && ++seen == nth) v.file = c.file;
        if (v.file < 0 || c.call != FileCall::read || c.file != v.file) continue;
        v.delivered = c.position + static_cast<size_t>(std::max(c.result, 0));
        v.cut = c.result == FS_DEVICE_ERROR;
        v.cut_before_the_line = v.cut && !machine.line_touched_at_call[i];
    }
    return v;
}

inline bool aborted_at_a_read(const SweepMachine& machine) {
    for (auto c = machine.files.calls.rbegin(); c != machine.files.calls.rend(); ++c)
        if (c->result == FS_DEVICE_ERROR) return c->call == FileCall::read;
    return false;
}

// Whether the check stops before the bytes it saw run out: at the end mark (a Ctrl-Z directly
// after a line's CR or CR LF; one inside a line is data) or at a fault in a line it meets on the
// way (a line too long, a CR followed by neither LF nor the end mark).
inline bool check_stops_within(const std::string& seen) {
    constexpr char END_MARK = '\x1A';
    const size_t longest = static_cast<size_t>(FRAME_DATA_BYTES);
    for (size_t at = 0;;) {
        size_t cr = seen.find('\r', at);
        if (cr == std::string::npos) return seen.size() - at > longest;
        if (cr - at > longest) return true;
        if (cr + 1 == seen.size()) return false;
        if (seen[cr + 1] != '\n') return true;   // the end mark, or a stray byte refused
        if (cr + 2 == seen.size()) return false;
        if (seen[cr + 2] == END_MARK) return true;
        at = cr + 2;
    }
}

// The claims file is checked whole from its first opening, then sent from its second: a line
// goes out only if the check saw it, and the transfer's first record needs the bytes that the
// check saw up to that line's end.
inline Expected expected_outcome(const RunPlan& plan, const SweepMachine& machine) {
    Expected e;
    e.aborted = false;
    for (const SweepMachine::PopupAnswer& p : machine.popups) e.aborted = e.aborted || p.answer == 'a';
    FileView config = opening(machine, CONFIG_FILE_NAME, 1);
    bool config_ok = plan.config_kind == ConfigKind::valid && config.file >= 0 &&
                     config.delivered >= static_cast<size_t>(CONFIG_RECORD_BYTES);
    const std::string& name = plan.config.claims_path;
    FileView check = opening(machine, name, 1), transfer = opening(machine, name, 2);
    e.claims_opened = config_ok && plan.claims_present && check.file >= 0;
    const std::string seen = plan.claims.substr(0, check.delivered);
    e.checked = read_claims(seen);
    // A check that read on to where its reads ran out, short of what the file holds (an Ignore
    // ended a read early), refuses it, whatever the part it saw looked like.
    if (check.delivered < plan.claims.size() && !check_stops_within(seen)) {
        e.checked = ClaimsReading{};
        e.checked.refused = true;
        e.checked.message = MSG_TRANSMISSION_ERROR;
    }
    e.whole = read_claims(plan.claims);
    bool first_record_cut = transfer.cut_before_the_line && transfer.delivered < plan.claims.size();
    e.line_phase = e.claims_opened && !e.checked.refused && transfer.file >= 0 && !first_record_cut &&
                   !aborted_before_the_line(machine);
    const ModemScenario& m = plan.modem;
    e.connects = e.line_phase && m.answers && m.dsr != SignalRule::never && m.cts != SignalRule::never;
    if (e.aborted)
        e.files_open = aborted_at_a_read(machine) ? 1 : 0;   // DOS would close that one at the end
    else
        e.files_open = transfer.file >= 0 || (e.claims_opened && e.checked.refused) ? 1 : 0;
    return e;
}

inline void check_status_and_popups(const RunPlan& plan, const SweepMachine& machine, const Expected& e, int status, Problems& p) {
    p.expect(status == (e.aborted ? 2 : 1), "exit status " + std::to_string(status));
    p.expect(popups_for(machine, '?') == 0, "a popup without a drive letter");
    p.expect(popups_for(machine, 'A') <= (plan.config_fault.armed ? plan.config_fault.fault.times : 0), "popups for drive A");
    p.expect(popups_for(machine, 'C') <= (plan.claims_fault.armed ? plan.claims_fault.fault.times : 0), "popups for drive C");
}

inline void check_screen(const RunPlan& plan, const SweepMachine& machine, const VideoMemory& before, const Watch& w, int status,
                  Problems& p) {
    p.expect(w.outside.empty(), "outside the main window: " + w.outside);
    p.expect(!w.popup_at_closing && !(status == 2 && shows_popup(machine)), "a device-error popup left standing");
    if (status != 1) return;
    bool same = std::memcmp(machine.video.cells(), before.cells(), sizeof(uint16_t) * SCREEN_CELLS) == 0;
    p.expect(same, "the caller's screen is not back");
    p.expect(machine.video.cursor_shape() == (plan.cursor_shape & ~CURSOR_HIDDEN), "the cursor is not back");
}

// Every prompt outside the popup asks for a key on line 2 under a message on line 1, and every
// one but the "File Transferred." notice comes after the alarm.
inline void check_prompts(const SweepMachine& machine, bool transferred, Problems& p) {
    int prompts = 0;
    for (const VideoMemory& screen : machine.screens_at_key_wait) {
        SimMachine view;
        view.video = screen;
        if (shows_popup(view)) continue;
        ++prompts;
        p.expect(status_line(screen, 2) == StatusMessage[MSG_PRESS_ANY_KEY] && status_line(screen, 1) != StatusMessage[MSG_BLANK],
                 "a prompt with line 1 '" + status_line(screen, 1) + "' and line 2 '" + status_line(screen, 2) + "'");
    }
    int alarms = alarms_sounded(machine);
    p.expect(alarms == prompts - (transferred ? 1 : 0),
             std::to_string(alarms) + " alarms for " + std::to_string(prompts) + " prompts");
}

inline void check_line(const RunPlan& plan, const SweepMachine& machine, const SimModem& modem, const Expected& e, Problems& p) {
    bool programmed = false;
    for (const WireEvent& event : modem.wire()) programmed = programmed || event.what == Wire::settings;
    if (e.line_phase)
        p.expect(programmed, "the line was never set up");
    else
        p.expect(bytes_out(modem).empty() && machine.uart_accesses() == 0, "the serial port was touched before the line phase");
    bool connected = transmission.connected_flag != 0;
    p.expect(connected == e.connects, e.connects ? "no connection" : "a connection that should not be");
    const ModemScenario& m = plan.modem;
    bool gave_up_on_handshake = e.line_phase && (m.dsr == SignalRule::never || m.cts == SignalRule::never);
    if (connected || gave_up_on_handshake) p.expect(dtr_ends_low(modem), "DTR still high at the end");
    if (gave_up_on_handshake) p.expect(!modem.in_call(), "the modem is left in a call the program gave up on");
}

inline void check_files(const SweepMachine& machine, const Expected& e, Problems& p) {
    p.expect(machine.files.open_files() == e.files_open && machine.dos.open_count() == e.files_open,
             "files still open: " + std::to_string(machine.files.open_files()) + ", expected " + std::to_string(e.files_open));
}

inline void count_outcome(SweepMachine& machine, const SimHost& host, const Expected& e, bool transferred, bool escaped,
                   Tally& tally) {
    ++tally.runs;
    tally.sendings += host.frames().size();
    tally.popups += machine.popups.size();
    for (const SweepMachine::PopupAnswer& popup : machine.popups) tally.popups_connected += popup.line_touched ? 1 : 0;
    tally.virtual_time += machine.now();
    if (e.aborted) ++tally.aborted;
    else if (!e.line_phase) ++tally.early;
    else if (!transmission.connected_flag) ++tally.no_carrier;
    else if (transferred) ++tally.transferred;
    else if (escaped) ++tally.escaped;
    else ++tally.failed;
}

inline std::string wire_listing(const SimModem& modem) {
    std::string wire;
    for (const WireItem& item : wire_items(modem)) wire += std::to_string(item.start / NANOS_PER_MS) + "ms " + item.text + "\n";
    return wire;
}

inline std::vector<std::string> sweep_run(const RunPlan& plan, Tally& tally) {
    Problems p;
    SimOptions options;
    options.monochrome = plan.monochrome;
    options.cursor_shape = plan.cursor_shape;
    options.limit = time_bound(plan);
    options.start_of_day = plan.start_of_day;
    SweepMachine machine(options, plan);
    SimHost host(machine.day, plan.host);
    SimModem modem(plan.modem, &host);
    machine.attach_line(plan.com - 1, &modem);
    machine.modem = &modem;
    machine.fill_screen_pattern();
    const VideoMemory before = machine.video;
    if (plan.config_kind != ConfigKind::missing) machine.files.add("ZANTCOMM.CFG", config_file(plan));
    if (plan.claims_present) machine.files.add("CLAIMS.TXT", plan.claims);
    if (plan.config_fault.armed) machine.files.inject(plan.config_fault.fault);
    if (plan.claims_fault.armed) machine.files.inject(plan.claims_fault.fault);
    Watch w;
    watch_run(machine, before, w);
    transmission = TransmissionState{};
    record_frame = RecordFrame{};

    int status = 0;
    try {
        status = sim_run(machine, run_transmission);
    } catch (const SimFailure& failure) {
        p.expect(false, std::string("the run did not end: ") + failure.what() + " at " +
                            std::to_string(machine.now() / NANOS_PER_MS) + " ms");
        return p.list;
    }
    machine.on_video_store = nullptr;

    Expected e = expected_outcome(plan, machine);
    bool escaped = line1_shown(machine, MSG_USER_DISCONNECT);
    bool transferred = line1_shown(machine, MSG_FILE_TRANSFERRED);
    check_status_and_popups(plan, machine, e, status, p);
    check_screen(plan, machine, before, w, status, p);
    check_prompts(machine, transferred, p);
    check_line(plan, machine, modem, e, p);
    check_files(machine, e, p);
    std::vector<size_t> sendings_of_record;
    std::vector<bool> taken = acks_taken(host, modem, w.last_ack_at, &sendings_of_record);
    if (!escaped) check_fates(plan, sendings_of_record, p);
    check_sendings(host, taken, e.checked, p);
    check_acks(machine, w, host, taken, e.checked, escaped, p);
    if (transferred)
        p.expect(w.acked.size() == e.whole.records.size() && !e.whole.refused,
                 "\"File Transferred.\" before every line was acknowledged");
    if (e.claims_opened && e.checked.refused && !e.aborted)
        p.expect(line1_shown(machine, e.checked.message), "the claims file is not refused with message " +
                                                              std::to_string(e.checked.message));
    if (escaped) check_after_escape(machine, modem, plan, p);
    bool clean = e.connects && plan.host.records.empty() && plan.esc_at.empty() && machine.popups.empty() && !e.whole.refused;
    if (clean) p.expect(transferred, "a clean run without \"File Transferred.\"");
    if (!p.list.empty() && std::getenv("ZANTCOMM_SWEEP_VERBOSE") != nullptr) p.expect(false, "the wire:\n" + wire_listing(modem));
    count_outcome(machine, host, e, transferred, escaped, tally);
    return p.list;
}
