// tests/host/postgres_server.h — a real PostgreSQL server for a test (tests/support/postgres.sh),
// a fresh database in it for each use, and plain SQL as its administrator would type it.
#pragma once
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/scratch_dir.h"
#include "support/servers.h"

class PostgresServer {
public:
    // Started on first use, shared by the tests of one process, stopped when the process ends.
    static PostgresServer& get() {
        static PostgresServer server;
        return server;
    }
    bool up() const { return !uri_.empty(); }
    const std::string& why_not() const { return why_not_; }
    const std::string& dir() const { return dir_; }

    // The URI of a database of its own.
    std::string fresh_database(std::string* named = nullptr) {
        std::string name = "t" + std::to_string(++databases_);
        if (named) *named = name;
        sql("CREATE DATABASE " + name);
        return "postgresql://zantcomm@/" + name + "?host=" + dir_;
    }

    // One statement, on the database the URI names (the server's own by default); false on an error.
    bool sql(const std::string& statement, const std::string& uri = "") {
        PGconn* c = PQconnectdb((uri.empty() ? uri_ : uri).c_str());
        PGresult* r = PQexec(c, statement.c_str());
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok) ADD_FAILURE() << statement << ": " << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
        return ok;
    }

    std::string value(const std::string& query, const std::string& uri) {
        PGconn* c = PQconnectdb(uri.c_str());
        PGresult* r = PQexec(c, query.c_str());
        std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "?";
        PQclear(r);
        PQfinish(c);
        return out;
    }

    bool stop(const char* mode) { return script("stop " + dir_ + " " + mode) == 0; }
    bool start_again() { return script("start-again " + dir_) == 0; }

    // A streaming standby of this server (its folder), or empty with the reason in `why`.
    std::string standby(std::string& why) { return folder_from("bash " + source_dir() + "/tests/support/postgres.sh standby " + dir_ + " " + std::to_string(getpid()), why); }
    bool promote(const std::string& standby_dir) { return script("promote " + standby_dir) == 0; }
    bool stop_standby(const std::string& standby_dir) { return script("stop " + standby_dir + " fast") == 0; }
    bool start_standby(const std::string& standby_dir) { return script("start-again " + standby_dir) == 0; }
    // Debian's pgbouncer in front of this server, in `mode` (transaction or session): its folder.
    std::string pgbouncer(const char* mode, std::string& why) {
        return folder_from("bash " + source_dir() + "/tests/support/pgbouncer.sh start " + dir_ + " " + mode + " " + std::to_string(getpid()), why);
    }

    ~PostgresServer() {
        if (up()) stop("immediate");
    }

private:
    PostgresServer() {
        std::string command = "bash " + source_dir() + "/tests/support/postgres.sh start " + std::to_string(getpid()) + " 2>&1";
        FILE* out = popen(command.c_str(), "r");
        std::string text;
        char buffer[512];
        while (out && fgets(buffer, sizeof buffer, out)) text += buffer;
        int status = out ? pclose(out) : -1;
        // The last two lines are the folder and the URI; what the script said comes before.
        while (!text.empty() && text.back() == '\n') text.pop_back();
        size_t last = text.rfind('\n');
        size_t before = last == std::string::npos || last == 0 ? std::string::npos : text.rfind('\n', last - 1);
        if (status != 0 || last == std::string::npos) {
            why_not_ = "no PostgreSQL server for the tests: " + text;
            return;
        }
        dir_ = text.substr(before == std::string::npos ? 0 : before + 1, last - (before == std::string::npos ? 0 : before + 1));
        uri_ = text.substr(last + 1);
    }

    // The last line a script printed; empty, and all it said in `why`, where it failed.
    static std::string folder_from(const std::string& command, std::string& why) {
        FILE* out = popen((command + " 2>&1").c_str(), "r");
        std::string text;
        char buffer[512];
        while (out && fgets(buffer, sizeof buffer, out)) text += buffer;
        int status = out ? pclose(out) : -1;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (status != 0) {
            why = text;
            return "";
        }
        size_t last = text.rfind('\n');
        return last == std::string::npos ? text : text.substr(last + 1);
    }

    int script(const std::string& arguments) {
        return std::system(("bash " + source_dir() + "/tests/support/postgres.sh " + arguments + " >/dev/null 2>&1").c_str());
    }

    std::string dir_, uri_, why_not_;
    int databases_ = 0;
};

// In a test: the server, or the test skipped (failed where servers are required) saying why.
#define REQUIRE_POSTGRES(server)                     \
    PostgresServer& server = PostgresServer::get(); \
    REQUIRE_SERVER(server.up(), server.why_not())
