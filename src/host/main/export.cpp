// src/host/main/export.cpp — what the operator reads back out of the store.
#include <cstdio>

#include "host/main/verbs.h"

std::string export_text(const std::vector<ClaimRow>& claims, const ExportChoices& choices) {
    std::string out;
    for (const ClaimRow& c : claims) {
        bool resubmitted = c.resubmit_of_call != 0;
        if (resubmitted && choices.resubmitted == ResendLines::omit) continue;
        if (c.frame.possible_resend && choices.resends == ResendLines::omit) continue;
        if (resubmitted && choices.resubmitted == ResendLines::mark) out += RESUBMITTED_MARK;
        else if (c.frame.possible_resend && choices.resends == ResendLines::mark) out += RESEND_MARK;
        int length = FRAME_DATA_BYTES;
        while (length > 0 && c.frame.data[length - 1] == ' ') --length;
        out.append(reinterpret_cast<const char*>(c.frame.data), static_cast<size_t>(length));
        out += "\r\n";
    }
    return out;
}

std::string calls_table(const std::vector<CallRow>& calls) {
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "%6s  %-24s  %-24s  %-8s  %6s  %6s  %5s  %7s  %11s  %-12s  %s\n", "CALL", "STARTED",
                  "CALLER", "OUTCOME", "FRAMES", "ACKED", "NAKS", "RESENDS", "RESUBMITTED", "RECEIVER", "REASON");
    out += line;
    for (const CallRow& c : calls) {
        std::string reason = c.reason;
        if (!c.subject.empty()) reason += (reason.empty() ? "" : "; ") + c.subject;
        std::snprintf(line, sizeof line, "%6lld  %-24s  %-24s  %-8s  %6d  %6d  %5d  %7d  %11d  %-12s  %s\n",
                      static_cast<long long>(c.id), c.started.c_str(), c.peer.c_str(), outcome_name(c.outcome),
                      c.counts.frames, c.counts.acknowledged, c.counts.naks, c.counts.resends, c.resubmitted,
                      c.receiver.c_str(), reason.c_str());
        out += line;
    }
    return out;
}
