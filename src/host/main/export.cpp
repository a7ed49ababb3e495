// src/host/main/export.cpp — what the operator reads back out of the store, a row at a time.
#include <cstdio>
#include <cstring>

#include "host/main/verbs.h"

// Turns stored claims and calls into the text an operator reads or feeds to another tool: plain
// claim lines, JSON, CSV and a fixed-width table, and also parses an outcome word and a start time
// typed as text. Claim rows go through one classification, an equal claim in an earlier call being
// either a resubmission or already received, which the line, JSON and CSV forms share. Small
// helpers do the escaping and fitting, so each row builder only joins fields in order. Nothing
// here keeps state; rows come in by reference and strings go out.
const char* const CLAIMS_CSV_HEADER =
    "call,sequence,received,possible_resend,unacknowledged,resubmit_of_call,resubmit_of_sequence,already_received_of_call,"
    "already_received_of_sequence,call_acknowledged_not_stored,lrc,data\r\n";
// The headings stand over the widths in call_table_row's format (7, 19, 15, 8, 6, 6, 4, 3, 4 with
// one blank between), 80 columns in all; change both together.
const char* const CALLS_TABLE_HEADER =
    "   CALL STARTED (UTC)       CALLER          OUTCOME  FRAMES  ACKED NAKS RES UNST\n";
// Same order as the fields joined in call_csv, which nothing checks.
const char* const CALLS_CSV_HEADER =
    "id,listener,peer,tls_subject,started,ended,outcome,reason,frames,acknowledged,naks,possible_resends,resubmitted,receiver,already_received,"
    "acknowledged_not_stored\r\n";

