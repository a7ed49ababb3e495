// src/platform/pc/keys.cpp — the DOS key queue.
#include "platform/pc/keys.h"

// Keeps key bytes in a ring and hands them out strictly in order, so a front entry not yet ready
// holds back those behind it. A two-byte key goes in whole or not at all.
bool KeyQueue::push(Nanos ready_at, uint8_t first, int second) {
    int needed = second >= 0 ? 2 : 1;
    if (count_ + needed > CAPACITY) return false;
    entries_[(head_ + count_++) % CAPACITY] = Entry{ready_at, first};
    if (second >= 0) entries_[(head_ + count_++) % CAPACITY] = Entry{ready_at, static_cast<uint8_t>(second)};
    return true;
}

bool KeyQueue::ready(Nanos now) const {
    // WHEN_WAITED is -1 and would pass the time test, so it is ruled out first.
    return count_ > 0 && front().ready_at != WHEN_WAITED && front().ready_at <= now;
}

int KeyQueue::take(Nanos now) {
    if (!ready(now)) return -1;
    uint8_t byte = front().byte;
    head_ = (head_ + 1) % CAPACITY;
    --count_;
    return byte;
}

bool KeyQueue::front_waits_for_wait() const { return count_ > 0 && front().ready_at == WHEN_WAITED; }

// The queue must not be empty: front() reads its slot unchecked.
void KeyQueue::release_front(Nanos now) {
    // An extended key's two bytes are one key press: both become ready together.
    bool extended = front().byte == 0;
    entries_[head_].ready_at = now;
    if (extended && count_ > 1) entries_[(head_ + 1) % CAPACITY].ready_at = now;
}

Nanos KeyQueue::next_ready() const {
    // A waiting key has no time until release_front() stamps it.
    if (count_ == 0 || front().ready_at == WHEN_WAITED) return NEVER;
    return front().ready_at;
}
