// src/launcher/sent_record.cpp — the record's file: read whole, appended under a lock.
#include "launcher/unattended/sent_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "launcher/unattended/run_log.h"
#include "launcher/unattended/state_trust.h"
#include "trust/file_trust.h"

// Keeps the history of files sent as a text file in the state directory: a header line, then one
// tab-separated line an entry. A reader takes the file whole and accepts all of it or none. Adding
// an entry locks the file, checks what is there, then appends and syncs; a file that fails the
// check is first renamed aside. Lookups go by digest from the end, so a later line overrides an
// earlier one. The line writer and the line parser must agree on the fields and their order.
const char* const SENT_RECORD_HEADER = "# zantcomm sent files 1";
const char* const SENT_RECORD_FILE = "sent";
const char* const SENT_STARTED = "started";
const char* const SENT_TRANSFERRED = "transferred";
const char* const SENT_NOT_SENT = "not-sent";

namespace {
constexpr off_t RECORD_MOST_BYTES = 16 * 1024 * 1024;   // decades of nightly lines
constexpr size_t SHA256_HEX = 64;
constexpr char FIELD = '\t';

std::string record_path(const std::string& dir) { return dir + "/" + SENT_RECORD_FILE; }

// Empty text fails, so an empty number field is refused before it reaches a conversion.
bool all_of(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

bool printable(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return !text.empty();
}

// "2026-12-24T22:00:03.120Z" as utc_text writes it, the milliseconds optional.
bool utc_time(const std::string& text) {
    const char* shape = "dddd-dd-ddTdd:dd:dd";
    size_t n = std::strlen(shape);
    // The shape has 19 characters, so with the closing Z the shortest time has 20.
    if (text.size() < n + 1 || text.back() != 'Z') return false;
    for (size_t i = 0; i < n; ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    // What stands between the seconds and the Z: ".120" for a time written by utc_text, or
    // nothing.
    std::string rest = text.substr(n, text.size() - n - 1);
    return rest.empty() || (rest[0] == '.' && rest.size() > 1 && all_of(rest.substr(1), "0123456789"));
}

// A state added to the program must be added here too: a line with an unknown state makes the
// whole record count as damaged.
bool known_state(const std::string& state) {
    return state == SENT_STARTED || state == SENT_TRANSFERRED || state == SENT_NOT_SENT;
}

// A tab or a line end inside a field would break the line apart, and the reader takes
// printable text only.
std::string one_field(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == FIELD || c == '\n' || c == '\r') c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return out;
}

bool read_all(int fd, std::string* text, std::string* error) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return *error = std::strerror(errno), false;
    if (!S_ISREG(st.st_mode)) return *error = "not a regular file", false;
    // Checked before reading, to bound the memory used, and again in the loop, because the file
    // can grow after fstat.
    if (st.st_size > RECORD_MOST_BYTES) return *error = "larger than any record this program writes", false;
    text->clear();
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return *error = std::strerror(errno), false;
        text->append(chunk, static_cast<size_t>(n));
        if (text->size() > static_cast<size_t>(RECORD_MOST_BYTES)) return *error = "grew while read", false;
    }
    return true;
}

// The transfers of a record's text; false and what is wrong, at its line, for a damaged one.
bool parse_record(const std::string& text, std::vector<SentTransfer>* transfers, std::string* damage) {
    // Empty text is sound and gives no transfers, which is how a record file just created gets
    // through.
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Entries are written with their newline, so a missing one means the last append did not
        // finish; the whole record then counts as damaged.
        if (end == std::string::npos) return *damage = "its last line is cut off", false;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (number == 1) {
            if (line != SENT_RECORD_HEADER) return *damage = "its first line is not \"" + std::string(SENT_RECORD_HEADER) + "\"", false;
            continue;
        }
        SentTransfer transfer;
        if (!sent_line_parse(line, &transfer)) return *damage = "line " + std::to_string(number) + " is not a transfer", false;
        transfers->push_back(transfer);
    }
    return true;
}

