// src/platform/linux/net/file_trust.h — whether a file that decides where claims go could have been
// changed by someone other than its owner and root: the file itself, or a folder on its way
// from the root, which could swap it for another. As ssh judges its own configuration: a
// group of one (the owner's own, under user private groups) may write; a sticky folder (/tmp)
// lets nobody swap a file they do not own.
#pragma once
#include <string>

// False with the reason, naming the file or folder and its mode, when it is not to be trusted.
bool trusted_file(const std::string& path, std::string* why);
