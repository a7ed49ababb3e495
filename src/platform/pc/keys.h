// src/platform/pc/keys.h — the DOS console's queue of key bytes, each ready from a time on.
#pragma once
#include <cstdint>

#include "platform/pc/clock.h"

constexpr Nanos WHEN_WAITED = -1;   // a key the operator types only once the program waits for one

class KeyQueue {
public:
    // A key of one byte, or of two (0 and a scan code). Returns false when the queue is full.
    bool push(Nanos ready_at, uint8_t first, int second = -1);
    bool ready(Nanos now) const;                  // a byte can be taken now
    int take(Nanos now);                          // the byte, or -1
    bool empty() const { return count_ == 0; }
    bool front_waits_for_wait() const;            // the next key comes when the program waits
    void release_front(Nanos now);                // the program waits: that key is typed now
    Nanos next_ready() const;                     // when the next byte becomes ready, or NEVER
    int size() const { return count_; }

private:
    struct Entry { Nanos ready_at; uint8_t byte; };
    static constexpr int CAPACITY = 1024;
    const Entry& front() const { return entries_[head_]; }
    Entry entries_[CAPACITY];
    int head_ = 0, count_ = 0;
};
