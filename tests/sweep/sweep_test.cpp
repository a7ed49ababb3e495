// tests/sweep/sweep_test.cpp — a seeded sweep of random whole runs, and a device error at every
// file call of a run, each run checked against the invariants of sweep_run.h.
//
// ZANTCOMM_SWEEP_SEED and ZANTCOMM_SWEEP_RUNS explore further; a failure names its seed, and
// ZANTCOMM_SWEEP_SEED=<seed> ZANTCOMM_SWEEP_RUNS=1 runs that one case alone (with
// ZANTCOMM_SWEEP_VERBOSE=1, a failing run also lists its wire).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/claims_reading.h"
#include "sweep/sweep_plan.h"
#include "sweep/sweep_run.h"

namespace {
constexpr uint32_t BASE_SEED = 20261222;
constexpr int DEFAULT_RUNS = 400;

uint32_t env_number(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

TEST(Sweep, RandomWholeRunsKeepEveryInvariant) {
    uint32_t base = env_number("ZANTCOMM_SWEEP_SEED", BASE_SEED);
    uint32_t runs = env_number("ZANTCOMM_SWEEP_RUNS", DEFAULT_RUNS);
    Tally tally;
    for (uint32_t i = 0; i < runs; ++i) {
        RunPlan plan = draw_plan(base + i);
        for (const std::string& problem : sweep_run(plan, tally))
            ADD_FAILURE() << "seed " << plan.seed << " [" << plan.summary << "]: " << problem;
    }
    std::cout << "sweep of " << tally.runs << " runs from seed " << base << ": " << tally.early << " ended early, "
              << tally.no_carrier << " without carrier, " << tally.transferred << " transferred, " << tally.failed
              << " failed, " << tally.escaped << " ended by ESC, " << tally.aborted << " aborted in the popup; "
              << tally.sendings << " frames sent, " << tally.popups << " device-error popups (" << tally.popups_connected
              << " once the line was up), "
              << tally.virtual_time / NANOS_PER_SECOND << " s of virtual time\n";
}
}  // namespace

namespace {
// Three chunks whose first two end exactly with a CR LF, so that a check cut at either still
// reads as a good, shorter file: four lines of 100, one of 102, five of 100, an empty one, then
// three more.
std::string three_chunks() {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += std::string(100, static_cast<char>('a' + i)) + "\r\n";
    bytes += std::string(102, 'e') + "\r\n";
    for (int i = 0; i < 5; ++i) bytes += std::string(100, static_cast<char>('f' + i)) + "\r\n";
    bytes += "\r\n";
    for (int i = 0; i < 3; ++i) bytes += "third chunk " + std::to_string(i) + "\r\n";
    return bytes;
}

RunPlan every_point_plan(int nth, int times, const std::string& answers) {
    RunPlan plan;
    plan.claims = three_chunks();
    plan.modem.carrier_delay = 3 * NANOS_PER_SECOND;
    plan.claims_fault = {true, fault_on(FileCall::any, "", nth, times, 2, CLAIMS_DRIVE)};
    plan.popup_answers = answers;
    plan.summary = "file call " + std::to_string(nth) + " fails " + (times == 1 ? "once" : "from there on") +
                   ", answered " + answers;
    return plan;
}

// As SQLite tests its I/O: the first file call of a run fails, then the second, and so on until
// a run makes no call that fails; once as a transient error, once as a persistent one, under each
// answer. The operator retries a persistent error three times, then ignores it.
TEST(Sweep, ADeviceErrorAtEveryFileCallKeepsEveryInvariant) {
    constexpr int PERSISTENT = 1 << 30;
    struct Way { int times; const char* answers; };
    const Way ways[] = {{1, "r"}, {1, "i"}, {1, "a"}, {PERSISTENT, "rrri"}, {PERSISTENT, "i"}, {PERSISTENT, "a"}};
    ASSERT_FALSE(read_claims(three_chunks()).refused);
    for (const Way& way : ways) {
        int calls = 0;
        for (int nth = 1;; ++nth) {
            RunPlan plan = every_point_plan(nth, way.times, way.answers);
            Tally tally;
            for (const std::string& problem : sweep_run(plan, tally)) ADD_FAILURE() << plan.summary << ": " << problem;
            if (tally.popups == 0) break;   // past the run's last call
            calls = nth;
            if (way.times == 1 && way.answers[0] == 'r') {
                EXPECT_EQ(tally.transferred, 1) << plan.summary << ": the host did not receive the whole file";
            }
            if (way.answers[0] == 'a') {
                EXPECT_EQ(tally.aborted, 1) << plan.summary;
            }
            ASSERT_LT(nth, 100) << "a run that never stops calling";
        }
        EXPECT_GE(calls, 12) << way.answers << ": the configuration, the check's four reads and the transfer's";
    }
}
}  // namespace
