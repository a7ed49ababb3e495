// src/platform/linux/lines/uucp_lock.h — the UUCP lock file that tells other serial programs
// (getty, dialers) that a device is taken: LCK..NAME holding the owner's pid.
#pragma once
#include <string>

// unavailable: no writable lock directory; untrusted: something that is no plain lock file
// (a FIFO, a link, a device) sits under the lock's name, so the device is not taken.
enum class LockResult { taken, in_use, unavailable, untrusted };

// The lock's name for a device as other serial programs write it: from the device the path
// resolves to, its path below /dev with '/' as '_' ("LCK..ttyUSB0", "LCK..pts_0").
std::string uucp_lock_name(const std::string& device);

// Takes the lock for `device` in the first of `dirs` that is writable. A lock whose owner no
// longer runs is stale and replaced.
LockResult uucp_lock_take(const char* const* dirs, int dir_count, const std::string& device,
                          std::string* lock_path, int* owner_pid);

extern const char* const UUCP_LOCK_DIRS[];
extern const int UUCP_LOCK_DIR_COUNT;
