// src/platform/sim/sim_host.h — the carrier's host behind the simulated modem: after the lone CR
// it cuts the stream into 112-byte frames, checks each, and answers by a script of plain data.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pc/clock.h"
#include "platform/sim/sim_modem.h"

constexpr uint8_t HOST_ACK = 6;
constexpr uint8_t HOST_NAK = 21;
constexpr Nanos HOST_ANSWER_DELAY = 200 * NANOS_PER_MS;   // later than the program's drain can last

struct HostByte {
    Nanos after;    // from the frame's last byte
    uint8_t byte;
};

// The host's reply to one sending of a frame.
struct HostReply {
    bool by_check = true;          // ACK to a good frame, NAK to a bad one, HOST_ANSWER_DELAY after it
    std::vector<HostByte> bytes;   // otherwise exactly these, in time order; none is silence
};
HostReply host_reply(std::vector<HostByte> bytes);
HostReply host_answer(uint8_t byte, Nanos after = HOST_ANSWER_DELAY);
HostReply host_silence();

struct HostScript {
    std::vector<std::vector<HostReply>> records;   // [record][sending]; where none is given, by_check
};

// One ACK the host sent, and what became of it, by what the program read: taken as the answer to
// `frame` (which may be a later sending than the one it was meant for, when it came late), or
// discarded (drained, or lost to an overrun), in which case `frame` is the one it answered.
// Settled when the program next sends: the answer it judged is the last byte it read before.
struct AcknowledgedFrame {
    std::string frame;   // the 112 bytes as they came
    int record;
    int sending;
    bool taken;
};

class SimHost : public CarrierHost {
public:
    // Without keep_frames the host keeps no frame's text (frames() stays empty, acknowledged()
    // holds the fates without the bytes): a long run takes no memory per frame, and a frame
    // allocates nothing once the first has passed.
    explicit SimHost(const DayClock& clock, const HostScript& script = HostScript{}, bool keep_frames = true);

    void connected(Nanos at, HostLink& link) override;
    void received(Nanos at, uint8_t byte, HostLink& link) override;
    void program_read(Nanos at, uint8_t byte, Nanos arrived) override;

    const std::vector<std::string>& frames() const { return frames_; }   // every sending, in order
    const std::vector<AcknowledgedFrame>& acknowledged() const { return acknowledged_; }
    // The ACK the program read last before it hung up, if any: taken when the program counted it.
    const AcknowledgedFrame* last_read_ack() const { return pending_.empty() ? nullptr : &pending_.back(); }
    std::vector<std::string> acknowledged_data() const;                   // the 110 data bytes of each
    size_t acknowledged_count() const { return settled_acks_ + pending_.size(); }   // kept or not
    int bad_frames() const { return bad_frames_; }
    bool saw_lone_cr() const { return started_; }

private:
    struct Scheduled { Nanos arrives; uint8_t byte; size_t for_frame; int record; int sending; };

    void frame_complete(HostLink& link);
    const HostReply& reply_for(int record, int sending) const;
    void settle_answers(Nanos at, bool hang_up);
    void send(HostLink& link, Nanos arrives, uint8_t byte);
    void settled(size_t frame, int record, int sending, bool taken);
    const std::string& text_of(size_t frame) const;

    HostScript script_;
    bool keep_frames_;
    bool started_ = false;
    std::string frame_;
    std::string last_frame_;   // the last sending, for telling a resend
    size_t sendings_ = 0;
    size_t settled_acks_ = 0;
    std::vector<Nanos> times_;
    std::vector<std::string> frames_;
    std::vector<AcknowledgedFrame> acknowledged_;
    int bad_frames_ = 0;
    int record_ = -1, sending_ = 0;
    bool last_taken_ = false;
    std::vector<Scheduled> sent_;   // the bytes the host sent that the program may still read
    bool read_since_sending_ = false;   // the program read a byte since its last sending began
    uint8_t last_read_ = 0;
    std::vector<AcknowledgedFrame> pending_;
    Nanos last_read_arrived_ = 0;
};
