// src/launcher/unattended/unattended_check.h — `--check --unattended`: what the night needs beyond
// the port and the modem, tried without dialling. Each problem a FAIL with its fix.
#pragma once
#include <string>
#include <vector>

struct CheckFinding {
    bool failed = false;
    std::string text;
};

// The state folder (made if missing, a file written in it and removed), the record of files
// sent, the lock, the --log and --report files.
std::vector<CheckFinding> check_unattended(const std::string& state_dir, const std::string& log_path,
                                           const std::string& report_path);
