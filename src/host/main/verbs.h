// src/host/main/verbs.h — the receiver's command line: serve (the default), and the operator's
// calls, export and backup over the same store; the formats they write, a row at a time.
#pragma once
#include <string>
#include <vector>

#include "host/store/store.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 64;
constexpr int EXIT_NO_INPUT = 66;      // no such store or call
constexpr int EXIT_UNAVAILABLE = 69;   // a listener that cannot be opened, a bad certificate
constexpr int EXIT_IO = 74;            // the store or an output file failed
constexpr int EXIT_TEMPFAIL = 75;      // another receiver holds this one's name in a shared store

enum class ResendLines { mark, omit, keep };
constexpr const char* RESEND_MARK = "? ";        // before a line that may repeat the one above it
constexpr const char* RESUBMITTED_MARK = "= ";   // before a line an earlier, unfinished call holds
constexpr const char* ALREADY_RECEIVED_MARK = "+ ";   // before a line an earlier, complete call holds

struct ExportChoices {
    ResendLines resends = ResendLines::mark;
    ResendLines resubmitted = ResendLines::mark;
    ResendLines already_received = ResendLines::mark;
};

// A claim as the line it came from: trailing blanks removed, CR LF after it; empty when omitted.
std::string claim_line(const ClaimRow& claim, const ExportChoices& choices);
std::string export_text(const std::vector<ClaimRow>& claims, const ExportChoices& choices);
// The 110 bytes in jsonl and csv: each byte the character of its number (ISO 8859-1), so that
// any byte comes back as it was and the text is valid UTF-8.
extern const char* const CLAIMS_CSV_HEADER;
std::string claim_jsonl(const ClaimRow& claim);
std::string claim_csv(const ClaimRow& claim);

// calls as a table of 80 columns (the reason and the certificate only in json and csv).
extern const char* const CALLS_TABLE_HEADER;
extern const char* const CALLS_CSV_HEADER;
constexpr size_t TABLE_COLUMNS = 80;
std::string call_table_row(const CallRow& call);
std::string calls_table(const std::vector<CallRow>& calls);
std::string call_json(const CallRow& call);   // one object, no line end
std::string call_csv(const CallRow& call);

// The outcome as the command line writes it: open, complete, cut-off, refused.
bool outcome_word(const std::string& word, Outcome& out);
// An ISO 8601 time in UTC as far as it goes: 2026-12-25, 2026-12-25T10:00, ...:00.000, a Z.
bool since_time(const std::string& text, std::string& out);

int host_main(int argc, char** argv);