// write() may take only part of the text; the loop goes on from the byte after the last one taken.
bool write_all(int fd, const std::string& text, std::string* error) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return *error = std::strerror(errno), false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int open_record(const std::string& path, std::string* error) {
    // Read and write on one descriptor, since adding an entry checks the old text first; O_APPEND
    // puts the new line at the end wherever the reading stopped.
    return open_state_file(path, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK, error);
}

// A record made (or started afresh) just now is kept only once its name is on disk too.
bool sync_folder(const std::string& dir, std::string* error) {
    int fd = open_trusted_folder(dir, TrustRules{}, error);
    if (fd < 0) return false;
    // Syncing a file does not surely save its directory entry; that takes an fsync of the folder
    // itself.
    bool synced = fsync(fd) == 0;
    if (!synced) *error = dir + ": " + std::strerror(errno);
    ::close(fd);
    return synced;
}
}  // namespace

std::string default_state_dir() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // An empty or relative value is passed over for HOME, so the record's place never depends on
    // the working directory.
    if (state != nullptr && state[0] == '/') return std::string(state) + "/zantcomm";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/zantcomm";
    return "";
}

bool state_dir_make(const std::string& dir, std::string* error) {
    if (dir.empty()) return *error = "no state directory: set HOME or XDG_STATE_HOME, or give --state-dir", false;
    // The parents as a user's own folders (0700 too: ~/.local/state holds nothing for others).
    for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
        // The search starts at 1 to step over the leading slash: "/home/a/b" makes "/home",
        // "/home/a" and then the whole path. Folders already there are passed by and keep their
        // mode.
        std::string part = slash == std::string::npos ? dir : dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return *error = part + ": " + std::strerror(errno), false;
        if (slash == std::string::npos) break;
    }
    struct stat st{};
    // mkdir's EEXIST is also the answer for a plain file of that name, so the end result is looked
    // at. stat follows links, so a link to a directory will do.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return *error = dir + ": not a directory", false;
    return true;
}

// Only the time and the target are cleaned; the digest and the state go in as given, so the caller
// must supply values the parser accepts.
std::string sent_line(const SentTransfer& t) {
    return t.sha256 + FIELD + std::to_string(t.size) + FIELD + std::to_string(t.claims) + FIELD + one_field(t.time) +
           FIELD + "COM" + std::to_string(t.port) + FIELD + one_field(t.target) + FIELD + t.state;
}

// Splits first and checks every field before the first assignment, so *t is untouched when the
// line is refused. Empty fields are kept by the split, so two tabs in a row still count as a
// field.
bool sent_line_parse(const std::string& line, SentTransfer* t) {
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        size_t end = line.find(FIELD, at);
        fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // Six fields: a line of the first format, always a transfer.
    if (fields.size() != 6 && fields.size() != 7) return false;
    std::string state = fields.size() == 7 ? fields[6] : SENT_TRANSFERRED;
    if (!known_state(state)) return false;
    const char* digits = "0123456789";
    if (fields[0].size() != SHA256_HEX || !all_of(fields[0], "0123456789abcdef")) return false;
    // The length limits rule out overflow in the conversions below: 19 digits stay under 2^64, and
    // 9 digits fit an int.
    if (!all_of(fields[1], digits) || fields[1].size() > 19 || !all_of(fields[2], digits) || fields[2].size() > 9) return false;
    if (!utc_time(fields[3]) || !printable(fields[5])) return false;
    if (fields[4].size() != 4 || fields[4].compare(0, 3, "COM") != 0 || fields[4][3] < '1' || fields[4][3] > '4') return false;
    t->sha256 = fields[0];
    t->size = std::strtoull(fields[1].c_str(), nullptr, 10);
    t->claims = std::atoi(fields[2].c_str());
    t->time = fields[3];
    t->port = fields[4][3] - '0';
    t->target = fields[5];
    t->state = state;
    return true;
}

