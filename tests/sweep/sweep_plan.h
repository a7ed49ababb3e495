// tests/sweep/sweep_plan.h — what one random whole run is made of, drawn from its seed: the
// configuration, the claims file, the modem, the host's replies, device errors, the moments of
// ESC and other keys. The operator's answers to prompts are drawn during the run from a seed
// kept here.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "claims/claims.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_modem.h"
#include "support/claims_reading.h"
#include "support/sim_fixture.h"

// std::mt19937's output is fixed by the standard; the distributions are not, so draws are ours.
class Rng {
public:
    explicit Rng(uint32_t seed) : engine_(seed) {}
    uint32_t next() { return static_cast<uint32_t>(engine_()); }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    bool percent(int p) { return below(100) < p; }
    template <typename T, size_t N>
    const T& one_of(const T (&items)[N]) { return items[below(static_cast<int>(N))]; }

private:
    std::mt19937 engine_;
};

enum class ConfigKind { valid, missing, short_record, invalid };

// The one device error a file may meet: config faults on drive A, claims faults on drive C, so
// that the operator can tell from the popup which file it is about.
struct PlannedFault {
    bool armed = false;
    FileFault fault;
};

constexpr uint8_t CONFIG_DRIVE = 0;   // A
constexpr uint8_t CLAIMS_DRIVE = 2;   // C

// A key pressed at a moment of its own; scan >= 0 for a function or cursor key.
struct TimedKey {
    Nanos at;
    uint8_t key;
    int scan;
};

// A record whose replies settle its fate: how often it goes out, and whether the transfer ends
// there.
struct RecordFate {
    size_t record;
    size_t sendings;
    bool fails;
};

struct RunPlan {
    uint32_t seed = 0;
    ConfigKind config_kind = ConfigKind::valid;
    ConfigFields config;
    int com = 1;
    int baud = 9600;
    bool claims_present = true;
    std::string claims;
    ModemScenario modem;
    HostScript host;                     // empty: ACK to every good frame, 200 ms after it
    std::vector<RecordFate> fates;
    uint32_t operator_seed = 0;
    PlannedFault config_fault, claims_fault;
    std::vector<Nanos> esc_at;
    std::vector<TimedKey> noise;         // keys that are neither ESC nor a popup's letters
    Nanos start_of_day = 10LL * 3600 * NANOS_PER_SECOND;
    std::string popup_answers;           // the operator's answers in order, the last one kept; empty: drawn
    bool monochrome = false;
    uint16_t cursor_shape = 0x0607;
    std::string summary;
};

// Now and then one fault of shape, which the whole-file check must refuse: a line too long, a CR
// not followed by LF, the last line unfinished.
enum class ClaimsShape { good, long_line, cr_alone, unfinished };

inline std::string claims_bytes(Rng& rng, std::ostringstream& said) {
    int lines = rng.percent(3) ? 0 : rng.percent(20) ? rng.between(15, 30) : rng.between(1, 14);
    int draw = rng.below(100);
    ClaimsShape shape = lines == 0 || draw >= 18 ? ClaimsShape::good
                        : draw < 6               ? ClaimsShape::long_line
                        : draw < 12              ? ClaimsShape::cr_alone
                                                 : ClaimsShape::unfinished;
    int faulty = lines > 0 ? rng.below(lines) : 0;
    bool raw = false;
    std::string bytes;
    for (int i = 0; i < lines; ++i) {
        bool fault_here = i == faulty;
        int length = shape == ClaimsShape::long_line && fault_here ? rng.between(FRAME_DATA_BYTES + 1, 130)
                     : rng.percent(15)                             ? rng.one_of({0, 1, 109, 110})
                                                                   : rng.between(0, FRAME_DATA_BYTES);
        bool any_byte = rng.percent(15);
        raw = raw || any_byte;
        for (int j = 0; j < length; ++j) {
            int byte = any_byte ? rng.below(256) : rng.between(32, 126);
            bytes += static_cast<char>(byte == '\r' ? '.' : byte);
        }
        if (i == lines - 1 && shape == ClaimsShape::unfinished) break;   // the file ends inside its last line
        bytes += shape == ClaimsShape::cr_alone && fault_here ? "\r" : "\r\n";
    }
    bool ctrl_z = lines > 0 && rng.percent(30);
    if (ctrl_z) bytes += '\x1A';
    static const char* const SHAPES[] = {"", " over-long", " CR-alone", " unfinished"};
    said << lines << " lines " << bytes.size() << " bytes" << SHAPES[static_cast<int>(shape)] << (raw ? " raw" : "")
         << (ctrl_z ? " ^Z" : "");
    return bytes;
}

