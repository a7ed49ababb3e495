// tests/support/sim_fixture.h — what whole-run tests share: a configuration record, a machine
// with files, and readers of the main window's fields.
#pragma once
#include <string>

#include "platform/sim/sim_machine.h"

struct ConfigFields {
    std::string port = "1";
    std::string baud = "9600";     // bytes 2-5, as they stand
    std::string data_bits = "8";
    std::string stop_bits = "1";
    std::string parity = "N";
    std::string claims_path = "CLAIMS.TXT";
    std::string pause = " 0";      // bytes 46-47
    std::string phone = "5551234";
};

// An 80-byte record (or longer, when the number's line leaves bytes to fill) with CR LF after the number.
std::string config_record(const ConfigFields& fields = ConfigFields{});

// The console as a fresh start finds it: the whole screen, light grey on black.
void fresh_console();

// The machine installed for a test's direct calls, from a fresh console; uninstalled at the end.
struct InstalledMachine {
    explicit InstalledMachine(SimMachine& machine);
    ~InstalledMachine();
    InstalledMachine(const InstalledMachine&) = delete;
    InstalledMachine& operator=(const InstalledMachine&) = delete;
};

// Text in the main window at window-relative (column,row).
// Each reads a screen: machine.video now, or machine.screens_at_key_wait[i] as it stood then.
std::string window_text(const VideoMemory& screen, int column, int row, int length);
uint8_t window_attribute(const VideoMemory& screen, int column, int row);
std::string status_line(const VideoMemory& screen, int line);   // 1 or 2, all 41 characters
std::string ack_field(const VideoMemory& screen);
std::string nak_field(const VideoMemory& screen);
std::string lrc_field(const VideoMemory& screen);
std::string marker_column(const VideoMemory& screen);          // window (7,7) and (7,8)

int alarms_sounded(const SimMachine& machine);   // complete warbles in the tone log
int beeps_sounded(const SimMachine& machine);