SentRecord sent_record_load(const std::string& dir) {
    SentRecord record;
    std::string path = record_path(dir), why;
    struct stat st{};
    // A record not there yet is an empty history, not damage; loading never creates the file.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return record;
    int fd = open_state_file(path, O_RDONLY | O_NONBLOCK, &why);
    // Kept apart from damage because the callers treat them differently: an untrusted record stops
    // the run before the dial, a damaged one is logged and read as empty.
    if (fd == TRUST_REFUSED) {
        record.untrusted = why;
        return record;
    }
    if (fd < 0) {
        record.damage = why;
        return record;
    }
    std::string text, error;
    bool read = read_all(fd, &text, &error);
    ::close(fd);
    if (!read) record.damage = path + ": " + error;
    else if (!parse_record(text, &record.transfers, &error)) record.damage = path + ": " + error;
    // Entries parsed before the bad line are dropped too: a part of the history could show a
    // file's older state as its latest.
    if (!record.damage.empty()) record.transfers.clear();
    return record;
}

const SentTransfer* sent_record_find(const SentRecord& record, const std::string& sha256) {
    // Backwards, so that "started" followed by "not-sent" for one digest gives "not-sent". The
    // pointer holds only while the record's vector is unchanged.
    for (auto it = record.transfers.rbegin(); it != record.transfers.rend(); ++it)
        if (it->sha256 == sha256) return &*it;
    return nullptr;
}

// The order matters: lock, read and check, write, sync, close. Closing the descriptor drops the
// lock, so every way out closes it.
bool sent_record_add(const std::string& dir, const SentTransfer& transfer, std::string* error) {
    std::string path = record_path(dir);
    int fd = open_record(path, error);
    if (fd < 0) return false;
    // Runs that end together each append a whole line; the lock keeps the check and the write one step.
    if (flock(fd, LOCK_EX) != 0) {
        *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    std::string text, damage;
    std::vector<SentTransfer> ignored;
    // The parsed entries are not needed, only the verdict: nothing is appended to a file the next
    // load would refuse.
    bool sound = read_all(fd, &text, &damage) && parse_record(text, &ignored, &damage);
    if (!sound) {
        // Kept for whoever looks into it (the last damaged one); the new record starts afresh.
        std::string aside = path + ".damaged";
        // The open descriptor follows the renamed file, so it is closed and the path opened again
        // to create a new one. An earlier NAME.damaged is replaced.
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            *error = path + ": " + damage + ", and it cannot be set aside: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        ::close(fd);
        fd = open_record(path, error);
        if (fd < 0) return false;
        flock(fd, LOCK_EX);
        // Without this the damaged text would still count as content, and the new file would begin
        // without its header.
        text.clear();
    }
    bool fresh = text.empty();
    std::string out = (fresh ? std::string(SENT_RECORD_HEADER) + "\n" : "") + sent_line(transfer) + "\n";
    // True only once the line is on disk; callers rely on that, as the "started" entry must
    // outlast a crash during the call.
    bool written = write_all(fd, out, error) && (fsync(fd) == 0 || (*error = std::strerror(errno), false));
    if (!written) *error = path + ": " + *error;
    ::close(fd);
    // An older file's name is already in the folder, so only a new one needs the folder synced.
    return written && (!fresh || sync_folder(dir, error));
}

bool record_transfer(const RunRecord& record, const std::string& state_dir, std::string* error) {
    if (record.outcome.kind != OutcomeClass::transferred || !record.claims.read) return true;
    // Entries are looked up by digest, and the parser refuses a line without one, so this is
    // reported as a failure instead of written.
    if (record.claims.sha256.empty()) return *error = "the claims file has no SHA-256 (said above)", false;
    // The state is left at its default, SENT_TRANSFERRED, which is right here because any other
    // outcome has already returned.
    SentTransfer sent;
    sent.sha256 = record.claims.sha256;
    sent.size = record.claims.size;
    sent.claims = record.claims.claims;
    char time[40];
    utc_text(record.ended, time, sizeof time);
    sent.time = time;
    sent.port = record.port;
    sent.target = record.target;
    std::string dir = state_dir.empty() ? default_state_dir() : state_dir;
    return state_dir_make(dir, error) && sent_record_add(dir, sent, error);
}
