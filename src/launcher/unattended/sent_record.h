// src/launcher/unattended/sent_record.h — the record of claims files sent, in the state directory, so that a
// nightly run never sends the same file twice by accident. One line a step of a transfer,
// appended whole and synced; tab-separated fields:
//   SHA-256  size  claims  time (UTC, ISO 8601)  COMn  target  state
// under a first line naming the format. The state is "started" (written ahead of the dial),
// "transferred" (ended "File Transferred.") or "not-sent" (an attempt that ended on its own
// without the file going through); a line without one is a transfer, as the first format
// wrote them. A file's latest line says what became of it. Claim text is never in it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/report.h"

extern const char* const SENT_RECORD_HEADER;   // the first line
extern const char* const SENT_RECORD_FILE;     // its name in the state directory
extern const char* const SENT_STARTED;
extern const char* const SENT_TRANSFERRED;
extern const char* const SENT_NOT_SENT;

struct SentTransfer {
    std::string sha256;
    uint64_t size = 0;
    int claims = 0;
    std::string time;
    int port = 0;
    std::string target;
    std::string state = SENT_TRANSFERRED;
};

// --state-dir, else $XDG_STATE_HOME/zantcomm, else ~/.local/state/zantcomm; "" when none can be named.
std::string default_state_dir();
// The directory made (mode 0700, its parents as needed); false and the reason when it cannot be.
bool state_dir_make(const std::string& dir, std::string* error);

struct SentRecord {
    std::vector<SentTransfer> transfers;
    std::string damage;                  // what was wrong with the file, if anything; "" when sound
    std::string untrusted;               // why another user may have written it; "" when trusted
};
// A missing record is empty; a damaged one is reported in `damage` and read as empty; one that
// another user may have written is not read at all (`untrusted`).
SentRecord sent_record_load(const std::string& dir);
// The file's latest line, whatever its state; nullptr when the record never saw the file.
const SentTransfer* sent_record_find(const SentRecord& record, const std::string& sha256);
// The line points into the record, so a record that is about to go cannot be searched.
const SentTransfer* sent_record_find(SentRecord&& record, const std::string& sha256) = delete;
// Appends one transfer (the record made where missing, a damaged one set aside first as
// NAME.damaged); false and the reason when it cannot.
bool sent_record_add(const std::string& dir, const SentTransfer& transfer, std::string* error);

// Every transfer that ended "File Transferred." goes into the record of `state_dir` ("" for the
// default), attended or not, so that a nightly run knows the file was sent. True when recorded
// or when there is nothing to record; false and why when the record cannot be written.
bool record_transfer(const RunRecord& record, const std::string& state_dir, std::string* error);

// One line of the record, and back; false for a line that is not one.
std::string sent_line(const SentTransfer& transfer);
bool sent_line_parse(const std::string& line, SentTransfer* transfer);
