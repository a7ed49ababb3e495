// src/claims/claims.cpp — the claims file read strictly forwards in 512-byte chunks, one line
// a record. A claim is never cut, dropped or invented: a line too long for the frame is refused.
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
enum LineResult { LINE_TAKEN, LINE_TOO_LONG, NO_LINE };

// A read that fails even after the device-error popup ends the file there: nothing undelivered
// is ever taken.
bool refill() {
    int16_t count = dos_read(claims_reader.handle, claims_reader.chunk, CHUNK_BYTES);
    claims_reader.chunk_length = count > 0 ? count : 0;
    claims_reader.position = 0;
    return claims_reader.chunk_length > 0;
}

void blank_frame() {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&record_frame);
    for (int i = 0; i < FRAME_BYTES; ++i) bytes[i] = BLANK;
}

// The two bytes after the CR at position: a Ctrl-Z in either, or a second one that no read
// delivers, ends the data; otherwise the next line starts at the second.
void settle_line_end() {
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
        if (refill()) second = r.chunk[0];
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
    if (first == CTRL_Z || second == CTRL_Z || second < 0)
        transmission.end_of_data_flag = 1;
    else
        r.position = next;
}

// Copies the line at position into the frame's data. A file that ends inside a line gives that
// line as the last record, unless it is the lone Ctrl-Z that DOS puts at a file's end.
LineResult take_line() {
    ClaimsReader& r = claims_reader;
    int length = 0;
    while (r.chunk[r.position] != CR) {
        if (length == FRAME_DATA_BYTES) return LINE_TOO_LONG;
        record_frame.data[length++] = r.chunk[r.position];
        if (r.position == r.chunk_length - 1) {
            if (!refill()) {
                transmission.end_of_data_flag = 1;
                return length == 1 && record_frame.data[0] == CTRL_Z ? NO_LINE : LINE_TAKEN;
            }
        } else {
            ++r.position;
        }
    }
    settle_line_end();
    return LINE_TAKEN;
}

int16_t refuse(uint8_t message) {
    blank_frame();
    show_status(message);
    show_status2(MSG_PRESS_ANY_KEY);
    transmission.error_flag = 1;   // show_status raises it only for messages below 8
    return -1;
}
}  // namespace

int16_t next_record() {
    blank_frame();
    switch (take_line()) {
    case LINE_TOO_LONG: return refuse(MSG_CLAIMS_LINE_TOO_LONG);
    case NO_LINE: return refuse(MSG_CLAIMS_EMPTY);
    case LINE_TAKEN: break;
    }
    compute_lrc();
    record_frame.terminator = CR;
    return 0;
}

void open_claims() {
    claims_reader.handle = comm_config.claims_path[0] == '\0' ? -1 : dos_open(comm_config.claims_path);
    if (claims_reader.handle < 0) {
        show_status(MSG_CLAIMS_NOT_FOUND);
        transmission.error_flag = 1;
        return;
    }
    // The file stays open to the end of the run.
    if (!refill()) {
        show_status(MSG_CLAIMS_EMPTY);
        return;
    }
    next_record();
}
