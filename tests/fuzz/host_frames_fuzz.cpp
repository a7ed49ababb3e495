// tests/fuzz/host_frames_fuzz.cpp — the receiver's side of a call fed any bytes, cut anywhere,
// with stores that fail now and then: it never takes more than it was given, never owes an answer
// but ACK or NAK, never an ACK for a frame the store did not keep, and ends as it should.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/call/call.h"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    CallLimits limits;
    limits.most_frames = 50;
    limits.preamble_bytes = 300;
    CallSession call(limits, DEFAULT_ANSWER_DELAY, 0);
    // The first byte picks where the stream is cut and which commits fail.
    uint8_t shape = data[0];
    size_t at = 1;
    TimeNs now = 0;
    int stored = 0;
    while (at < size && !call.ended()) {
        size_t chunk = 1 + (shape % 7) * (data[at] % 19);
        if (chunk > size - at) chunk = size - at;
        now += NS_PER_MS * (1 + data[at] % 50);
        size_t taken = call.take(data + at, chunk, now);
        check(taken <= chunk);
        at += taken;
        if (call.storing()) {
            check(call.claim().sequence == stored + 1);
            bool ok = (shape & 0x80) == 0 || data[at - 1] % 5 != 0;
            call.stored(ok, now + NS_PER_MS);
            if (ok) ++stored;
            check(ok != call.ended());
            check(!ok || call.answer() == ACK);
        }
        if (call.answer_pending()) {
            check(call.answer() == ACK || call.answer() == NAK);
            check(call.answer_due() >= now);
            now = call.answer_due();
            call.answered(now);
        }
        if (taken == 0 && !call.ended()) check(call.wants_bytes());
        if (taken == 0) break;
    }
    check(call.counts().acknowledged == stored || call.ended());
    check(call.counts().acknowledged <= call.counts().frames);
    check(call.counts().frames <= limits.most_frames + 1);
    return 0;
}
