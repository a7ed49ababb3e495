// src/launcher/unattended/state_trust.h — the state folder, `sent`, `lock` and the --log file
// decide whether claims go out: none of them may be one another user could change. Each is
// opened by the shared check on the descriptor (trust/file_trust.h), stricter than for the
// phone book: written by its owner alone, one link. Nothing here changes a mode or an owner.
#pragma once
#include <string>

// The folder and each one above it: owned by this user or root, not writable by others.
bool state_dir_trusted(const std::string& dir, std::string* why);
// The file opened with `flags` (created 0600 where they ask), or TRUST_REFUSED (`why` names it,
// the fault and the chmod, chown or cp that mends it) or TRUST_UNREACHABLE (the system's reason).
int open_state_file(const std::string& path, int flags, std::string* why);