inline void draw_config(Rng& rng, RunPlan& plan, std::ostringstream& said) {
    static const int RATES[] = {300, 1200, 2400, 2400, 4800, 9600, 9600, 9600};
    static const char* const PARITIES[] = {"N", "N", "E", "O", "n", "e"};
    static const char* const PAUSES[] = {" 0", " 0", " 1", " 2", "-1", "00"};
    ConfigFields& f = plan.config;
    plan.com = rng.between(1, 4);
    plan.baud = rng.one_of(RATES);
    f.port = std::to_string(plan.com);
    f.baud = std::to_string(plan.baud);
    f.data_bits = rng.percent(50) ? "8" : "7";
    f.stop_bits = rng.percent(70) ? "1" : "2";
    f.parity = rng.one_of(PARITIES);
    f.pause = rng.one_of(PAUSES);
    f.claims_path = rng.percent(80) ? "CLAIMS.TXT" : "claims.txt";
    f.phone.clear();
    for (int i = rng.between(1, 25); i > 0; --i) f.phone += static_cast<char>('0' + rng.below(10));
    int kind = rng.below(100);
    plan.config_kind = kind < 3 ? ConfigKind::missing : kind < 6 ? ConfigKind::short_record
                     : kind < 11 ? ConfigKind::invalid : ConfigKind::valid;
    if (plan.config_kind == ConfigKind::invalid) {
        switch (rng.below(4)) {
        case 0: f.stop_bits = "3"; break;
        case 1: f.baud = "1234"; break;
        case 2: f.parity = "X"; break;
        default: f.port = "5"; break;
        }
    }
    static const char* const KINDS[] = {"valid", "missing", "short", "invalid"};
    said << "cfg " << KINDS[static_cast<int>(plan.config_kind)] << " COM" << f.port << " " << f.baud << " "
         << f.data_bits << f.parity << f.stop_bits << " pause '" << f.pause << "'";
}

inline void draw_modem(Rng& rng, ModemScenario& m, std::ostringstream& said) {
    m.carrier_delay = rng.between(1, 20) * NANOS_PER_SECOND;
    m.echo = m.results = rng.percent(20);
    m.after_connect = rng.percent(30) ? "CONNECT 2400\r\n" : "";
    said << " modem";
    switch (rng.below(12)) {
    case 0: m.answers = false; said << " no-carrier"; break;
    case 1: m.dsr = SignalRule::never; said << " DSR-never"; break;
    case 2: m.cts = SignalRule::never; said << " CTS-never"; break;
    case 3: m.dsr = SignalRule::with_carrier; said << " DSR-with-carrier"; break;
    case 4: m.ignores_dtr = true; said << " ignores-DTR"; break;
    case 5: m.carrier_never_drops = true; said << " DCD-stays"; break;
    case 6: m.ignores_dtr = m.carrier_never_drops = true; said << " ignores-DTR DCD-stays"; break;
    default: said << " plain"; break;
    }
}

inline FileFault fault_on(FileCall call, const std::string& name, int nth, int times, uint8_t code, uint8_t drive) {
    FileFault f;
    f.call = call;
    f.name = name;
    f.nth = nth;
    f.times = times;
    f.error = DeviceError{code, true, drive};
    return f;
}

// DOS's error codes, now and then one that has no text of its own.
inline uint8_t error_code(Rng& rng) { return static_cast<uint8_t>(rng.percent(90) ? rng.below(16) : rng.between(16, 255)); }

