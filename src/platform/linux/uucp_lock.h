// src/platform/linux/uucp_lock.h — the UUCP lock file that tells other serial programs
// (getty, dialers) that a device is taken: LCK..NAME holding the owner's pid.
#pragma once
#include <string>

enum class LockResult { taken, in_use, unavailable };   // unavailable: no writable lock directory

// Takes the lock for `device` (a path; its last component names the lock) in the first of
// `dirs` that is writable. A lock whose owner no longer runs is stale and replaced.
LockResult uucp_lock_take(const char* const* dirs, int dir_count, const std::string& device,
                          std::string* lock_path, int* owner_pid);

extern const char* const UUCP_LOCK_DIRS[];
extern const int UUCP_LOCK_DIR_COUNT;
