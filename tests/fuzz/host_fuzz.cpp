// tests/fuzz/host_fuzz.cpp — the carrier's host answers every sending of a whole transfer with any
// bytes at any times: ACK, NAK, 0xFF, other bytes, stray bytes before the answer, late answers,
// silence, and bytes as the call comes up. Every run keeps the sweep's invariants: it ends, the
// frames are the file's lines in order, nothing counted that the host did not take, and never
// "File Transferred." for a file not wholly acknowledged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sweep/sweep_run.h"

namespace {
constexpr int MOST_LINES = 6;
constexpr int MOST_SENDINGS = 23;        // one past the 21 a record may take
constexpr int MOST_BYTES = 4;
constexpr int MOST_GAP_MS = 4000;        // four of them reach past the longest answer wait
constexpr int MOST_CONNECT_BYTES = 8;

uint8_t answer_byte(FuzzedDataProvider& in) {
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    if (pick < 96) return HOST_ACK;
    if (pick < 160) return HOST_NAK;
    if (pick < 176) return 0xFF;
    return in.ConsumeIntegral<uint8_t>();
}

HostReply reply(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return HostReply{};   // by the frame's check, after the drain
    case 1: return host_silence();
    default: break;
    }
    std::vector<HostByte> bytes;
    Nanos after = 0;
    for (int n = in.ConsumeIntegralInRange(1, MOST_BYTES); n > 0; --n) {
        after += in.ConsumeIntegralInRange(0, MOST_GAP_MS) * NANOS_PER_MS;
        bytes.push_back(HostByte{after, answer_byte(in)});
    }
    return host_reply(bytes);
}

RunPlan plan_of(FuzzedDataProvider& in) {
    RunPlan plan;
    plan.modem.carrier_delay = NANOS_PER_SECOND;
    int lines = in.ConsumeIntegralInRange(1, MOST_LINES);
    for (int i = 0; i < lines; ++i) plan.claims += "CLAIM " + std::to_string(i + 1) + "\r\n";
    plan.modem.after_connect = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, MOST_CONNECT_BYTES));
    plan.host.records.resize(static_cast<size_t>(lines));
    for (std::vector<HostReply>& sendings : plan.host.records)
        for (int n = in.ConsumeIntegralInRange(0, MOST_SENDINGS); n > 0 && in.remaining_bytes() > 0; --n)
            sendings.push_back(reply(in));
    plan.summary = std::to_string(lines) + " lines";
    return plan;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    RunPlan plan = plan_of(in);
    Tally tally;
    std::vector<std::string> problems = sweep_run(plan, tally);
    for (const std::string& problem : problems) std::fprintf(stderr, "%s: %s\n", plan.summary.c_str(), problem.c_str());
    if (!problems.empty()) std::abort();
    return 0;
}
