// tests/launcher/checked_count_test.cpp — the progress's total taken from the program's own
// whole-file check, its reads watched on their way through the machine's file system: whole
// runs on the simulated PC, with the fault-injecting files.
#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"
#include "launcher/checked_count.h"
#include "support/transfer_fixture.h"

namespace {
const std::string POPUP_CHOICES = "[A]bort  [R]etry  [I]gnore";

FileFault claims_read_fails(int nth) {
    FileFault fault;
    fault.name = "CLAIMS.TXT";
    fault.nth = nth;
    fault.error = DeviceError{11, true, 2};   // read fault on drive C
    return fault;
}

struct Counted {
    int status = -1;
    long at_first_read = -2;      // when the check's first read is made
    long at_transfer = -2;        // when "Transfer in progress" first shows
    long at_end = -2;
    bool popup_first = false;     // the first key wait was the device-error popup's
    uint8_t last_message = MSG_BLANK;
};

// Lines of 62 bytes and their CR LF: eight fill the first chunk exactly.
std::string first_chunk_on_a_line_end() {
    std::string bytes;
    for (int n = 0; n < 12; ++n) bytes += std::string(62, static_cast<char>('a' + n)) + "\r\n";
    return bytes;
}

Counted count_run(const std::string& claims, int failing_read, uint8_t answer) {
    TransferRun run(claims);
    SimMachine& machine = run.rig.machine;
    CheckedCount count(machine.files);
    machine.dos.attach(&count, [](void* m, int status) { static_cast<SimMachine*>(m)->terminate(status); }, &machine);
    if (failing_read > 0) {
        machine.files.inject(claims_read_fails(failing_read));
        machine.key(answer);
    }
    machine.key('x');
    Counted c;
    machine.files.before_call = [&c, &count](const FileCallRecord& call) {
        if (call.call == FileCall::read && call.name == "CLAIMS.TXT" && c.at_first_read == -2) c.at_first_read = count.claims();
    };
    run.on_screen = [&c, &count](TransferRun& r) {
        if (c.at_transfer == -2 && status_line(r.rig.machine.video, 1) == StatusMessage[MSG_TRANSFER_IN_PROGRESS])
            c.at_transfer = count.claims();
    };
    c.status = run.run();
    c.at_end = count.claims();
    c.popup_first = !machine.screens_at_key_wait.empty() && [&] {
        SimMachine view;
        view.video = machine.screens_at_key_wait[0];
        return view.text_at(28, 14, 26) == POPUP_CHOICES;
    }();
    for (int n = 0; n < STATUS_MESSAGES && !machine.screens_at_key_wait.empty(); ++n)
        if (status_line(machine.screens_at_key_wait.back(), 1) == StatusMessage[n]) c.last_message = static_cast<uint8_t>(n);
    return c;
}

// The launcher reads the file only through the program: a device error on its very first read
// is the program's to meet, and the popup comes. The total is known once the check has passed,
// from that pass alone, and never for a file the program refuses.
TEST(CheckedCount, TheTotalIsTheChecksOwnOnceItHasPassed) {
    struct Case {
        const char* name;
        std::string claims;
        int failing_read;            // of the check's; 0 none
        uint8_t answer;
        bool popup_first;
        long total;                  // at the transfer and at the end; -1 none
        uint8_t last_message;
    };
    const Case cases[] = {
        {"twelve claims in two chunks", claims_file(12), 0, 0, false, 12, MSG_FILE_TRANSFERRED},
        {"the first read fails once, Retry", claims_file(12), 1, 'r', true, 12, MSG_FILE_TRANSFERRED},
        {"the first read fails once, Ignore: cut short", claims_file(12), 1, 'i', true, -1, MSG_TRANSMISSION_ERROR},
        {"the second read fails once, Ignore: cut short at a line end", first_chunk_on_a_line_end(), 2, 'i', true, -1,
         MSG_TRANSMISSION_ERROR},
        {"the end mark before the file's end", "one\r\ntwo\r\n\x1Aleft unread\r\n", 0, 0, false, 2,
         MSG_FILE_TRANSFERRED},
        {"a line not ended: refused", claims_file(3) + "four", 0, 0, false, -1, MSG_CLAIMS_LINE_END},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counted seen = count_run(c.claims, c.failing_read, c.answer);
        EXPECT_EQ(seen.status, 1);
        EXPECT_EQ(seen.popup_first, c.popup_first);
        EXPECT_EQ(seen.last_message, c.last_message);
        EXPECT_EQ(seen.at_first_read, -1) << "nothing known before the check reads";
        if (c.total >= 0) {
            EXPECT_EQ(seen.at_transfer, c.total);
        }
        EXPECT_EQ(seen.at_end, c.total) << "the transfer's own pass is not counted again";
    }
}
}  // namespace
