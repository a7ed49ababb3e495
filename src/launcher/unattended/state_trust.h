// src/launcher/unattended/state_trust.h — the state folder, `sent`, `lock` and the --log file
// decide whether claims go out: none of them may be one another user could change. Judged on
// the open descriptor (what is read is what was judged), and the folders above by the shared
// check on the descriptor (trust/file_trust.h). Nothing here changes a mode or an owner.
#pragma once
#include <string>

// The folder and each one above it: owned by this user or root, not writable by others.
bool state_dir_trusted(const std::string& dir, std::string* why);
// The open file: a regular file of one link, owned by this user or root, writable by its owner
// alone. False with the path, the fault and the chmod or chown that mends it.
bool state_file_trusted(int fd, const std::string& path, std::string* why);
