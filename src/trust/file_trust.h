// src/trust/file_trust.h — a file or folder opened so that what is then read, appended or loaded
// through the descriptor is what its owner and root alone could have put there. The name is
// walked from / one folder at a time without following a link blindly; every folder on the way
// and the file itself are judged by fstat on the descriptor they were opened as, so nothing
// can be swapped between the check and the use. As ssh judges its own files: a group of one
// (the owner's own, with no other member) may write; a sticky folder (/tmp) lets nobody swap
// a file they do not own.
#pragma once
#include <sys/types.h>

#include <string>

constexpr uid_t NO_OWNER_NAMED = static_cast<uid_t>(-1);

struct TrustRules {
    uid_t also_owner = NO_OWNER_NAMED;   // an owner trusted besides root and the running user
    bool one_link = false;               // refuse a file that another hard link could change
    bool group_may_write = true;         // where the group is the owner's own and no one else's
};

constexpr int TRUST_REFUSED = -1;        // it exists but others could change it (`why` says who and the fix)
constexpr int TRUST_UNREACHABLE = -2;    // it cannot be opened at all (`why` has the system's reason)

// The descriptor (O_CLOEXEC added) of the regular file at `path`, opened with `flags` (which
// may create it), or TRUST_REFUSED / TRUST_UNREACHABLE with a sentence that names the file or
// folder, why, and the chmod or chown that fixes it. A link as the last name is refused.
int open_trusted(const std::string& path, int flags, const TrustRules& rules, std::string* why);
// The same for a folder: a read-only O_DIRECTORY descriptor, for openat() of what it holds. A
// link as its last name is followed like any on the way: the folder that holds it was judged.
int open_trusted_folder(const std::string& path, const TrustRules& rules, std::string* why);
