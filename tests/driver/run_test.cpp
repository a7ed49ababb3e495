// tests/driver/run_test.cpp — whole runs that end before the line is touched.
#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"
#include "support/sim_fixture.h"

namespace {
// Runs run_transmission on a simulated machine with a configuration that is absent, too short or
// invalid, and checks all that the operator and the hardware would see. The video snapshot, the
// queued key and the video hook must be in place before sim_run, because the checks after it
// compare against them.
struct EarlyEnd {
    const char* name;
    bool config_present;
    std::string config;
    uint8_t message;
};

// Only stop_bits departs from the ConfigFields defaults, so the refusal can be laid to that one
// value.
std::string invalid_config() {
    ConfigFields f;
    f.stop_bits = "3";
    return config_record(f);
}

TEST(Run, ConfigurationFaultsEndTheRunBeforeTheLine) {
    const EarlyEnd cases[] = {
        {"no ZANTCOMM.CFG", false, "", MSG_CONFIG_NOT_FOUND},
        {"a short ZANTCOMM.CFG", true, config_record().substr(0, 40), MSG_CONFIG_EMPTY},
        {"an invalid value", true, invalid_config(), MSG_CONFIG_INVALID},
    };
    for (const EarlyEnd& c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine machine;
        // A patterned screen makes the later cell comparison mean something; a blank one would
        // match even if the run had merely cleared it.
        machine.fill_screen_pattern();
        const VideoMemory before = machine.video;
        if (c.config_present) machine.files.add("ZANTCOMM.CFG", c.config);
        machine.files.add("CLAIMS.TXT", "a claim\r\n");
        machine.key('x');
        Nanos prompted = NEVER;
        // Keeps the time of the first store that completes the prompt on row 2; later stores leave
        // it alone.
        machine.on_video_store = [&machine, &prompted](uint16_t, uint16_t) {
            if (prompted == NEVER && status_line(machine.video, 2) == StatusMessage[MSG_PRESS_ANY_KEY]) prompted = machine.now();
        };

        int status = sim_run(machine, run_transmission);

        EXPECT_EQ(status, 1);
        ASSERT_EQ(machine.screens_at_key_wait.size(), 1u) << "one wait for a key";
        // The messages are read from the screen saved at the key wait, since the run has put the
        // old screen back by the time it returns.
        const VideoMemory& prompt = machine.screens_at_key_wait[0];
        EXPECT_EQ(status_line(prompt, 1), StatusMessage[c.message]);
        EXPECT_EQ(status_line(prompt, 2), StatusMessage[MSG_PRESS_ANY_KEY]);
        EXPECT_EQ(nak_field(prompt), "000");
        EXPECT_EQ(ack_field(prompt), "00000");
        EXPECT_EQ(alarms_sounded(machine), 1);
        EXPECT_LE(prompted, machine.tones.at(0).at) << "the prompt stands before the alarm starts";
        EXPECT_TRUE(machine.keys.empty()) << "the key was taken";
        EXPECT_EQ(machine.uart_accesses(), 0u) << "the serial port is not touched";
        // One open is expected in all three cases, so the attempt on an absent ZANTCOMM.CFG counts
        // too.
        EXPECT_EQ(machine.files.opens, 1) << "the claims file is not opened";
        for (int i = 0; i < SCREEN_CELLS; ++i) ASSERT_EQ(machine.video.cells()[i], before.cells()[i]) << i;
        EXPECT_EQ(machine.video.cursor_shape() & 0x2000, 0) << "the cursor is back";
    }
}
}  // namespace
