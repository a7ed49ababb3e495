// tests/driver/messages_test.cpp — the status lines, the alerts and the abort key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/sim_fixture.h"

namespace {
TEST(StatusMessages, EveryTextCoversTheLast) {
    // A message is written over the one before it without clearing the line, so a shorter text
    // would leave the end of the old one on the screen.
    for (int n = 0; n < STATUS_MESSAGES; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(std::strlen(StatusMessage[n]), static_cast<size_t>(STATUS_TEXT_LENGTH));
    }
}

// The DOS program's own texts, blank for blank: operators and their manuals know them so.
TEST(StatusMessages, TheTextsAreTheDosPrograms) {
    // The length test would still pass if two entries of the table changed places. Comparing each
    // listed number with its exact text catches that, and a shifted blank too.
    const std::pair<int, const char*> texts[] = {
        {MSG_BLANK, "                                         "},
        {MSG_CONFIG_NOT_FOUND, "    ERROR - Configure file not found.    "},
        {MSG_CONFIG_EMPTY, "      ERROR - Configure file empty.      "},
        {MSG_CLAIMS_NOT_FOUND, "     ERROR - Claims file not found.      "},
        {MSG_CLAIMS_EMPTY, "       ERROR - Claims file empty.        "},
        {MSG_CONFIG_INVALID, "    ERROR - Invalid configure value.     "},
        {MSG_TRANSMISSION_ERROR, " ERROR in transmission - Please resubmit."},
        {MSG_NO_RESPONSE, "    ERROR - No response from carrier.    "},
        {MSG_CONNECTED, "   Connection established with carrier.  "},
        {MSG_PRESS_ANY_KEY, "     Press any key to resume Quilna.     "},
        {MSG_TRANSFER_IN_PROGRESS, "  Transfer in progress...  ESC to abort. "},
        {MSG_INVALID_RESPONSE, "      Invalid response from carrier.     "},
        {MSG_DIALING, "          Dialing in progress...         "},
        {MSG_DISCONNECTING, "             Disconnecting...            "},
        {MSG_USER_DISCONNECT, "Disconnect request has been made by user."},
        {MSG_FILE_TRANSFERRED, "            File Transferred.            "},
        {MSG_MANUAL_DISCONNECT, "    ERROR - Manual disconnect needed!    "},
    };
    for (const auto& [n, text] : texts) {
        SCOPED_TRACE(n);
        EXPECT_STREQ(StatusMessage[n], text);
    }
}

TEST(StatusMessages, OnlyNumbersBelowEightRaiseTheErrorFlag) {
    for (int n = 1; n < STATUS_MESSAGES; ++n) {
        SCOPED_TRACE(n);
        SimMachine machine;
        transmission = TransmissionState{};
        // Static so that the lambda can use it without a capture. A static is initialised once
        // only, so the value is assigned separately on each turn of the loop.
        static uint8_t message;
        message = static_cast<uint8_t>(n);
        sim_run(machine, [] { fresh_console(); show_status(message); return 0; });
        EXPECT_EQ(transmission.error_flag, n < 8 ? 1 : 0);
        // No main window is set here, so the message's position 6,10 is also its screen position.
        // Inside the main window the same text would start at column 21 of row 16.
        EXPECT_EQ(machine.text_at(6, 10, 41), StatusMessage[n]);
    }
}

TEST(StatusMessages, LineTwoNeverRaisesTheFlagAndALongTextLeavesNothingBehind) {
    SimMachine machine;
    transmission = TransmissionState{};
    sim_run(machine, [] {
        fresh_console();
        show_status(MSG_DIALING);
        show_status(MSG_CONNECTED);
        // The text is one that raises the flag on line one, so a flag still at 0 shows that line
        // two leaves it alone. The two calls before it use numbers that do not raise it either.
        show_status2(MSG_CONFIG_NOT_FOUND);
        return 0;
    });
    EXPECT_EQ(transmission.error_flag, 0);
    EXPECT_EQ(machine.text_at(6, 10, 41), StatusMessage[MSG_CONNECTED]);
    EXPECT_EQ(machine.text_at(6, 11, 41), StatusMessage[MSG_CONFIG_NOT_FOUND]);
}

// Works on a copy and changes the meaning of at: from here on it is whole milliseconds since the
// first tone, no longer nanoseconds. With no tones the start is 0, because front() needs at least
// one element.
std::vector<Tone> relative(const SimMachine& machine) {
    std::vector<Tone> tones = machine.tones;
    Nanos start = tones.empty() ? 0 : tones.front().at;
    for (Tone& t : tones) t.at = (t.at - start) / NANOS_PER_MS;
    return tones;
}

TEST(Alerts, AlarmIsFifteenCyclesOfFourTones) {
    SimMachine machine;
    sim_run(machine, [] { alarm(); return 0; });
    std::vector<Tone> tones = relative(machine);
    // Six records a cycle: four tones and two silences, which are recorded as 0 Hz. ASSERT is
    // needed because the loops below index up to record 89.
    ASSERT_EQ(tones.size(), 15u * 6);
    // A cycle lasts 60 ms, so its closing silence falls at the same moment as the next cycle's
    // first tone. Record 16 is cycle 2, entry 4: 150 Hz at 2 * 60 + 45 = 165 ms.
    const Tone cycle[] = {{0, 2500}, {15, 1500}, {30, 0}, {30, 250}, {45, 150}, {60, 0}};
    for (int c = 0; c < 15; ++c)
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(c * 6 + i);
            EXPECT_EQ(tones[c * 6 + i].hz, cycle[i].hz);
            EXPECT_EQ(tones[c * 6 + i].at, c * 60 + cycle[i].at);
        }
    EXPECT_EQ(alarms_sounded(machine), 1);
}

