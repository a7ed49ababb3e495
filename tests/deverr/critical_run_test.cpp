// tests/deverr/critical_run_test.cpp — device errors met by the program's file calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "claims/claims.h"
#include "config/config.h"
#include "deverr/deverr.h"
#include "driver/driver.h"
#include "screen/screen.h"
#include "support/frame_host.h"
#include "support/modem_fixture.h"
#include "support/sim_fixture.h"

namespace {
constexpr uint8_t POPUP_FRAME = 0x07;
// The first number is the DOS error code and the last is the drive counted from 0, so {2, true, 0}
// comes out as "DEVICE NOT READY on drive A", the text shows_popup looks for.
const DeviceError NOT_READY_A{2, true, 0};

// Here times is how many attempts in a row fail. With 1, a retry gets through; with 2, the first
// retry fails as well and the popup has to come back.
FileFault config_fault(FileCall call, int times) {
    FileFault fault;
    fault.call = call;
    fault.name = "ZANTCOMM.CFG";
    fault.times = times;
    fault.error = NOT_READY_A;
    return fault;
}

// A cell is a 16-bit word with the character in the low byte and the attribute in the high one, so
// a difference in colour alone also makes the screens unequal.
bool same_screen(const VideoMemory& a, const VideoMemory& b) {
    return std::memcmp(a.cells(), b.cells(), sizeof(uint16_t) * SCREEN_CELLS) == 0;
}

// The screen is copied into a spare machine because text_at reads from a SimMachine. The error
// line is fixed to NOT_READY_A, so the answer is false for a popup about any other error.
bool shows_popup(const VideoMemory& screen) {
    SimMachine view;
    view.video = screen;
    return view.text_at(28, 14, 26) == "[A]bort  [R]etry  [I]gnore" &&
           view.text_at(23, 12, 34) == "Error: DEVICE NOT READY on drive A";
}

// A run whose claims file is missing: it ends at message 3 once the configuration has been read.
SimMachine& claims_missing(SimMachine& machine) {
    // The pattern gives the screen contents that a faulty restore would visibly disturb. The same
    // machine is returned so that a fault can be injected in the same expression.
    machine.fill_screen_pattern();
    machine.files.add("ZANTCOMM.CFG", config_record());
    return machine;
}

// A whole transfer of three claims; with a fault, the configuration's first read fails once.
struct TransferRun {
    // The host is declared before the rig because the rig is handed its address. Members are
    // destroyed in reverse order, so the host also outlives the rig.
    AckingHost host;
    ModemRig rig{ModemScenario{}, &host};
    explicit TransferRun(bool fault) {
        rig.machine.fill_screen_pattern();
        rig.machine.files.add("ZANTCOMM.CFG", config_record());
        rig.machine.files.add("CLAIMS.TXT", "one\r\ntwo\r\nthree\r\n");
        if (fault) {
            rig.machine.files.inject(config_fault(FileCall::read, 1));
            // Keys are taken in the order they are queued: the r must come before the x, since the
            // popup waits first and the closing prompt second.
            rig.machine.key('r');
        }
        rig.machine.key('x');
    }
};

TEST(CriticalErrorRun, RetryAfterAFailedConfigurationReadGoesOnAsIfNothingHappened) {
    TransferRun reference(false);
    ASSERT_EQ(sim_run(reference.rig.machine, run_transmission), 1);
    TransferRun run(true);
    SimMachine& machine = run.rig.machine;
    EXPECT_EQ(sim_run(machine, run_transmission), 1);

    // The retried run waits twice, at the popup and at the closing prompt. The reference run waits
    // once, so its prompt is screen 0 where this run's is screen 1.
    ASSERT_EQ(machine.screens_at_key_wait.size(), 2u);
    EXPECT_TRUE(shows_popup(machine.screens_at_key_wait[0]));
    const VideoMemory& prompt = machine.screens_at_key_wait[1];
    EXPECT_EQ(status_line(prompt, 1), StatusMessage[MSG_FILE_TRANSFERRED]);
    EXPECT_EQ(run.host.frames, reference.host.frames);
    EXPECT_EQ(run.host.frames.size(), 3u);
    EXPECT_TRUE(same_screen(prompt, reference.rig.machine.screens_at_key_wait[0])) << "the popup left no trace";
    EXPECT_TRUE(same_screen(machine.video, reference.rig.machine.video)) << "the caller's screen is back";
}

TEST(CriticalErrorRun, ARetryThatFailsAgainBringsThePopupBackInFull) {
    SimMachine machine;
    // Both the first read and the retry fail, and the third attempt succeeds. The run then goes on
    // to the missing claims file, which accounts for the third wait.
    claims_missing(machine).files.inject(config_fault(FileCall::read, 2));
    // Each frame of an opening has one top-left corner; the closing restore comes after cursor_on.
    int frames = 0;
    machine.on_video_store = [&](uint16_t, uint16_t cell) {
        bool hidden = (machine.video.cursor_shape() & 0x2000) != 0;
        // The cell must match in both halves, 0x07C9: attribute 0x07 and the double-line corner
        // 0xC9. A corner drawn in another attribute is not counted.
        if (hidden && cell == (POPUP_FRAME << 8 | 0xC9)) ++frames;
    };
    machine.key('r');
    machine.key('R');
    machine.key('x');
    EXPECT_EQ(sim_run(machine, run_transmission), 1);
    ASSERT_EQ(machine.screens_at_key_wait.size(), 3u);
    EXPECT_TRUE(shows_popup(machine.screens_at_key_wait[0]));
    EXPECT_TRUE(shows_popup(machine.screens_at_key_wait[1]));
    EXPECT_EQ(frames, 8) << "two openings of four frames";
    EXPECT_EQ(status_line(machine.screens_at_key_wait[2], 1), StatusMessage[MSG_CLAIMS_NOT_FOUND]);
}

TEST(CriticalErrorRun, IgnoreOnAnOpenIsAnOrdinaryFailure) {
    SimMachine machine;
    claims_missing(machine).files.inject(config_fault(FileCall::open, 1));
    machine.key('i');
    machine.key('x');
    EXPECT_EQ(sim_run(machine, run_transmission), 1);
    ASSERT_EQ(machine.screens_at_key_wait.size(), 2u);
    // An ignored open takes the same path as a missing file, so the operator sees the ordinary
    // message and the run ends with status 1, not the 2 of an abort.
    EXPECT_EQ(status_line(machine.screens_at_key_wait[1], 1), StatusMessage[MSG_CONFIG_NOT_FOUND]);
    EXPECT_EQ(machine.dos.open_count(), 0);
}

TEST(CriticalErrorRun, AbortWhileNotConnectedEndsAtOnceWithStatus2) {
    SimMachine machine;
    claims_missing(machine).files.inject(config_fault(FileCall::read, 1));
    // No second key is queued on purpose. A further wait would find no key and fail the run, so a
    // closing prompt could not go unnoticed.
    machine.key('a');
    EXPECT_EQ(sim_run(machine, run_transmission), 2);
    EXPECT_EQ(machine.screens_at_key_wait.size(), 1u) << "no closing wait";
    EXPECT_EQ(machine.uart_accesses(), 0u) << "no hang-up";
    EXPECT_TRUE(machine.tones.empty());
    EXPECT_EQ(machine.text_at(16, 7, 1), "\xC9") << "the main window stays on the screen";
    EXPECT_FALSE(shows_popup(machine.video)) << "the popup is put back";
    // Window position 7,8 is screen column 16 + 7 - 1 = 22 and row 7 + 8 - 1 = 14. That cell lies
    // under the popup, so finding the main window's own character there shows that the restore
    // took place.
    EXPECT_EQ(window_text(machine.video, 7, 8, 1), "\xAF");
    EXPECT_NE(machine.video.cursor_shape() & 0x2000, 0) << "the cursor stays hidden";
}

// Lines of 100 bytes and a last one of 102: the first chunk ends exactly with its CR LF.
std::string two_chunks() {
    // Four lines of 102 bytes with their CR LF make 408, and the fifth adds 104, which gives
    // exactly 512. The 14 bytes after it make 526, so losing the second chunk leaves a shorter
    // file that still ends on a whole line.
    std::string bytes;
    for (char c : {'a', 'b', 'c', 'd'}) bytes += std::string(100, c) + "\r\n";
    bytes += std::string(102, 'e') + "\r\n";
    return bytes + "second chunk\r\n";
}

// Sets up the console and the main window before opening the file, because an error met there is
// reported on the window's status lines. Returns the number of claims read, or 0 if the opening
// fails.
int read_all_claims() {
    fresh_console();
    console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
    console_text_colour(TEXT_COLOUR);
    console_background(BACKGROUND_COLOUR);
    draw_main_screen();
    // The state is global and outlives a test, so flags left by an earlier run would stop the loop
    // before it starts.
    transmission = TransmissionState{};
    std::strcpy(comm_config.claims_path, "CLAIMS.TXT");
    open_claims();
    // A successful open already has the first claim at hand, so the count starts at 1 and
    // next_record adds the rest.
    int records = transmission.error_flag ? 0 : 1;
    while (!transmission.error_flag && !transmission.end_of_data_flag && next_record() == 0) ++records;
    return records;
}

// The check reads the file's three chunks (512 and 14 bytes, then nothing), then the transfer
// reads them again: its second read is the fifth.
constexpr int CHECK_SECOND_READ = 2, TRANSFER_SECOND_READ = 5;

// nth counts the reads of this file over the whole run, the check's and the transfer's together,
// so one number picks the phase in which the fault strikes.
FileFault claims_read(int nth, DeviceError error) {
    FileFault fault;
    fault.call = FileCall::read;
    fault.name = "CLAIMS.TXT";
    fault.nth = nth;
    fault.error = error;
    return fault;
}

// Lines of 60 bytes: twelve of them are 744 bytes, and byte 512 falls inside the ninth.
std::string sixty_byte_lines(int lines) {
    std::string bytes;
    for (int i = 0; i < lines; ++i) bytes += std::string(60, static_cast<char>('a' + i % 26)) + "\r\n";
    return bytes;
}

// An ignored read in the check ends what is checked there, as the file's end would. Wherever
// the cut falls, the check sees it read less than the file's size and refuses the file with
// message 6 before the line work: not as a line left unended or an empty file, which would
// blame a well-formed file, and not by sending the part it saw.
TEST(CriticalErrorRun, IgnoreOnAClaimsReadInTheCheckRefusesTheFileWhereverTheCutFalls) {
    struct Case { const char* name; std::string file; int failing_read; };
    const Case cases[] = {
        {"before the first byte", sixty_byte_lines(3), 1},
        {"inside a line, with chunks after it", sixty_byte_lines(30), 2},
        {"at a line end", two_chunks(), CHECK_SECOND_READ},
        {"inside a line of the last chunk", sixty_byte_lines(12), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine machine;
        machine.files.add("CLAIMS.TXT", c.file);
        machine.files.inject(claims_read(c.failing_read, DeviceError{11, true, 2}));
        machine.key('i');
        int records = sim_run(machine, [] {
            install_critical_error_handler(device_error_handler);
            return read_all_claims();
        });
        EXPECT_EQ(records, 0) << "no claim of a file checked in part";
        EXPECT_EQ(transmission.error_flag, 1);
        ASSERT_EQ(machine.screens_at_key_wait.size(), 1u);
        SimMachine view;
        view.video = machine.screens_at_key_wait[0];
        EXPECT_EQ(view.text_at(26, 12, 28), "Error: READ FAULT on drive C");
        EXPECT_EQ(status_line(machine.video, 1), StatusMessage[MSG_TRANSMISSION_ERROR]);
        EXPECT_EQ(machine.uart_accesses(), 0u);
    }
}
}  // namespace

namespace {
const std::string CHOICES_TEXT = "[A]bort  [R]etry  [I]gnore";

// The claims as the host receives them: without CR LF and padded with blanks to 110 characters,
// 100 + 10 for the first four and 102 + 8 for the last.
std::vector<std::string> first_chunk_lines() {
    std::vector<std::string> lines;
    for (char c : {'a', 'b', 'c', 'd'}) lines.push_back(std::string(100, c) + std::string(10, ' '));
    lines.push_back(std::string(102, 'e') + std::string(8, ' '));
    return lines;
}

// Counts stores on the status lines' rows made while the popup still stands.
struct PopupWatch {
    // Stays true once the popup has been seen. Without it a count of 0 would also pass in a run
    // where no popup appeared.
    bool popup_seen = false;
    int status_stores_under_popup = 0;
};

// The hook keeps references to both arguments, so the watch must live as long as the machine can
// still store to the screen.
void watch_popup(SimMachine& machine, PopupWatch& w) {
    machine.on_video_store = [&machine, &w](uint16_t offset, uint16_t) {
        // The offset is in bytes, two to a cell and 80 cells to a row: 2400 / 2 / 80 + 1 = 16, the
        // first status row. Rows 16 and 17 are the main window's rows 10 and 11.
        int row = offset / 2 / 80 + 1;
        bool popup = machine.text_at(28, 14, 26) == CHOICES_TEXT;
        w.popup_seen = w.popup_seen || popup;
        if (w.popup_seen && popup && (row == 16 || row == 17)) ++w.status_stores_under_popup;
    };
}

TEST(CriticalErrorRun, AbortDuringTheTransferHangsUpAfterThePopupIsGone) {
    // keys is the number of waits expected. The popup is one, and a carrier that stays up adds a
    // second for the manual disconnect message.
    struct Case { const char* name; ModemScenario modem; int keys; uint8_t line1; };
    ModemScenario stubborn;
    stubborn.ignores_dtr = true;
    stubborn.carrier_never_drops = true;
    const Case cases[] = {
        {"the carrier drops", ModemScenario{}, 1, MSG_DISCONNECTING},
        {"the carrier stays: manual disconnect", stubborn, 2, MSG_MANUAL_DISCONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AckingHost host;
        ModemRig rig(c.modem, &host);
        SimMachine& machine = rig.machine;
        machine.fill_screen_pattern();
        machine.files.add("ZANTCOMM.CFG", config_record());
        machine.files.add("CLAIMS.TXT", two_chunks());
        machine.files.inject(claims_read(TRANSFER_SECOND_READ, NOT_READY_A));
        machine.key('a');
        // Queued in both cases but needed only by the stubborn modem. When the carrier drops, the
        // run ends without asking for it.
        machine.key('x');
        PopupWatch w;
        watch_popup(machine, w);

        EXPECT_EQ(sim_run(machine, run_transmission), 2);

        std::vector<std::string> sent = first_chunk_lines();
        // The fifth claim was read in full with the first chunk, yet it is not sent before the
        // next read has succeeded, so four claims reach the host.
        sent.resize(4);
        EXPECT_EQ(host.data(), sent) << "the fifth line waited on the failed read";
        EXPECT_TRUE(w.popup_seen);
        EXPECT_EQ(w.status_stores_under_popup, 0) << "the hang-up writes only once the popup is put back";
        EXPECT_EQ(static_cast<int>(machine.screens_at_key_wait.size()), c.keys);
        EXPECT_EQ(status_line(machine.video, 1), StatusMessage[c.line1]);
        // The search starts at byte 4 * 112 = 448 of the output, so an 0x04 earlier in the stream
        // does not count as the hang-up's EOT.
        EXPECT_NE(bytes_out(rig.modem).find('\x04', 4 * 112), std::string::npos) << "the EOT of the hang-up";
        // Asks for the end of the call only where the carrier can drop. With the stubborn modem
        // the condition is false whatever the call's state.
        EXPECT_FALSE(rig.modem.in_call() && !c.modem.carrier_never_drops);
        EXPECT_EQ(machine.text_at(16, 7, 1), "\xC9") << "the main window stays";
        EXPECT_NE(machine.video.cursor_shape() & 0x2000, 0) << "no closing";
    }
}

// DOS's Ignore hands back no bytes, so the file seems to end at the first chunk: that is not the
// file that was checked, and "File Transferred." must not follow.
TEST(CriticalErrorRun, IgnoreOnAClaimsReadDuringTheTransferStopsItUnfinished) {
    AckingHost host;
    ModemRig rig(ModemScenario{}, &host);
    SimMachine& machine = rig.machine;
    machine.files.add("ZANTCOMM.CFG", config_record());
    machine.files.add("CLAIMS.TXT", two_chunks());
    machine.files.inject(claims_read(TRANSFER_SECOND_READ, NOT_READY_A));
    machine.key('i');
    machine.key('x');
    // Status 1 and a second wait show that Ignore leads through the normal closing, unlike Abort,
    // which ends with 2. The hang-up still has to happen on this path.
    EXPECT_EQ(sim_run(machine, run_transmission), 1);
    std::vector<std::string> sent = first_chunk_lines();
    sent.resize(4);
    EXPECT_EQ(host.data(), sent) << "the fifth line's end waited on the failed read";
    ASSERT_EQ(machine.screens_at_key_wait.size(), 2u);
    EXPECT_TRUE(shows_popup(machine.screens_at_key_wait[0]));
    EXPECT_EQ(status_line(machine.screens_at_key_wait[1], 1), StatusMessage[MSG_TRANSMISSION_ERROR]);
    EXPECT_EQ(status_line(machine.screens_at_key_wait[1], 2), StatusMessage[MSG_PRESS_ANY_KEY]);
    EXPECT_FALSE(rig.modem.in_call());
    // The flag is checked as well as the message, so that a file cut short is not recorded as
    // transferred behind a correct screen.
    EXPECT_EQ(transmission.transferred_flag, 0);
}
}  // namespace
