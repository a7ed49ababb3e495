// src/host/store/store.cpp — the one door: which store a target names, and what both share.
#include "host/store/store.h"

#include <cstdio>
#include <ctime>

#include "host/store/backends.h"

namespace {
constexpr const char* SQLITE_PREFIX = "sqlite:";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void utc_text(const timespec& at, char* out, size_t size) {
    tm parts{};
    gmtime_r(&at.tv_sec, &parts);
    // 19 characters and the ending null fit here; with ".123Z" added, callers need room for 25.
    // Dividing the nanoseconds truncates, so 999999999 gives 999 and never a fourth digit.
    char seconds[24];
    std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(out, size, "%s.%03ldZ", seconds, at.tv_nsec / 1000000);
}
}  // namespace

bool is_database_uri(const std::string& target) {
    return starts_with(target, "postgresql://") || starts_with(target, "postgres://");
}

std::string store_shown(const std::string& target) {
    if (!is_database_uri(target)) return target;
    std::string shown = target;
    size_t authority = shown.find("://") + 3;
    size_t at = shown.find('@', authority);
    size_t colon = shown.find(':', authority);
    if (at != std::string::npos && colon < at && shown.find('/', authority) > at) shown.replace(colon + 1, at - colon - 1, "***");
    for (size_t p = shown.find("password="); p != std::string::npos; p = shown.find("password=", p + 1)) {
        size_t end = shown.find('&', p);
        shown.replace(p + 9, (end == std::string::npos ? shown.size() : end) - p - 9, "***");
    }
    return shown;
}

std::unique_ptr<Store> open_store(const StoreOptions& options, std::string& error) {
    if (is_database_uri(options.path)) return open_postgres_store(options, error);
    // "sqlite:/var/calls.db" loses 7 characters and gives "/var/calls.db". It goes along
    // separately because options.path keeps the prefix.
    std::string path = starts_with(options.path, SQLITE_PREFIX) ? options.path.substr(std::char_traits<char>::length(SQLITE_PREFIX)) : options.path;
    return open_sqlite_store(options, path, error);
}

std::string caller_of(const CallRow& call) {
    if (!call.subject.empty()) return "subject " + call.subject;
    // A caller's next call can come from another port, so the port is dropped. The last colon is
    // the one sought, which leaves an IPv6 address whole.
    size_t port = call.peer.rfind(':');
    return "address " + (port == std::string::npos ? call.peer : call.peer.substr(0, port));
}

void utc_now_text(char* out, size_t size) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    utc_text(now, out, size);
}

std::string utc_now_text() {
    char text[32];
    utc_now_text(text, sizeof text);
    return text;
}

std::string utc_text_before(int seconds) {
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec -= seconds;
    char text[32];
    utc_text(at, text, sizeof text);
    return text;
}

bool Store::calls(std::vector<CallRow>& out, std::string& error) {
    // Rows are appended without clearing out, and those gathered before a failed read stay there.
    return each_call(CallFilter{}, [&out](const CallRow& row) {
        out.push_back(row);
        return true;
    }, error);
}

bool Store::claims(int64_t call, std::vector<ClaimRow>& out, std::string& error) {
    return each_claim(call, [&out](const ClaimRow& row) {
        out.push_back(row);
        return true;
    }, error);
}
