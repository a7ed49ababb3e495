// src/platform/linux/net/phonebook.h — the network modem's phone book: lines "NUMBER URL [URL...]",
// whose URLs are tried in the order given. A dialled number is looked up as a modem dials it:
// without blanks, dashes, dots, parentheses and the dial modifiers (, W @ ! ; T P). UTF-8 or
// ASCII, a byte-order mark skipped, lines ended by LF, CR LF or CR.
#pragma once
#include <string>
#include <vector>

#include "platform/linux/net/net_address.h"

struct PhonebookEntry {
    std::string number;                // as compared
    std::vector<NetAddress> addresses;   // one at least
};

struct Phonebook {
    std::string path;
    std::vector<PhonebookEntry> entries;
};

std::string phonebook_number(const std::string& dialled);   // the number as compared

// The book in `text`; false, with the first malformed line's number and why, for a bad one.
bool parse_phonebook(const std::string& text, Phonebook* book, std::string* error);
// Reads and parses FILE; false with the reason ("FILE:LINE: ..." for a malformed line). A file
// that others than its owner and root could have changed is refused.
bool load_phonebook(const std::string& path, Phonebook* book, std::string* error);
// --phonebook's default: $XDG_CONFIG_HOME/zantcomm/phonebook (~/.config when unset), then
// /etc/zantcomm/phonebook; the first that exists, or "" when neither does.
std::string default_phonebook_path(std::vector<std::string>* looked_in);

const PhonebookEntry* phonebook_find(const Phonebook& book, const std::string& dialled);