TEST(Alerts, BeepIsTwoTonesOfFiftyMilliseconds) {
    SimMachine machine;
    sim_run(machine, [] { beep(); return 0; });
    std::vector<Tone> tones = relative(machine);
    ASSERT_EQ(tones.size(), 3u);
    EXPECT_EQ(tones[0].hz, 2500);
    EXPECT_EQ(tones[1].hz, 1500);
    EXPECT_EQ(tones[1].at, 50);
    // The silence is part of the beep: without a last record of 0 Hz the second tone would go on
    // sounding.
    EXPECT_EQ(tones[2].hz, 0);
    EXPECT_EQ(tones[2].at, 100);
}

TEST(PollKey, KeyCodes) {
    // An ordinary key is one byte, an extended one a 0 and a scan code, returned negated: F1 is
    // -59. Ctrl-Z returns -1 but leaves 26 in last_key, so the two values must be checked
    // separately.
    struct Case { const char* name; std::vector<int> bytes; int16_t code; int16_t last; };
    const Case cases[] = {
        {"nothing waiting: the last key stays", {}, 0, 'q'},
        {"letter", {'a'}, 'a', 'a'},
        {"ESC", {27}, 27, 27},
        {"Ctrl-C is an ordinary key", {3}, 3, 3},
        {"Ctrl-Z", {26}, -1, 26},
        {"F1", {0, 59}, -59, -59},
        {"Alt-F2", {0, 105}, -105, -105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine machine;
        // The second argument 0 makes the key available at once. Without it a key is typed only
        // when the program waits, and poll_key, which does not wait, would miss it.
        if (c.bytes.size() == 1) machine.key(static_cast<uint8_t>(c.bytes[0]), 0);
        if (c.bytes.size() == 2) machine.extended_key(static_cast<uint8_t>(c.bytes[1]), 0);
        last_key = 'q';
        static int16_t code;
        sim_run(machine, [] { code = poll_key(); return 0; });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(last_key, c.last);
        // Both bytes of an extended key must be taken in one call. A scan code left behind would
        // be read next time as an ordinary key: 59 as a semicolon.
        EXPECT_TRUE(machine.keys.empty());
    }
}

struct AbortCase {
    const char* name;
    std::vector<int16_t> keys;       // typed ahead; 0 then a scan code for an extended key
    std::vector<int16_t> results;    // of successive check_abort_key calls
    int keys_left;
    bool aborted;
};

TEST(CheckAbortKey, Cases) {
    // One call takes one key, so the x uses up the first call and ESC acts on the second. In the
    // last case the second ESC answers the prompt of the first, the next call finds nothing typed,
    // and the k queued below is the one key left over.
    const AbortCase cases[] = {
        {"no key", {}, {0}, 0, false},
        {"F1 is ignored", {0, 59}, {0, 0}, 0, false},
        {"Ctrl-Z is ignored", {26}, {0}, 0, false},
        {"a letter, then ESC", {'x', 27}, {0, -2}, 0, true},
        {"ESC twice: the second continues", {27, 27}, {-2, 0}, 1, true},
    };
    for (const AbortCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine machine;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            if (c.keys[i] == 0) {
                // The increment inside the call steps over the scan code, so the loop does not
                // queue it again as a key.
                machine.extended_key(static_cast<uint8_t>(c.keys[++i]), 0);
            } else {
                machine.key(static_cast<uint8_t>(c.keys[i]), 0);
            }
        }
        transmission = TransmissionState{};
        static std::vector<int16_t> results;
        static size_t calls;
        // The vector is static and keeps the results of the case before, so it must be emptied on
        // each turn.
        results.clear();
        calls = c.results.size();
        if (c.aborted) machine.key('k');   // the key that continues, typed when asked
        sim_run(machine, [] {
            fresh_console();
            for (size_t i = 0; i < calls; ++i) results.push_back(check_abort_key());
            return 0;
        });
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(machine.keys.size(), c.keys_left);
        EXPECT_EQ(transmission.abort_flag, c.aborted ? 1 : 0);
        EXPECT_EQ(alarms_sounded(machine), c.aborted ? 1 : 0);
        if (c.aborted) {
            EXPECT_EQ(machine.text_at(6, 10, 41), StatusMessage[MSG_USER_DISCONNECT]);
            EXPECT_EQ(machine.text_at(6, 11, 41), StatusMessage[MSG_PRESS_ANY_KEY]);
            // An abort by the operator sets abort_flag only. The error flag stays at 0, which
            // keeps a requested stop apart from a failed transfer.
            EXPECT_EQ(transmission.error_flag, 0);
        }
    }
}

TEST(CheckAbortKey, TheContinuingKeyIsTypedWhenAsked) {
    SimMachine machine;
    machine.key(27, 0);
    // Being typed late, this key cannot be seen by the poll that finds ESC. An empty queue
    // afterwards therefore proves that the call itself waited for the key and took it.
    machine.key('q');   // typed only once the program waits
    transmission = TransmissionState{};
    static int16_t result;
    sim_run(machine, [] { fresh_console(); result = check_abort_key(); return 0; });
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(machine.keys.empty());
}
}  // namespace
