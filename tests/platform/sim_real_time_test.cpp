// tests/platform/sim_real_time_test.cpp — the named scenarios behind `--com1 sim[:SCENARIO]`,
// each run whole in virtual time on the demo's own files, as the demo and the user meet them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/sim/sim_real_time.h"
#include "support/scratch_dir.h"
#include "support/sim_fixture.h"

namespace {
// Runs the demo transfer through the simulated machine, one run per scenario, and checks what the
// user is left with. run_demo() joins a new machine, the demo's directory and a simulated carrier
// line, then gathers the prompts, the acknowledged records and the beeps into a DemoRun. The tests
// compare the records with the claims file read straight from disk.
const std::string DEMO_DIR = source_dir() + "/examples/demo";

// Gives the records as the host should see them: without the CR, then cut or padded with spaces to
// 110 characters, so a line of 80 gets 30 spaces. The file is opened as binary, so the CR of a DOS
// line end has to be taken off here.
std::vector<std::string> demo_claims() {
    std::ifstream in(DEMO_DIR + "/CLAIMS.TXT", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line.resize(110, ' ');
        lines.push_back(line);
    }
    return lines;
}

struct DemoRun {
    int status;
    // One screen per wait for a key, in order, so the size is the number of prompts the user met.
    std::vector<VideoMemory> prompts;
    std::vector<std::string> acknowledged;
    int beeps;
};

DemoRun run_demo(const char* scenario) {
    SimMachine machine;
    machine.files.set_directory(DEMO_DIR);
    // Two keys are queued before the run because no-hang-up stops at two prompts; a run with one
    // prompt leaves the second key unused.
    machine.key('x');
    machine.key('x');
    const SimScenario* chosen = sim_scenario(scenario);
    EXPECT_NE(chosen, nullptr);
    SimCarrierLine line(*chosen, machine.day, false, true);
    // The machine is given a pointer, so the line must live until the run ends; the results are
    // copied out before both go.
    machine.attach_line(0, &line);
    DemoRun r;
    r.status = sim_run(machine, run_transmission);
    r.prompts = machine.screens_at_key_wait;
    r.acknowledged = line.host().acknowledged_data();
    r.beeps = beeps_sounded(machine);
    EXPECT_TRUE(line.modem().wire().empty()) << "a long run of the real-time line keeps no wire log";
    return r;
}

TEST(SimScenarios, Names) {
    EXPECT_STREQ(sim_scenario("")->name, SIM_DEFAULT_SCENARIO);
    EXPECT_STREQ(SIM_DEFAULT_SCENARIO, "noisy") << "the demo shows a NAK and an invalid answer";
    EXPECT_EQ(sim_scenario("loud"), nullptr);
    EXPECT_EQ(sim_scenario_list(), "clean, noisy, no-carrier, no-hang-up");
}

TEST(SimScenarios, TransfersEndAsTheirNamesSay) {
    const std::vector<std::string> claims = demo_claims();
    // An unreadable file gives an empty list, and this stops the test before such a list is used
    // as the expected result.
    ASSERT_EQ(claims.size(), 12u);

    DemoRun clean = run_demo("clean");
    EXPECT_EQ(clean.status, 1);
    ASSERT_EQ(clean.prompts.size(), 1u);
    EXPECT_EQ(status_line(clean.prompts[0], 1), StatusMessage[MSG_FILE_TRANSFERRED]);
    EXPECT_EQ(ack_field(clean.prompts[0]), "00012");
    EXPECT_EQ(nak_field(clean.prompts[0]), "000");
    EXPECT_EQ(clean.acknowledged, claims);
    EXPECT_EQ(clean.beeps, 0);

    DemoRun noisy = run_demo("");
    EXPECT_EQ(noisy.status, 1);
    ASSERT_EQ(noisy.prompts.size(), 1u);
    EXPECT_EQ(status_line(noisy.prompts[0], 1), StatusMessage[MSG_FILE_TRANSFERRED]);
    EXPECT_EQ(ack_field(noisy.prompts[0]), "00012");
    EXPECT_EQ(nak_field(noisy.prompts[0]), "002") << "the last record that drew NAKs drew two";
    EXPECT_EQ(noisy.acknowledged, claims) << "every claim once, in order, through the NAKs";
    EXPECT_EQ(noisy.beeps, 1) << "one invalid answer";
}

TEST(SimScenarios, FaultsEndAsTheirNamesSay) {
    DemoRun silent = run_demo("no-carrier");
    EXPECT_EQ(silent.status, 1);
    ASSERT_GE(silent.prompts.size(), 1u);
    EXPECT_EQ(status_line(silent.prompts[0], 1), StatusMessage[MSG_NO_RESPONSE]);
    EXPECT_TRUE(silent.acknowledged.empty());

    DemoRun stuck = run_demo("no-hang-up");
    EXPECT_EQ(stuck.status, 1);
    // The first prompt asks for a disconnection by hand; the second still reports the transfer,
    // since a line that will not hang up takes nothing from the twelve acknowledged records.
    ASSERT_EQ(stuck.prompts.size(), 2u);
    EXPECT_EQ(status_line(stuck.prompts[0], 1), StatusMessage[MSG_MANUAL_DISCONNECT]);
    EXPECT_EQ(status_line(stuck.prompts[1], 1), StatusMessage[MSG_FILE_TRANSFERRED]);
    EXPECT_EQ(stuck.acknowledged.size(), 12u);
}
}  // namespace
