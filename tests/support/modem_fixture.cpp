// tests/support/modem_fixture.cpp
#include "support/modem_fixture.h"

#include <cstdio>

#include "driver/driver.h"
#include "platform/pc/clock.h"
#include "support/sim_fixture.h"

namespace {
// Puts a simulated PC and modem together and turns what they recorded into short lists a test can
// compare. wire_items() joins bytes into quoted texts and dates them by when the program wrote
// them; ticks_between() then measures from one item to another by the clock's count. The status
// watcher works apart from this, noting messages while the program writes to the screen. Times are
// nanoseconds from the start of the machine.
constexpr int64_t TICKS_PER_DAY = 1573043;   // the count's values in a day, the reset included

std::string shown(uint8_t byte) {
    if (byte == '\r') return "\\r";
    if (byte == '\n') return "\\n";
    // A quote or backslash goes out in hex, \x22 or \x5C, so it cannot be mistaken for the quotes
    // round an item or for an escape.
    if (byte >= ' ' && byte < 127 && byte != '"' && byte != '\\') return std::string(1, static_cast<char>(byte));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    return hex;
}

std::string settings_text(const LineSettings& s) {
    const char* parity = !line_parity_enabled(s.format) ? "N" : line_parity_even(s.format) ? "E" : "O";
    return std::to_string(line_baud(s.divisor)) + " " + std::to_string(line_data_bits(s.format)) + parity +
           std::to_string(line_stop_bits(s.format));
}

std::string signal_text(const WireEvent& e) {
    const char* name = "";
    switch (e.what) {
    case Wire::dtr: name = "DTR"; break;
    case Wire::rts: name = "RTS"; break;
    case Wire::brk: name = "BRK"; break;
    case Wire::dsr: name = "DSR"; break;
    case Wire::cts: name = "CTS"; break;
    case Wire::dcd: name = "DCD"; break;
    default: break;
    }
    return std::string(name) + (e.on ? "+" : "-");
}

int64_t count_at(const SimMachine& machine, Nanos t) {
    Nanos day = machine.day.start_of_day + t;
    // Adds the whole days gone by, so the count keeps rising over midnight: from 1573042, the last
    // value of a day, to 1573043, a difference of one tick.
    return day / NANOS_PER_DAY * TICKS_PER_DAY + ticks_at(day % NANOS_PER_DAY);
}
}  // namespace

ModemRig::ModemRig(const ModemScenario& scenario, CarrierHost* host, const SimOptions& options)
    : machine(options), modem(scenario, host) {
    // The machine gets the modem's address, so the two must stay together in the rig.
    machine.attach_line(0, &modem);
}

// A byte out that starts the moment the last one left was waiting in THR: the program wrote it
// when the one before began to shift. Otherwise it was written as it began to shift.
std::vector<WireItem> wire_items(const SimModem& modem) {
    std::vector<WireItem> items;
    LineSettings settings{};
    bool last_was_out = false, last_was_in = false;
    Nanos last_out_at = -1, last_out_start = -1, last_out_written = -1;
    for (const WireEvent& e : modem.wire()) {
        if (e.what == Wire::to_modem) {
            Nanos start = e.at - character_time(settings);
            bool queued = start == last_out_at;
            // With c for a character time, three bytes sent in a row end at c, 2c and 3c. The
            // second starts at c, where the first ended, so it was written at 0; the third was
            // written at c. The item thus ends at c, though its last byte leaves at 3c.
            Nanos written = queued ? last_out_start : start;
            if (last_was_out && queued) {
                // Inserted before the closing quote, here and for received bytes.
                items.back().text.insert(items.back().text.size() - 1, shown(e.byte));
                items.back().end = written;
            } else {
                items.push_back(WireItem{"\"" + shown(e.byte) + "\"", written, written});
            }
            last_out_at = e.at;
            last_out_start = start;
            last_out_written = written;
            last_was_out = true;
            last_was_in = false;
            continue;
        }
        if (e.what == Wire::to_pc) {
            // The item's end is not moved on, so a received byte joins it only when it bears the
            // same time; a later one opens a new item.
            if (last_was_in && items.back().end == e.at)
                items.back().text.insert(items.back().text.size() - 1, shown(e.byte));
            else
                items.push_back(WireItem{"in:\"" + shown(e.byte) + "\"", e.at, e.at});
            last_was_in = true;
            last_was_out = false;
            continue;
        }
        last_was_out = last_was_in = false;
        if (e.what == Wire::settings) {
            // Kept because the start of later bytes is worked out from the character time of these
            // settings.
            settings = e.settings;
            items.push_back(WireItem{settings_text(e.settings), e.at, e.at});
            continue;
        }
        // A break that waited for the bytes before it was asked for when the last was written.
        Nanos asked = e.what == Wire::brk && e.at == last_out_at ? last_out_written : e.at;
        items.push_back(WireItem{signal_text(e), asked, asked});
    }
    return items;
}

std::vector<std::string> wire_texts(const std::vector<WireItem>& items) {
    std::vector<std::string> texts;
    for (const WireItem& item : items) texts.push_back(item.text);
    return texts;
}

std::string bytes_out(const SimModem& modem) {
    std::string bytes;
    for (const WireEvent& e : modem.wire())
        if (e.what == Wire::to_modem) bytes += static_cast<char>(e.byte);
    return bytes;
}

std::string bytes_in(const SimModem& modem) {
    std::string bytes;
    for (const WireEvent& e : modem.wire())
        if (e.what == Wire::to_pc) bytes += static_cast<char>(e.byte);
    return bytes;
}

int ticks_between(const SimMachine& machine, Nanos from, Nanos to) {
    // Counts tick changes, not time passed: two moments close together on either side of a
    // boundary are 1 apart.
    return static_cast<int>(count_at(machine, to) - count_at(machine, from));
}

int ticks_between(const SimMachine& machine, const WireItem& a, const WireItem& b) {
    return ticks_between(machine, a.end, b.start);
}

int find_item(const std::vector<WireItem>& items, const std::string& text, int from) {
    // A negative from starts at the first item; -1 comes back when no item matches.
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < items.size(); ++i)
        if (items[i].text == text) return static_cast<int>(i);
    return -1;
}

Nanos tick_boundary_after(const SimMachine& machine, Nanos at, int n) {
    Nanos t = at;
    for (int i = 0; i < n; ++i) t = machine.day.next_tick(t);
    return t;
}

namespace {
void note_status(const SimMachine& machine, int line, std::vector<int>* seen) {
    std::string text = status_line(machine.video, line);
    // A half-written line matches no message and is passed over. A message is noted again only
    // after a different one.
    for (int n = 0; n < STATUS_MESSAGES; ++n)
        if (text == StatusMessage[n] && (seen->empty() || seen->back() != n)) seen->push_back(n);
}
}  // namespace

void note_status_lines(const SimMachine& machine, StatusHistory* history) {
    note_status(machine, 1, &history->line1);
    note_status(machine, 2, &history->line2);
}

void watch_status_lines(SimMachine& machine, StatusHistory* history) {
    // Runs inside the program's screen writes, so the machine and the history must both outlive
    // the run.
    machine.on_video_store = [&machine, history](uint16_t, uint16_t) { note_status_lines(machine, history); };
}
