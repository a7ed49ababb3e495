// src/launcher/report.h — `--report FILE`: the run's end as JSON for scripts. Never claim text:
// the claims file appears by its name, size and SHA-256 only.
#pragma once
#include <ctime>
#include <string>

#include "launcher/claims_survey.h"
#include "launcher/outcome.h"

struct RunRecord {
    RunOutcome outcome;
    int exit_status = 1;
    struct timespec started{}, ended{};  // CLOCK_REALTIME
    double seconds = 0;
    std::string claims_name;             // as the configuration names it; empty: not known
    ClaimsSurvey claims;
    int port = 0;                        // 1 to 4; 0: the configuration named none
    std::string target;
};

// Created (or emptied) now, so that a path that cannot be written stops the start: mode 0600,
// a regular file only, never through a symbolic link. -1 and the reason on failure.
int report_open(const std::string& path, std::string* error);
std::string report_json(const RunRecord& record);
bool report_write(int fd, const RunRecord& record, std::string* error);   // closes fd
bool report_write_text(int fd, const std::string& text, std::string* error);   // closes fd
