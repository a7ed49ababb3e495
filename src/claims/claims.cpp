// src/claims/claims.cpp — the claims file read strictly forwards in 512-byte chunks, one line
// a record. A claim is never cut, dropped or invented: the whole file is checked before the line
// work, and a file that no longer reads as it was checked stops the transfer.
#include <cstddef>

#include "claims/claims.h"
#include "config/config.h"
#include "driver/driver.h"
#include "platform/machine.h"

static_assert(offsetof(RecordFrame, lrc) == FRAME_DATA_BYTES, "the LRC follows the 110 data bytes");
static_assert(offsetof(RecordFrame, terminator) == FRAME_BYTES - 1, "the CR closes the frame");

RecordFrame record_frame;
ClaimsReader claims_reader;

namespace {
// FNV-1a, 64 bits: a file changed while it is sent shows in the hash of what was sent.
constexpr uint64_t HASH_START = 14695981039346656037ull;
constexpr uint64_t HASH_PRIME = 1099511628211ull;
constexpr ClaimsTally NOTHING_TALLIED = {0, HASH_START};

void tally(ClaimsTally* t, uint8_t byte) {
    ++t->bytes;
    t->hash = (t->hash ^ byte) * HASH_PRIME;
}

// A byte the reader takes; false once it has taken more than the check found.
bool take(uint8_t byte) {
    tally(&claims_reader.taken, byte);
    return claims_reader.taken.bytes <= claims_reader.checked.bytes;
}

bool same_as_checked() {
    const ClaimsReader& r = claims_reader;
    return r.taken.bytes == r.checked.bytes && r.taken.hash == r.checked.hash;
}

// A read that fails even after the device-error popup ends the file there: nothing undelivered
// is ever taken.
bool refill() {
    int16_t count = dos_read(claims_reader.handle, claims_reader.chunk, CHUNK_BYTES);
    claims_reader.chunk_length = count > 0 ? count : 0;
    claims_reader.position = 0;
    return claims_reader.chunk_length > 0;
}

bool open_claims_file() {
    claims_reader.handle = comm_config.claims_path[0] == '\0' ? -1 : dos_open(comm_config.claims_path);
    return claims_reader.handle >= 0;
}

// An Ignore in the device-error popup ends a read as the file's end would. A check that stopped
// short of the file's size saw only part of it, wherever the cut fell: its verdict on that part
// (a line left unended, or a clean end) says nothing of the file, which did not read whole.
bool check_saw_whole_file(int32_t delivered) { return dos_file_size(claims_reader.handle) == delivered; }

// The whole file, once, before anything is dialled. A claim cut by a crash of its writer, or a
// line that would fail the transfer half-way, is refused before any claim goes out.
uint8_t check_claims() {
    ClaimsReader& r = claims_reader;
    ClaimsCheck check;
    claims_check_start(&check);
    uint8_t result = CLAIMS_CHECK_GOES_ON;
    int32_t delivered = 0;
    while (result == CLAIMS_CHECK_GOES_ON && refill()) {
        delivered += r.chunk_length;
        for (int i = 0; i < r.chunk_length && result == CLAIMS_CHECK_GOES_ON; ++i)
            result = claims_check_byte(&check, r.chunk[i]);
    }
    bool read_to_end = result == CLAIMS_CHECK_GOES_ON;
    if (read_to_end) result = claims_check_end(&check);
    r.checked = check.tally;
    if (read_to_end && !check_saw_whole_file(delivered)) result = MSG_TRANSMISSION_ERROR;
    return result;
}

void blank_frame() {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&record_frame);
    for (int i = 0; i < FRAME_BYTES; ++i) bytes[i] = BLANK;
}

// The two bytes after the CR at position: a Ctrl-Z in either, or a second one that no read
// delivers, ends the data; otherwise the next line starts at the second. false when the first
// is neither LF nor the end mark, which the check had not found.
bool settle_line_end() {
    ClaimsReader& r = claims_reader;
    int last = r.chunk_length - 1;
    int first = -1, second = -1;
    int16_t next = 0;
    if (r.position <= last - 2) {
        first = r.chunk[r.position + 1];
        second = r.chunk[r.position + 2];
        next = static_cast<int16_t>(r.position + 2);
    } else if (r.position == last - 1) {
        first = r.chunk[last];
        // Nothing after the end mark is read.
        if (first != CTRL_Z && refill()) second = r.chunk[0];
        next = 0;
    } else if (refill()) {
        first = r.chunk[0];
        next = 1;
        if (r.chunk_length >= 2) {
            second = r.chunk[1];
        } else if (first != CTRL_Z && refill()) {
            // Only a read that delivers nothing ends the file: a short one may come before an error.
            second = r.chunk[0];
            next = 0;
        }
    }
    if (first >= 0) {
        if (first != LF && first != CTRL_Z) return false;
        if (!take(static_cast<uint8_t>(first))) return false;
    }
    if (first == CTRL_Z || second == CTRL_Z || second < 0)
        transmission.end_of_data_flag = 1;
    else
        r.position = next;
    return true;
}

