// src/launcher/unattended/run_lock.h — one unattended run at a time: an exclusive lock on a file in the
// state directory for the run's whole life, its retries and waits included. The file names the
// holder, so that a second run can say who it is; the kernel drops the lock however the holder
// ends, so a crash never leaves it stale.
#pragma once
#include <string>

extern const char* const RUN_LOCK_FILE;

// 1 taken (the descriptor in *fd, held until the process ends), 0 held by another run (*holder
// says which, as far as its file tells), -1 an error, -2 a file another user may change
// (*holder says why, and the fix).
int run_lock_take(const std::string& dir, int* fd, std::string* holder);
// At a clean end: the file emptied, so that it never names a process long gone, and let go.
void run_lock_release(int fd);
