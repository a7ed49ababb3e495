// src/launcher/unattended/report_file.h — the unattended run's --report FILE: replaced whole at
// every end (a new file beside it, synced, renamed over it), so that the morning's reader never
// finds the night before's, nor half of this one's.
#pragma once
#include <string>

// A file made, written (and synced if asked) and removed again in `dir`: the one proof that it
// takes files (root passes every access() check, and a full disk passes them all).
bool folder_writable(const std::string& dir, std::string* error, bool synced);
// Before the run: the folder can take the new file. "" needs nothing.
bool report_writable(const std::string& path, std::string* error);
bool report_replace(const std::string& path, const std::string& text, std::string* error);
