// src/platform/sim/sim_machine.cpp — the simulated PC in virtual time.
#include "platform/sim/sim_machine.h"

#include <string>

// Runs the program against a virtual clock that moves only when it idles or touches the bus.
// sim_run installs the machine, calls the entry and turns the SimExit thrown by terminate() back
// into a status; passing the time limit, or waiting for a key with none left, ends the run with
// SimFailure instead.
SimMachine::SimMachine(const SimOptions& options)
    : Pc(options.monochrome, options.start_of_day), limit_(options.limit) {
    video.set_cursor_shape(options.cursor_shape);
    dos.attach(&files, [](void* m, int status) { static_cast<SimMachine*>(m)->terminate(status); }, this);
}

void SimMachine::idle_until(Nanos deadline) {
    // A deadline already past leaves the clock alone: time never runs backwards.
    if (deadline > now_) now_ = deadline;
    if (now_ > limit_) throw SimFailure("the run did not end within the virtual time limit");
}

void SimMachine::bus_access() {
    // The small charge lets a loop that makes bus accesses without ever idling still reach the
    // limit.
    now_ += SIM_BUS_ACCESS;
    if (now_ > limit_) throw SimFailure("the run did not end within the virtual time limit");
}

void SimMachine::wait_for_key() {
    throw SimFailure("the program waits for a key and the key script has none left");
}

std::string SimMachine::row_text(int row) const {
    std::string text;
    for (int column = 0; column < SCREEN_COLUMNS; ++column)
        text += static_cast<char>(video.cell(column, row) & 0xFF);
    return text;
}

std::string SimMachine::text_at(int column, int row, int length) const {
    return row_text(row - 1).substr(column - 1, length);
}

uint8_t SimMachine::attribute_at(int column, int row) const {
    return static_cast<uint8_t>(video.cell(column - 1, row - 1) >> 8);
}

std::string SimMachine::screen_dump() const {
    std::string dump;
    for (int row = 0; row < SCREEN_ROWS; ++row) dump += row_text(row) + "\n";
    return dump;
}

void SimMachine::fill_screen_pattern() {
    for (int row = 0; row < SCREEN_ROWS; ++row)
        for (int column = 0; column < SCREEN_COLUMNS; ++column) {
            // Characters stay within 33 to 232; row 1, column 2 gets character 46 and attribute
            // 23.
            uint16_t character = static_cast<uint16_t>(33 + (row * 7 + column * 3) % 200);
            uint16_t attribute = static_cast<uint16_t>((row * 13 + column * 5) % 256);
            video.set_cell(column, row, static_cast<uint16_t>(attribute << 8 | character));
        }
}

int sim_run(SimMachine& machine, int (*entry)()) {
    machine_install(&machine);
    int status;
    try {
        status = entry();
    } catch (const SimExit& exit) {
        status = exit.status;
    } catch (...) {
        // Uninstalled on this path too, so no pointer to the machine outlives a failed run.
        machine_install(nullptr);
        throw;
    }
    machine_install(nullptr);
    return status;
}
