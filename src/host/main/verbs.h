// src/host/main/verbs.h — the receiver's command line: serve (the default), and the operator's
// calls and export over the same store.
#pragma once
#include <string>
#include <vector>

#include "host/store/store.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 64;
constexpr int EXIT_NO_INPUT = 66;      // no such store or call
constexpr int EXIT_UNAVAILABLE = 69;   // a listener that cannot be opened, a bad certificate
constexpr int EXIT_IO = 74;            // the store or an output file failed

enum class ResendLines { mark, omit, keep };
constexpr const char* RESEND_MARK = "? ";        // before a line that may repeat the one above it
constexpr const char* RESUBMITTED_MARK = "= ";   // before a line an earlier, unfinished call holds

struct ExportChoices {
    ResendLines resends = ResendLines::mark;
    ResendLines resubmitted = ResendLines::mark;
};

// The claims as the lines they came from: trailing blanks removed, CR LF after each.
std::string export_text(const std::vector<ClaimRow>& claims, const ExportChoices& choices);
std::string calls_table(const std::vector<CallRow>& calls);

int host_main(int argc, char** argv);
