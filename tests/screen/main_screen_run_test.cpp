// tests/screen/main_screen_run_test.cpp — the main window through whole runs: the caller's
// screen comes back, nothing outside the window is touched, the cursor is hidden meanwhile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/frame_host.h"
#include "support/modem_fixture.h"
#include "support/sim_fixture.h"

namespace {
// This bit of the cursor shape hides the cursor; the remaining bits hold the start and end scan
// lines.
constexpr uint16_t HIDDEN = 0x2000;

struct Watch {
    int outside = 0;                 // stores outside (16,7)-(66,19)
    int hidden_after_closing = 0;    // stores with the cursor hidden again once it was back
    int after_cursor_on = 0;         // stores once the cursor is back: the closing's restore
};

// Counts are made as each store happens, since the finished screen shows neither the order of
// stores nor the cursor's state during them. The hook keeps references to both arguments, so w
// must live as long as the machine goes on storing.
void watch(SimMachine& machine, Watch& w) {
    machine.on_video_store = [&machine, &w](uint16_t offset, uint16_t) {
        // Byte offset to 1-based screen position: 990 is cell 495, which is column 16, row 7, the
        // window's top-left corner.
        int column = offset / 2 % 80 + 1, row = offset / 2 / 80 + 1;
        if (column < 16 || column > 66 || row < 7 || row > 19) ++w.outside;
        // Any store with the cursor visible counts, even one made before the window opens, so the
        // exact total checked later also shows that the cursor was hidden before the first store.
        if ((machine.video.cursor_shape() & HIDDEN) != 0) {
            if (w.after_cursor_on > 0) ++w.hidden_after_closing;
        } else {
            ++w.after_cursor_on;
        }
    };
}

bool same_cells(const VideoMemory& a, const VideoMemory& b) {
    return std::memcmp(a.cells(), b.cells(), sizeof(uint16_t) * SCREEN_CELLS) == 0;
}

TEST(MainScreenRun, AWholeTransferLeavesTheCallersScreenAsItWas) {
    // One caller has a visible cursor and one a hidden cursor (0x2607 carries the hidden bit); the
    // run must end the same way for both.
    for (uint16_t caller_cursor : {uint16_t{0x0607}, uint16_t{0x2607}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "caller's cursor 0x" << caller_cursor);
        AckingHost host;
        SimOptions options;
        options.cursor_shape = caller_cursor;
        ModemRig rig(ModemScenario{}, &host, options);
        SimMachine& machine = rig.machine;
        machine.fill_screen_pattern();
        const VideoMemory before = machine.video;
        machine.files.add("ZANTCOMM.CFG", config_record());
        // Three lines ending in CR LF, then 0x1A, the DOS end-of-file mark. The host must receive
        // exactly three pieces of data, so the mark adds none.
        machine.files.add("CLAIMS.TXT", "first claim\r\nsecond claim\r\nthird claim\r\n\x1A");
        // Queued before the run starts, so that the wait for a key finds one.
        machine.key('x');
        Watch w;
        // Attached after the screen has been filled and copied, so that the counts cover the run
        // alone.
        watch(machine, w);

        EXPECT_EQ(sim_run(machine, run_transmission), 1);

        EXPECT_EQ(host.data().size(), 3u) << "the run went all the way";
        ASSERT_FALSE(machine.screens_at_key_wait.empty());
        EXPECT_EQ(status_line(machine.screens_at_key_wait.back(), 1), StatusMessage[MSG_FILE_TRANSFERRED]);
        EXPECT_EQ(w.outside, 0) << "no store outside the main window, ever";
        // The restore writes each cell of the 51 x 13 window once, 663 in all. A larger total
        // would mean other stores made with the cursor showing.
        EXPECT_EQ(w.after_cursor_on, 663) << "the cursor comes back only for the closing restore";
        EXPECT_EQ(w.hidden_after_closing, 0);
        EXPECT_TRUE(same_cells(machine.video, before)) << "every cell, character and attribute";
        // A caller that came with 0x2607 gets 0x0607 back: the scan lines are kept but the hidden
        // state is not.
        EXPECT_EQ(machine.video.cursor_shape(), caller_cursor & ~HIDDEN) << "visible, with its scan lines";
    }
}

TEST(MainScreenRun, TheMarkerStandsBesideWaitFromTheStart) {
    SimMachine machine;   // no configuration: the first wait for a key comes before any frame
    machine.key('x');
    EXPECT_EQ(sim_run(machine, run_transmission), 1);
    // The screen is captured at each wait for a key. Exactly one capture means the single key
    // queued above was enough to end the run.
    ASSERT_EQ(machine.screens_at_key_wait.size(), 1u);
    const VideoMemory& prompt = machine.screens_at_key_wait[0];
    // A blank and then the marker, so the marker is beside Wait and not beside Send on the row
    // above.
    EXPECT_EQ(marker_column(prompt), " \xAF");
    EXPECT_EQ(window_text(prompt, 10, 8, 4), "Wait");
    EXPECT_NE(prompt.cursor_shape() & HIDDEN, 0) << "hidden while the window stands";
}
}  // namespace
