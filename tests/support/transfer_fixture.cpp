// tests/support/transfer_fixture.cpp
#include "support/transfer_fixture.h"

#include <cstdio>

#include "driver/driver.h"

namespace {
// The main window's rows that the fixture follows, as 0-based screen rows.
constexpr int WINDOW_ROW_0 = 5;
// Screen row is window row + 5, matching window_text: window row 7 is screen row 12.
constexpr int MARKER_SEND_ROW_ON_SCREEN = WINDOW_ROW_0 + 7;
constexpr int PROGRESS_ROW_ON_SCREEN = WINDOW_ROW_0 + 8;
constexpr int STATUS_1_ON_SCREEN = WINDOW_ROW_0 + 10;
constexpr int STATUS_2_ON_SCREEN = WINDOW_ROW_0 + 11;

// Compares the whole 41-character field, so a partly drawn line that equals no message gives -1.
int message_on(const VideoMemory& screen, int line) {
    for (int n = 0; n < STATUS_MESSAGES; ++n)
        if (status_line(screen, line) == StatusMessage[n]) return n;
    return -1;
}
}  // namespace

// The host is built from options, and the rig from both, so these members must stay declared in
// that order. The video hook keeps `this`, so the object must stay where it was built.
TransferRun::TransferRun(const std::string& claims, const HostScript& script, const ModemScenario& scenario,
                         const ConfigFields& config)
    : options(), host(DayClock{options.start_of_day}, script), rig(scenario, &host, options) {
    rig.machine.files.add("ZANTCOMM.CFG", config_record(config));
    rig.machine.files.add("CLAIMS.TXT", claims);
    rig.machine.on_video_store = [this](uint16_t offset, uint16_t) {
        int row = offset / (2 * SCREEN_COLUMNS);   // 0-based screen row
        if (row != MARKER_SEND_ROW_ON_SCREEN && row != PROGRESS_ROW_ON_SCREEN && row != STATUS_1_ON_SCREEN &&
            row != STATUS_2_ON_SCREEN)
            return;
        const VideoMemory& screen = rig.machine.video;
        note_status_lines(rig.machine, &status);
        std::pair<int, int> pair{message_on(screen, 1), message_on(screen, 2)};
        if (status_pairs.empty() || status_pairs.back() != pair) status_pairs.push_back(pair);
        Counts now{ack_field(screen), nak_field(screen)};
        // Readings with a blank or other non-digit in either field are skipped, so counts holds
        // digit strings only.
        bool whole = now.ack.find_first_not_of("0123456789") == std::string::npos &&
                     now.nak.find_first_not_of("0123456789") == std::string::npos;
        if (whole && (counts.empty() || !(counts.back() == now))) {
            // The first reading is only a baseline; a later change of the ACK field is credited to
            // the newest frame the host has.
            if (!counts.empty() && now.ack != counts.back().ack && !host.frames().empty()) {
                counted.push_back(host.frames().back());
                counted_at = rig.machine.now();
            }
            counts.push_back(now);
        }
        // Reached only for stores into the four rows tested above; a store elsewhere returns
        // early.
        if (on_screen) on_screen(*this);
    };
}

int TransferRun::run() {
    int status_code = sim_run(rig.machine, run_transmission);
    items = wire_items(rig.modem);
    return status_code;
}

std::vector<std::string> taken_by_reads(const TransferRun& r) {
    std::vector<std::string> taken;
    for (const AcknowledgedFrame& f : r.host.acknowledged())
        if (f.taken) taken.push_back(f.frame.substr(0, 110));
    // The last ACK read may lack the host's taken mark, so the screen decides: it counts if the
    // ACK field changed at or after the final read. With no change counted_at is still -1 and the
    // frame is left out.
    const AcknowledgedFrame* last = r.host.last_read_ack();
    if (last != nullptr && r.counted_at >= r.rig.modem.reads().back().at) taken.push_back(last->frame.substr(0, 110));
    return taken;
}

// The remainders keep the fields at four and six digits: n = 1 gives patient 0007 and amount
// 000037.00, n = 1500 gives patient 0500.
std::string claims_line(int n) {
    char line[64];
    std::snprintf(line, sizeof line, "CLAIM %04d PATIENT %04d PROCEDURE 99213 AMOUNT %06d.00", n, n * 7 % 10000,
                  n * 37 % 1000000);
    return line;
}

std::string claims_file(int lines) {
    std::string file;
    for (int n = 1; n <= lines; ++n) file += claims_line(n) + "\r\n";
    return file;
}

// The line must be at most 110 bytes, since the unsigned subtraction would wrap; a 56-byte line
// gets 54 spaces.
std::string frame_data(const std::string& line) { return line + std::string(110 - line.size(), ' '); }
