// tests/support/frame_host.h — a carrier's host that takes the lone CR, cuts what follows into
// 112-byte frames and acknowledges each one 200 ms after it has come whole.
#pragma once
#include <string>
#include <vector>

#include "platform/sim/sim_modem.h"

class AckingHost : public CarrierHost {
public:
    static constexpr size_t FRAME_BYTES = 112;
    static constexpr uint8_t ACK = 6;
    static constexpr Nanos ANSWER_DELAY = 200 * NANOS_PER_MS;

    void received(Nanos at, uint8_t byte, HostLink& link) override {
        if (!started_) {
            started_ = byte == '\r';
            return;
        }
        frame_ += static_cast<char>(byte);
        if (frame_.size() < FRAME_BYTES) return;
        frames.push_back(frame_);
        frame_.clear();
        link.send(at + ANSWER_DELAY, ACK);
    }

    // The data bytes of each frame, trailing blanks and all.
    std::vector<std::string> data() const {
        std::vector<std::string> out;
        for (const std::string& f : frames) out.push_back(f.substr(0, FRAME_BYTES - 2));
        return out;
    }

    std::vector<std::string> frames;   // every frame whole, in the order it came

private:
    bool started_ = false;
    std::string frame_;
};
