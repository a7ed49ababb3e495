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

// One ACK the host sent, and what became of it: taken as the answer to `frame` (which may be a
// later sending than the one it was meant for, when it came late), or discarded by the program's
// drain or overrun while a frame went out, in which case `frame` is the one it answered.
struct AcknowledgedFrame {
    std::string frame;   // the 112 bytes as they came
    int record;
    int sending;
    bool taken;
};

class SimHost : public CarrierHost {
public:
    // Without keep_frames the host keeps no frame (frames() and acknowledged() stay empty, the
    // counts go on): a long run takes no memory per frame, and a frame allocates nothing.
    explicit SimHost(const DayClock& clock, const HostScript& script = HostScript{}, bool keep_frames = true);

    void connected(Nanos at, HostLink& link) override;
    void received(Nanos at, uint8_t byte, HostLink& link) override;

    const std::vector<std::string>& frames() const { return frames_; }   // every sending, in order
    const std::vector<AcknowledgedFrame>& acknowledged() const { return acknowledged_; }
    std::vector<std::string> acknowledged_data() const;                   // the 110 data bytes of each
    size_t acknowledged_count() const { return acknowledged_count_; }     // kept or not
    int bad_frames() const { return bad_frames_; }
    bool saw_lone_cr() const { return started_; }

private:
    struct Scheduled { Nanos arrives; uint8_t byte; size_t for_frame; int record; int sending; };

    void frame_complete(HostLink& link);
    void send(HostLink& link, Nanos arrives, uint8_t byte);
    void note_ack(size_t frame, int record, int sending, bool taken);
    const HostReply& reply_for(int record, int sending) const;
    bool follow_program(Nanos frame_end, Nanos character, bool resend);
    void discarded(const Scheduled& byte);
    Nanos ticks_after(Nanos at, int ticks) const;

    DayClock clock_;
    HostScript script_;
    bool keep_frames_;
    bool started_ = false;
    std::string frame_;
    std::string last_frame_;
    size_t sendings_ = 0;
    size_t acknowledged_count_ = 0;
    std::vector<Nanos> times_;
    std::vector<std::string> frames_;
    std::vector<AcknowledgedFrame> acknowledged_;
    int bad_frames_ = 0;
    int record_ = -1, sending_ = 0;
    bool last_taken_ = false;
    std::vector<Scheduled> sent_;   // the bytes the host sent that the program may still read
    Nanos last_load_ = -NANOS_PER_SECOND;   // when the last byte the program took moved into RBR
    // follow_program's working rows, kept from frame to frame so that their room is reused.
    std::vector<size_t> order_;
    std::vector<Nanos> loaded_;
};