inline void draw_faults(Rng& rng, RunPlan& plan, std::ostringstream& said) {
    if (rng.percent(12)) {
        FileCall call = rng.percent(40) ? FileCall::open : FileCall::read;
        plan.config_fault = {true, fault_on(call, "ZANTCOMM.CFG", 1, rng.between(1, 2), error_code(rng), CONFIG_DRIVE)};
        said << " fault cfg-" << (call == FileCall::open ? "open" : "read") << "x" << plan.config_fault.fault.times;
    }
    if (rng.percent(30)) {
        FileCall call = rng.percent(20) ? FileCall::open : FileCall::read;
        // The file is read twice, checked and then sent; each time the last read delivers nothing.
        int reads = 2 * (static_cast<int>(plan.claims.size() / CHUNK_BYTES) + 1);
        int nth = call == FileCall::open || rng.percent(20) ? 1 : rng.between(2, reads);
        plan.claims_fault = {true, fault_on(call, plan.config.claims_path, nth, rng.between(1, 2), error_code(rng), CLAIMS_DRIVE)};
        said << " fault claims-" << (call == FileCall::open ? "open" : "read#" + std::to_string(nth)) << "x"
             << plan.claims_fault.fault.times;
    }
}

// A rough length of the run, so that ESC falls in every phase: start-up, dial, transfer.
inline Nanos rough_length(const RunPlan& plan) {
    Nanos frame = 112LL * 11 * NANOS_PER_SECOND / plan.baud;
    Nanos lines = static_cast<Nanos>(plan.claims.size() / 40 + 1);
    return 3 * NANOS_PER_SECOND + plan.modem.carrier_delay + 7 * NANOS_PER_SECOND +
           lines * (frame + 300 * NANOS_PER_MS);
}

// One reply to a sending: mostly ACK after the drain; else NAK, another byte, 0xFF, silence,
// an ACK inside the drain with or without a later answer, stray bytes first, an answer late.
inline HostReply draw_reply(Rng& rng) {
    constexpr Nanos MS = NANOS_PER_MS;
    Nanos after = rng.percent(80) ? HOST_ANSWER_DELAY : rng.between(120, 6000) * MS;
    int d = rng.below(100);
    if (d < 60) return host_answer(HOST_ACK, after);
    if (d < 72) return host_answer(HOST_NAK, after);
    if (d < 78) {
        uint8_t byte;
        do byte = static_cast<uint8_t>(rng.below(255)); while (byte == HOST_ACK || byte == HOST_NAK);
        return host_answer(byte, after);
    }
    if (d < 80) return host_answer(0xFF, after);
    if (d < 82) return host_silence();
    if (d < 84) return host_answer(HOST_ACK, 16 * NANOS_PER_SECOND);
    if (d < 90) return host_reply({{2 * MS, HOST_ACK}, {350 * MS, rng.percent(70) ? HOST_ACK : HOST_NAK}});
    if (d < 92) return host_reply({{2 * MS, HOST_ACK}});
    std::vector<HostByte> bytes;
    for (int i = rng.between(1, 3); i > 0; --i) bytes.push_back(HostByte{i * MS, static_cast<uint8_t>(rng.between(32, 126))});
    bytes.push_back(HostByte{350 * MS, HOST_ACK});
    return host_reply(bytes);
}

// NAKs and invalid answers in some order, then ACK: settled after them all when there are at
// most ten of each, else failed at the eleventh of a kind.
inline RecordFate draw_stubborn(Rng& rng, size_t record, std::vector<HostReply>& replies) {
    constexpr int LIMIT = 10;
    int naks = rng.between(8, 11), invalid = rng.between(0, 11);
    int nak_seen = 0, invalid_seen = 0;
    RecordFate fate{record, 0, false};
    replies.clear();
    for (int left = naks + invalid; left > 0 && !fate.fails; --left) {
        bool nak = rng.below(left) < naks;
        naks -= nak ? 1 : 0;
        replies.push_back(host_answer(nak ? HOST_NAK : static_cast<uint8_t>(rng.between('A', 'Z'))));
        fate.fails = ++(nak ? nak_seen : invalid_seen) > LIMIT;
    }
    fate.sendings = replies.size() + (fate.fails ? 0 : 1);
    return fate;
}