namespace {
// Must equal the %-15s width in call_table_row.
constexpr size_t CALLER_COLUMNS = 15;

// A count too wide for its column in thousands or millions, so that a line never grows.
std::string fitted(long long value, size_t columns) {
    std::string text = std::to_string(value);
    const char* units[] = {"k", "M", "G"};
    for (const char* unit : units) {
        // The width is tested before each division, and division drops the remainder: 1234567 in 6
        // columns is 7 digits, so it becomes 1234k and stops there.
        if (text.size() <= columns) break;
        value /= 1000;
        text = std::to_string(value) + unit;
    }
    return text;
}

// Length without the blanks that filled the frame out; 0 for an all-blank claim.
int data_length(const ClaimRow& c) {
    int length = FRAME_DATA_BYTES;
    while (length > 0 && c.frame.data[length - 1] == ' ') --length;
    return length;
}

void append_latin1(std::string& out, unsigned char byte) {
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        // Two UTF-8 bytes are enough, as the code point never passes 0xFF: 0xE9 gives 0xC3 (top
        // two bits), then 0xA9 (low six bits).
        out += static_cast<char>(0xC0 | byte >> 6);
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

// Text already UTF-8 (addresses, reasons) passes through; bytes of a claim are ISO 8859-1.
std::string json_string(const unsigned char* bytes, size_t size, bool latin1) {
    std::string out = "\"";
    for (size_t i = 0; i < size; ++i) {
        unsigned char b = bytes[i];
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7F || (latin1 && b >= 0x80)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out + "\"";
}

std::string json_text(const std::string& text) {
    return json_string(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false);
}

std::string csv_field(const std::string& text) {
    // Quotes are added only where a comma, quote or line break would split the field; inside them
    // each quote is doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char ch : text) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

// Keeps all 110 characters, trailing blanks included, unlike claim_line.
std::string latin1_text(const ClaimRow& c) {
    std::string out;
    for (int i = 0; i < FRAME_DATA_BYTES; ++i) append_latin1(out, c.frame.data[i]);
    return out;
}

// The verbs write the outcome as --outcome takes it: one word, for awk as for people.
std::string outcome_text(Outcome o) {
    // "cut off" becomes "cut-off"; the longest name, "complete", just fills the table's 8 columns.
    std::string name = outcome_name(o);
    for (char& ch : name)
        if (ch == ' ') ch = '-';
    return name;
}

// A resubmit_of_call of 0 means no earlier equal claim. The already_received flag then splits the
// rest, so this and received_already are never both true.
bool resubmitted(const ClaimRow& c) { return c.resubmit_of_call != 0 && !c.already_received; }
bool received_already(const ClaimRow& c) { return c.resubmit_of_call != 0 && c.already_received; }

// The claim equal to this one that an earlier call holds, where `holds` says it is of that kind.
std::string earlier_json(const ClaimRow& c, bool holds) {
    if (!holds) return "null";
    return "{\"call\": " + std::to_string(c.resubmit_of_call) + ", \"sequence\": " + std::to_string(c.resubmit_of_sequence) + "}";
}

std::string earlier_csv(const ClaimRow& c, bool holds) {
    // The lone comma stands for two empty fields, so the columns after them do not shift.
    return holds ? std::to_string(c.resubmit_of_call) + "," + std::to_string(c.resubmit_of_sequence) : ",";
}

// The plus sign takes the last column to show the cut: 20 characters in 15 columns leave 14 and
// "+". Needs columns of at least 1.
std::string shortened(const std::string& text, size_t columns) {
    return text.size() <= columns ? text : text.substr(0, columns - 1) + "+";
}
}  // namespace

std::string claim_line(const ClaimRow& c, const ExportChoices& choices) {
    bool again = resubmitted(c), already = received_already(c);
    // Every omit is tested before any mark, so a claim that is both a resubmission and a possible
    // resend is dropped if either kind is omitted.
    if (again && choices.resubmitted == ResendLines::omit) return "";
    if (already && choices.already_received == ResendLines::omit) return "";
    if (c.frame.possible_resend && choices.resends == ResendLines::omit) return "";
    std::string out;
    // At most one mark goes in front, the earlier-call kinds winning over the resend. If their
    // choice is not to mark, the resend mark can still apply.
    if (again && choices.resubmitted == ResendLines::mark) out = RESUBMITTED_MARK;
    else if (already && choices.already_received == ResendLines::mark) out = ALREADY_RECEIVED_MARK;
    else if (c.frame.possible_resend && choices.resends == ResendLines::mark) out = RESEND_MARK;
    // The bytes go out as received, with no conversion to UTF-8.
    out.append(reinterpret_cast<const char*>(c.frame.data), static_cast<size_t>(data_length(c)));
    return out + "\r\n";
}

std::string export_text(const std::vector<ClaimRow>& claims, const ExportChoices& choices) {
    std::string out;
    // An omitted claim adds an empty string, so it leaves no blank line behind.
    for (const ClaimRow& c : claims) out += claim_line(c, choices);
    return out;
}

std::string claim_jsonl(const ClaimRow& c) {
    // At most one of resubmit_of and already_received_of is an object; the other is null.
    return "{\"call\": " + std::to_string(c.call) + ", \"sequence\": " + std::to_string(c.frame.sequence) +
           ", \"received\": " + json_text(c.received) + ", \"possible_resend\": " + (c.frame.possible_resend ? "true" : "false") +
           ", \"unacknowledged\": " + (c.unacknowledged ? "true" : "false") + ", \"resubmit_of\": " + earlier_json(c, resubmitted(c)) +
           ", \"already_received_of\": " + earlier_json(c, received_already(c)) +
           ", \"call_acknowledged_not_stored\": " + std::to_string(c.call_acknowledged_not_stored) + ", \"lrc\": " + std::to_string(c.frame.lrc) + ", \"data\": " + json_string(c.frame.data, FRAME_DATA_BYTES, true) + "}\n";
}

std::string claim_csv(const ClaimRow& c) {
    // Twelve columns in the order of CLAIMS_CSV_HEADER; each earlier_csv call supplies two of
    // them.
    return std::to_string(c.call) + "," + std::to_string(c.frame.sequence) + "," + csv_field(c.received) + "," +
           (c.frame.possible_resend ? "1" : "0") + "," + (c.unacknowledged ? "1" : "0") + "," + earlier_csv(c, resubmitted(c)) + "," +
           earlier_csv(c, received_already(c)) + "," + std::to_string(c.call_acknowledged_not_stored) + "," + std::to_string(c.frame.lrc) + "," + csv_field(latin1_text(c)) + "\r\n";
}

std::string call_table_row(const CallRow& c) {
    // Keeps date and time to the second: 2026-12-25T10:00:00.000 loses its last four characters.
    std::string started = c.started.substr(0, 19);
    char line[TABLE_COLUMNS * 2];
    // The temporary strings behind these c_str() pointers live until the whole call ends, so they
    // may be built in place.
    std::snprintf(line, sizeof line, "%7s %-19s %-15s %-8s %6s %6s %4s %3s %4s\n", fitted(c.id, 7).c_str(), started.c_str(),
                  shortened(c.peer, CALLER_COLUMNS).c_str(), outcome_text(c.outcome).c_str(), fitted(c.counts.frames, 6).c_str(),
                  fitted(c.counts.acknowledged, 6).c_str(), fitted(c.counts.naks, 4).c_str(), fitted(c.counts.resends, 3).c_str(),
                  fitted(c.acknowledged_not_stored, 4).c_str());
    return line;
}

std::string calls_table(const std::vector<CallRow>& calls) {
    std::string out = CALLS_TABLE_HEADER;
    for (const CallRow& c : calls) out += call_table_row(c);
    return out;
}

std::string call_json(const CallRow& c) {
    // An empty subject or end time becomes null, where call_csv leaves an empty field. No newline
    // is added, unlike claim_jsonl.
    return "{\"id\": " + std::to_string(c.id) + ", \"listener\": " + json_text(c.listener) + ", \"peer\": " + json_text(c.peer) +
           ", \"tls_subject\": " + (c.subject.empty() ? "null" : json_text(c.subject)) + ", \"started\": " + json_text(c.started) +
           ", \"ended\": " + (c.ended.empty() ? "null" : json_text(c.ended)) + ", \"outcome\": " + json_text(outcome_text(c.outcome)) +
           ", \"reason\": " + json_text(c.reason) + ", \"frames\": " + std::to_string(c.counts.frames) +
           ", \"acknowledged\": " + std::to_string(c.counts.acknowledged) + ", \"naks\": " + std::to_string(c.counts.naks) +
           ", \"possible_resends\": " + std::to_string(c.counts.resends) + ", \"resubmitted\": " + std::to_string(c.resubmitted) +
           ", \"receiver\": " + json_text(c.receiver) + ", \"already_received\": " + std::to_string(c.already_received) +
           ", \"acknowledged_not_stored\": " + std::to_string(c.acknowledged_not_stored) + "}";
}

std::string call_csv(const CallRow& c) {
    // The outcome skips csv_field because its names hold only letters and a hyphen.
    return std::to_string(c.id) + "," + csv_field(c.listener) + "," + csv_field(c.peer) + "," + csv_field(c.subject) + "," +
           csv_field(c.started) + "," + csv_field(c.ended) + "," + outcome_text(c.outcome) + "," + csv_field(c.reason) + "," +
           std::to_string(c.counts.frames) + "," + std::to_string(c.counts.acknowledged) + "," + std::to_string(c.counts.naks) + "," +
           std::to_string(c.counts.resends) + "," + std::to_string(c.resubmitted) + "," + csv_field(c.receiver) + "," +
           std::to_string(c.already_received) + "," + std::to_string(c.acknowledged_not_stored) + "\r\n";
}

bool outcome_word(const std::string& word, Outcome& out) {
    for (Outcome o : {Outcome::open, Outcome::complete, Outcome::cut_off, Outcome::refused}) {
        // Both "cut-off" and "cut off" are accepted, in lower case only; out is untouched when
        // nothing matches.
        if (word == outcome_text(o) || word == outcome_name(o)) {
            out = o;
            return true;
        }
    }
    return false;
}

bool since_time(const std::string& text, std::string& out) {
    // The digits and separators of 2026-12-25T10:00:00.000, as far as the text goes.
    static const char SHAPE[] = "0000-00-00T00:00:00.000";
    // Works on a copy, so out changes only when the text is accepted.
    std::string t = text;
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
    if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
    // From a bare date (10 characters) to full milliseconds (23).
    if (t.size() < 10 || t.size() > sizeof SHAPE - 1) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        bool digit = SHAPE[i] == '0';
        // A 0 in SHAPE stands for any digit; every other character must match exactly.
        if (digit ? (t[i] < '0' || t[i] > '9') : t[i] != SHAPE[i]) return false;
    }
    // A cut inside a field (2026-12-25T1) would compare as text to the wrong moment.
    if (t.size() != 10 && t.size() != 16 && t.size() != 19 && t.size() < 21) return false;
    // Lengths that get here are 10 (date), 16 (minutes), 19 (seconds) and 21 to 23 (one to three
    // decimals); 20 would end in a bare point.
    out = t;
    return true;
}
