// tests/host/postgres_rows.h — the rows the stores' tests write (both stores), and how the shared
// store's tests open it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/host_frames.h"
#include "host/store/store.h"

inline StoreOptions receiver(const std::string& uri, const std::string& name) {
    StoreOptions o(uri);
    o.name = name;
    return o;
}

inline CallRow call_row(int64_t id, const std::string& peer = "10.0.0.7:5000") {
    CallRow c;
    c.id = id;
    c.listener = "tcp://127.0.0.1:7000";
    c.peer = peer;
    c.started = utc_now_text();
    return c;
}

inline ClaimRow claim_row(int64_t call, int sequence, const std::string& line) {
    ClaimRow c;
    c.call = call;
    std::string f = frame_of(line);
    c.frame.sequence = sequence;
    std::memcpy(c.frame.data, f.data(), FRAME_DATA_BYTES);
    c.frame.lrc = static_cast<uint8_t>(f[FRAME_LRC_AT]);
    utc_now_text(c.received, sizeof c.received);
    return c;
}

inline std::unique_ptr<Store> open_or_fail(const StoreOptions& o) {
    std::string error;
    auto store = open_store(o, error);
    EXPECT_TRUE(store) << error;
    return store;
}

inline std::string open_error(const StoreOptions& o) {
    std::string error;
    auto store = open_store(o, error);
    EXPECT_FALSE(store) << "opened";
    return error;
}

inline std::vector<CallRow> calls_of(Store& store) {
    std::vector<CallRow> calls;
    std::string error;
    EXPECT_TRUE(store.calls(calls, error)) << error;
    return calls;
}

// Write until the store takes the batch again (it backs off between attempts); the rounds are
// bounded, the time they take is not asserted.
inline bool written_within(Store& store, const std::vector<CallRow>& calls, const std::vector<ClaimRow>& claims, std::set<std::string>& errors) {
    for (int round = 0; round < 200; ++round) {
        std::string error;
        if (store.write(calls, claims, error)) return true;
        errors.insert(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