// No answer, 0xFF, or an ACK after the first sending's wait is over: the record fails at once.
inline RecordFate draw_unanswered(Rng& rng, size_t record, std::vector<HostReply>& replies) {
    int kind = rng.below(3);
    replies[0] = kind == 0 ? host_silence() : kind == 1 ? host_answer(0xFF) : host_answer(HOST_ACK, 16 * NANOS_PER_SECOND);
    return RecordFate{record, 1, true};
}

inline void draw_host(Rng& rng, RunPlan& plan, std::ostringstream& said) {
    if (rng.percent(45)) {
        said << "; host acks-all";
        return;
    }
    constexpr int MOST_SENDINGS = 21;
    std::vector<std::vector<HostReply>>& records = plan.host.records;
    records.resize(read_claims(plan.claims).records.size());
    for (size_t r = 0; r < records.size(); ++r) {
        for (int i = 0; i < MOST_SENDINGS; ++i) records[r].push_back(draw_reply(rng));
        int fate = rng.below(100);
        if (fate < 8) plan.fates.push_back(draw_stubborn(rng, r, records[r]));
        else if (fate < 11) plan.fates.push_back(draw_unanswered(rng, r, records[r]));
    }
    said << "; host mixed";
    for (const RecordFate& f : plan.fates) said << " record" << f.record + 1 << (f.fails ? "-fails@" : "-settles@") << f.sendings;
}

inline RunPlan draw_plan(uint32_t seed) {
    Rng rng(seed);
    RunPlan plan;
    plan.seed = seed;
    std::ostringstream said;
    draw_config(rng, plan, said);
    said << "; ";
    plan.claims_present = !rng.percent(4);
    plan.claims = claims_bytes(rng, said);
    if (!plan.claims_present) said << " (absent)";
    said << ";";
    draw_modem(rng, plan.modem, said);
    draw_host(rng, plan, said);
    plan.operator_seed = rng.next();
    said << ";";
    draw_faults(rng, plan, said);
    for (int n = rng.percent(30) ? rng.between(1, 2) : 0; n > 0; --n) {
        Nanos at = static_cast<Nanos>(rng.next() % static_cast<uint32_t>(rough_length(plan) / NANOS_PER_MS)) * NANOS_PER_MS;
        plan.esc_at.push_back(at);
        said << " ESC@" << at / NANOS_PER_MS << "ms";
    }
    std::sort(plan.esc_at.begin(), plan.esc_at.end());
    static const TimedKey NOISE[] = {{0, 'q', -1}, {0, ' ', -1}, {0, 3, -1}, {0, 26, -1}, {0, 0, 59}, {0, 0, 72}};
    for (int n = rng.percent(20) ? rng.between(1, 2) : 0; n > 0; --n) {
        TimedKey k = rng.one_of(NOISE);
        k.at = static_cast<Nanos>(rng.next() % static_cast<uint32_t>(rough_length(plan) / NANOS_PER_MS)) * NANOS_PER_MS;
        plan.noise.push_back(k);
        said << " key" << static_cast<int>(k.key) << (k.scan >= 0 ? "," + std::to_string(k.scan) : "") << "@"
             << k.at / NANOS_PER_MS << "ms";
    }
    std::sort(plan.noise.begin(), plan.noise.end(), [](const TimedKey& a, const TimedKey& b) { return a.at < b.at; });
    if (rng.percent(10)) {
        plan.start_of_day = NANOS_PER_DAY - rng.between(1, 60) * NANOS_PER_SECOND;
        said << " near-midnight";
    }
    plan.monochrome = rng.percent(15);
    static const uint16_t SHAPES[] = {0x0607, 0x0607, 0x2607, 0x000D};
    plan.cursor_shape = rng.one_of(SHAPES);
    plan.summary = said.str();
    return plan;
}

inline std::string config_file(const RunPlan& plan) {
    std::string record = config_record(plan.config);
    return plan.config_kind == ConfigKind::short_record ? record.substr(0, 40) : record;
}
