// src/launcher/unattended/state_trust.cpp — the shared trust check with the state's own rules.
#include "launcher/unattended/state_trust.h"

#include <unistd.h>

#include "trust/file_trust.h"

namespace {
TrustRules state_rules() {
    TrustRules rules;
    rules.one_link = true;               // another name of the file could change what it says
    rules.group_may_write = false;       // the record decides what is sent: its owner's alone
    return rules;
}
}  // namespace

bool state_dir_trusted(const std::string& dir, std::string* why) {
    int fd = open_trusted_folder(dir, TrustRules{}, why);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int open_state_file(const std::string& path, int flags, std::string* why) {
    return open_trusted(path, flags, state_rules(), why);
}
