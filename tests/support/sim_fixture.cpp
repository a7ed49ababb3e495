// tests/support/sim_fixture.cpp
#include "support/sim_fixture.h"

#include <vector>

#include "screen/screen.h"

namespace {
// The window's corner in 1-based screen coordinates. Window positions are 1-based too, hence the -
// 2 when reading 0-based cells: window (1,1) is cell (15,5).
constexpr int WINDOW_LEFT = 16, WINDOW_TOP = 7;

// Overwrites in place and drops whatever would pass the record's end, so the record never grows
// here.
void put(std::string& record, size_t at, const std::string& text) {
    for (size_t i = 0; i < text.size() && at + i < record.size(); ++i) record[at + i] = text[i];
}

// The tone log's frequencies in order, silences included as 0.
std::vector<uint16_t> frequencies(const SimMachine& machine) {
    std::vector<uint16_t> hz;
    for (const Tone& t : machine.tones) hz.push_back(t.hz);
    return hz;
}

// Counts `repeat` back-to-back copies of the pattern as one run. A match is skipped whole, so runs
// never overlap, and a run cut short counts for nothing. The pattern must not be empty nor
// `repeat` zero, or i would stop advancing.
int count_runs(const SimMachine& machine, const std::vector<uint16_t>& pattern, int repeat) {
    std::vector<uint16_t> hz = frequencies(machine);
    int found = 0;
    size_t whole = pattern.size() * repeat;
    for (size_t i = 0; i + whole <= hz.size();) {
        bool match = true;
        for (size_t j = 0; j < whole && match; ++j) match = hz[i + j] == pattern[j % pattern.size()];
        if (match) {
            ++found;
            i += whole;
        } else {
            ++i;
        }
    }
    return found;
}
}  // namespace

void fresh_console() {
    console_window(1, 1, 80, 25);
    console_text_colour(7);
    console_background(0);
}

InstalledMachine::InstalledMachine(SimMachine& machine) {
    machine_install(&machine);
    fresh_console();
}

InstalledMachine::~InstalledMachine() { machine_install(nullptr); }

std::string config_record(const ConfigFields& f) {
    std::string record(80, ' ');
    put(record, 0, f.port);
    // Each comma goes in after the field before it, so an over-long field cannot displace it; a
    // short baud such as "300" leaves byte 5 blank.
    record[1] = ',';
    put(record, 2, f.baud);
    record[6] = ',';
    put(record, 7, f.data_bits);
    record[8] = ',';
    put(record, 9, f.stop_bits);
    record[10] = ',';
    put(record, 11, f.parity);
    put(record, 15, f.claims_path);
    put(record, 46, f.pause);
    record[48] = ',';
    std::string phone_line = f.phone + "\r\n";
    // From byte 49 there are 31 bytes for the number and its CR LF: 29 digits still fit in 80, and
    // 30 make the record 81 bytes long.
    if (49 + phone_line.size() > record.size()) record.resize(49 + phone_line.size(), ' ');
    put(record, 49, phone_line);
    return record;
}

std::string window_text(const VideoMemory& screen, int column, int row, int length) {
    std::string text;
    for (int i = 0; i < length; ++i)
        text += static_cast<char>(screen.cell(column + WINDOW_LEFT - 2 + i, row + WINDOW_TOP - 2) & 0xFF);
    return text;
}

// A cell's high byte is its attribute; window_text takes the low byte, the character.
uint8_t window_attribute(const VideoMemory& screen, int column, int row) {
    return static_cast<uint8_t>(screen.cell(column + WINDOW_LEFT - 2, row + WINDOW_TOP - 2) >> 8);
}

std::string status_line(const VideoMemory& screen, int line) { return window_text(screen, 6, 9 + line, 41); }
std::string ack_field(const VideoMemory& screen) { return window_text(screen, 20, 8, 5); }
std::string nak_field(const VideoMemory& screen) { return window_text(screen, 32, 8, 3); }
std::string lrc_field(const VideoMemory& screen) { return window_text(screen, 41, 8, 3); }
std::string marker_column(const VideoMemory& screen) {
    return window_text(screen, 7, 7, 1) + window_text(screen, 7, 8, 1);
}

int alarms_sounded(const SimMachine& machine) {
    // Six tones by 15 repeats: 90 consecutive log entries make one alarm.
    return count_runs(machine, {2500, 1500, 0, 250, 150, 0}, 15);
}

int beeps_sounded(const SimMachine& machine) {
    // A beep is 2500, 1500, silence not followed by the alarm's 250.
    std::vector<uint16_t> hz = frequencies(machine);
    int found = 0;
    // When i + 3 is past the end, the beep closed the log and still counts.
    for (size_t i = 0; i + 2 < hz.size(); ++i)
        if (hz[i] == 2500 && hz[i + 1] == 1500 && hz[i + 2] == 0 && (i + 3 >= hz.size() || hz[i + 3] != 250))
            ++found;
    return found;
}
