// src/host/store/store.cpp — the one door: which store a target names, and what both share.
#include "host/store/store.h"

#include <cstdio>
#include <ctime>

#include "host/store/backends.h"

namespace {
// Picks a store's backend from its target string, replaces passwords in targets and messages, and
// writes times as UTC text. is_database_uri() is the test they share: open_store() chooses by it,
// and store_shown() and uri_password() return early on other targets, before they count on finding
// "://". secrets_masked() uses both helpers, taking the target's own password first and then the
// URIs within the text. The gathered reads at the end pass a collecting visitor to each_call() and
// each_claim().
constexpr const char* SQLITE_PREFIX = "sqlite:";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Milliseconds are cut, not rounded: 7,999,999 ns gives .007. With a four-digit year the text is
// 24 characters, so `out` needs 25 bytes; the fixed widths let times be compared as text.
void utc_text(const timespec& at, char* out, size_t size) {
    tm parts{};
    gmtime_r(&at.tv_sec, &parts);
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

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "p%40" gives 4 * 16 + 0 = 64, so "p@". A '%'
        // without two hex digits after it is copied as it stands.
        int high = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else out += text[i];
    }
    return out;
}

// The password of a URI's user part, as written; empty where it has none.
std::string uri_password(const std::string& target) {
    if (!is_database_uri(target)) return "";
    size_t authority = target.find("://") + 3;
    size_t at = target.find('@', authority);
    size_t colon = target.find(':', authority);
    if (at == std::string::npos || colon >= at) return "";
    return target.substr(colon + 1, at - colon - 1);
}

void replace_all(std::string& text, const std::string& what, const char* with) {
    // An empty `what` would match at each new position while the text grew by `with`, and the loop
    // would not end.
    if (what.empty()) return;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + std::char_traits<char>::length(with)))
        text.replace(p, what.size(), with);
}

bool ends_word(char c) { return c == ' ' || c == '"' || c == '\'' || c == '\n' || c == '\t'; }
}  // namespace

std::string secrets_masked(const std::string& text, const std::string& target) {
    std::string out = text;
    std::string password = uri_password(target);
    replace_all(out, password, "***");
    // A message may quote the password as the URI writes it or as it decodes, so p%40ss and p@ss
    // are both looked for.
    replace_all(out, percent_decoded(password), "***");
    for (const char* scheme : {"postgresql://", "postgres://"})
        for (size_t p = out.find(scheme); p != std::string::npos; p = out.find(scheme, p + 1)) {
            size_t end = p;
            while (end < out.size() && !ends_word(out[end])) ++end;
            std::string shown = store_shown(out.substr(p, end - p));
            out.replace(p, end - p, shown);
        }
    for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
        size_t end = p + 9;
        while (end < out.size() && !ends_word(out[end]) && out[end] != '&') ++end;
        out.replace(p + 9, end - p - 9, "***");
    }
    return out;
}

std::unique_ptr<Store> open_store(const StoreOptions& options, std::string& error) {
    if (is_database_uri(options.path)) return open_postgres_store(options, error);
    std::string path = starts_with(options.path, SQLITE_PREFIX) ? options.path.substr(std::char_traits<char>::length(SQLITE_PREFIX)) : options.path;
    return open_sqlite_store(options, path, error);
}

std::string caller_of(const CallRow& call) {
    if (!call.subject.empty()) return "subject " + call.subject;
    // The last colon parts the port, so the colons of an IPv6 address stay: "[::1]:5000" gives
    // "address [::1]". The leading word keeps a subject from ever equalling an address.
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
    // Rows are appended to whatever `out` holds already, and after a failed read those visited
    // before it stay there.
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