// Copies the line at position into the frame's data; false when the file no longer reads as it
// was checked: a line too long, the file ending inside a line, more bytes than were checked.
bool take_line() {
    ClaimsReader& r = claims_reader;
    int length = 0;
    while (r.chunk[r.position] != CR) {
        if (length == FRAME_DATA_BYTES) return false;
        if (!take(r.chunk[r.position])) return false;
        record_frame.data[length++] = r.chunk[r.position];
        if (r.position == r.chunk_length - 1) {
            if (!refill()) return false;
        } else {
            ++r.position;
        }
    }
    return take(CR) && settle_line_end();
}

// The file changed since its check: nothing of the line is kept, and no further record follows.
int16_t file_changed() {
    blank_frame();
    show_status(MSG_TRANSMISSION_ERROR);
    show_status2(MSG_PRESS_ANY_KEY);
    return -1;
}
}  // namespace

void claims_check_start(ClaimsCheck* check) { *check = ClaimsCheck{CHECK_IN_LINE, 0, 0, 0, NOTHING_TALLIED}; }

uint8_t claims_check_byte(ClaimsCheck* c, uint8_t byte) {
    if (c->state == CHECK_AFTER_CR_LF) {
        if (byte == CTRL_Z) return CLAIMS_CHECK_PASSED;
        c->state = CHECK_IN_LINE;
        c->length = 0;
    }
    if (c->state == CHECK_AFTER_CR) {
        if (byte != LF && byte != CTRL_Z) return MSG_CLAIMS_LINE_END;
        tally(&c->tally, byte);
        c->state = CHECK_AFTER_CR_LF;
        return byte == CTRL_Z ? CLAIMS_CHECK_PASSED : CLAIMS_CHECK_GOES_ON;
    }
    if (byte == CR) {
        ++c->lines;
        c->state = CHECK_AFTER_CR;
    } else if (++c->length > FRAME_DATA_BYTES) {
        return MSG_CLAIMS_LINE_TOO_LONG;
    }
    tally(&c->tally, byte);
    c->last = byte;
    return CLAIMS_CHECK_GOES_ON;
}

uint8_t claims_check_end(const ClaimsCheck* c) {
    if (c->state != CHECK_IN_LINE) return CLAIMS_CHECK_PASSED;   // the file ends after a CR or a CR LF
    // Nothing, or only the Ctrl-Z that DOS puts at a file's end: no line at all.
    if (c->tally.bytes == 0 || (c->tally.bytes == 1 && c->last == CTRL_Z)) return MSG_CLAIMS_EMPTY;
    return MSG_CLAIMS_LINE_END;
}

int16_t next_record() {
    blank_frame();
    if (!take_line()) return file_changed();
    if (transmission.end_of_data_flag && !same_as_checked()) return file_changed();
    compute_lrc();
    record_frame.terminator = CR;
    return 0;
}

void open_claims() {
    if (!open_claims_file()) {
        show_status(MSG_CLAIMS_NOT_FOUND);
        transmission.error_flag = 1;
        return;
    }
    uint8_t refusal = check_claims();
    if (refusal != CLAIMS_CHECK_PASSED) {
        // The file stays open to the end of the run; messages 17 and 18 do not raise the flag.
        // A check cut short by an Ignore shows message 6, as a file changed since its check does.
        show_status(refusal);
        transmission.error_flag = 1;
        return;
    }
    // Read again from its start for the transfer; it then stays open to the end of the run.
    dos_close(claims_reader.handle);
    if (!open_claims_file()) {
        show_status(MSG_CLAIMS_NOT_FOUND);
        transmission.error_flag = 1;
        return;
    }
    claims_reader.taken = NOTHING_TALLIED;
    if (!refill()) {
        file_changed();   // message 6 raises the flag
        return;
    }
    if (next_record() != 0) transmission.error_flag = 1;
}
