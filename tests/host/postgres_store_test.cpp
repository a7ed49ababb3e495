// tests/host/postgres_store_test.cpp — the shared store against a real PostgreSQL server: several
// receivers on one database, its tables and their version, the durability it insists on, calls a
// dead receiver left, and a database that goes away and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "host/host_frames.h"
#include "host/postgres_rows.h"
#include "host/postgres_server.h"
#include "host/store/store.h"

namespace {
TEST(PostgresStore, TwoReceiversShareOneDatabaseAndNeverReuseACallNumber) {
    REQUIRE_POSTGRES(server);
    std::string uri = server.fresh_database();
    auto a = open_or_fail(receiver(uri, "north"));
    auto b = open_or_fail(receiver(uri, "south"));
    ASSERT_TRUE(a && b);
    std::set<int64_t> seen;
    std::string error;
    for (int i = 0; i < 300; ++i) {   // past one block of numbers each
        // Taking turns makes the two receivers draw their blocks of numbers interleaved, where an
        // overlap would show as a failed insert into the set.
        for (Store* s : {a.get(), b.get()}) {
            int64_t id = s->next_call_id();
            ASSERT_GT(id, 0);
            EXPECT_TRUE(seen.insert(id).second) << "call number " << id << " given twice";
        }
    }
    int64_t from_a = a->next_call_id(), from_b = b->next_call_id();
    CallRow ca = call_row(from_a), cb = call_row(from_b);
    // Quotes, a comma and a backslash are the characters that could break the text of an array
    // literal.
    cb.subject = "CN=practice \"7\", O=a\\b";
    ASSERT_TRUE(a->write({ca}, {claim_row(from_a, 1, "FROM NORTH")}, error)) << error;
    // Several calls' claims in one batch, as the commit thread gathers them.
    int64_t third = b->next_call_id();
    ASSERT_TRUE(b->write({cb, call_row(third)}, {claim_row(from_b, 1, "FROM SOUTH"), claim_row(third, 1, "THIRD")}, error)) << error;
    ca.outcome = Outcome::complete;
    ca.ended = utc_now_text();
    ca.reason = "EOT";
    ca.counts = CallCounts{1, 1, 0, 0};
    // The same id with no claims: this updates the row written above, and the claim already stored
    // stays as it is.
    ASSERT_TRUE(a->write({ca}, {}, error)) << error;

    // A restarted receiver goes on from the database's numbers, not from its own.
    a.reset();
    a = open_or_fail(receiver(uri, "north"));
    // The successor's number must be none of the 600 that the loop gave out.
    EXPECT_EQ(seen.count(a->next_call_id()), 0u);

    // Opened for reading only, as the operator's commands do, so it needs no receiver name and can
    // run beside both receivers.
    StoreOptions reading(uri, false);
    auto reader = open_or_fail(reading);
    std::vector<CallRow> calls = calls_of(*reader);
    ASSERT_EQ(calls.size(), 3u);
    // Looks a call up by its number so that the checks do not depend on the order of the rows. The
    // fallback to the first row keeps the reference valid, which the size check above guarantees;
    // a missing call then fails the comparisons below.
    auto call_numbered = [&](int64_t id) -> const CallRow& {
        for (const CallRow& c : calls)
            if (c.id == id) return c;
        return calls[0];
    };
    const CallRow& first = call_numbered(from_a);
    const CallRow& second = call_numbered(from_b);
    EXPECT_EQ(first.receiver, "north");
    EXPECT_EQ(first.outcome, Outcome::complete);
    EXPECT_EQ(first.counts.acknowledged, 1);
    EXPECT_EQ(second.receiver, "south");
    EXPECT_EQ(second.subject, cb.subject) << "quotes and backslashes survive the array literal";
    std::vector<ClaimRow> claims;
    ASSERT_TRUE(reader->claims(from_b, claims, error)) << error;
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(claims[0].frame.data), 10), "FROM SOUTH");
    EXPECT_EQ(claims[0].frame.lrc, lrc_of(claims[0].frame.data));
    // Emptied first, so the count that follows is of this call's claims alone.
    claims.clear();
    ASSERT_TRUE(reader->claims(third, claims, error)) << error;
    ASSERT_EQ(claims.size(), 1u);
    // Compares the full width, padding included; substr cuts off the LRC and the CR that frame_of
    // adds.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(claims[0].frame.data), FRAME_DATA_BYTES), frame_of("THIRD").substr(0, FRAME_DATA_BYTES));
}

TEST(PostgresStore, RefusesTablesOfAnUnknownVersionAndASecondReceiverOfTheSameName) {
    REQUIRE_POSTGRES(server);
    std::string uri = server.fresh_database();
    // Opening an empty database for reading is an error and creates nothing; the tables come with
    // the first serving receiver, opened next.
    EXPECT_NE(open_error(StoreOptions(uri, false)).find("no receiver's tables"), std::string::npos);
    {
        auto first = open_or_fail(receiver(uri, "north"));
        std::string error = open_error(receiver(uri, "north"));
        EXPECT_NE(error.find("another receiver named \"north\""), std::string::npos) << error;
    }
    auto again = open_or_fail(receiver(uri, "north"));   // the first has gone: its name is free
    again.reset();
    // The receiver has to be closed before this, because the version is checked when a store
    // opens.
    server.sql("UPDATE schema_version SET version = 99", uri);
    for (bool serving : {true, false}) {
        std::string error = open_error(StoreOptions(uri, serving));
        EXPECT_NE(error.find("version 99"), std::string::npos) << error;
    }
}

// synchronous_commit for one database, fsync for the whole server (reloaded, as an
// administrator would, and put back).
TEST(PostgresStore, RefusesADatabaseWhoseCommitsAreNotDurableUnlessAllowed) {
    REQUIRE_POSTGRES(server);
    struct Case { const char* setting; const char* off; const char* back; };
    const Case cases[] = {{"synchronous_commit", "ALTER DATABASE DB SET synchronous_commit = off", "ALTER DATABASE DB RESET synchronous_commit"},
                          {"fsync", "ALTER SYSTEM SET fsync = off", "ALTER SYSTEM RESET fsync"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string name;
        std::string uri = server.fresh_database(&name);
        auto on_db = [&name](std::string sql) {
            size_t at = sql.find(" DB ");
            return at == std::string::npos ? sql : sql.replace(at + 1, 2, name);
        };
        server.sql(on_db(c.off));
        server.sql("SELECT pg_reload_conf()");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the reload reaches new sessions
        std::string error = open_error(receiver(uri, "north"));
        EXPECT_NE(error.find(std::string(c.setting) + " is off"), std::string::npos) << error;
        EXPECT_NE(error.find("--allow-async-commit"), std::string::npos) << error;
        StoreOptions allowed = receiver(uri, "north");
        allowed.allow_async_commit = true;
        EXPECT_TRUE(open_or_fail(allowed));
        EXPECT_TRUE(open_or_fail(StoreOptions(uri, false))) << "the operator's reading needs no durability";
        server.sql(on_db(c.back));
        server.sql("SELECT pg_reload_conf()");
    }
}

TEST(PostgresStore, ADeadReceiversOpenCallsAreCutOffByItsSuccessorOrOnceItIsStale) {
    REQUIRE_POSTGRES(server);
    std::string uri = server.fresh_database();
    std::string error;
    {
        auto north = open_or_fail(receiver(uri, "north"));
        auto south = open_or_fail(receiver(uri, "south"));
        ASSERT_TRUE(north->write({call_row(north->next_call_id())}, {}, error)) << error;
        ASSERT_TRUE(south->write({call_row(south->next_call_id())}, {}, error)) << error;
    }   // both die with a call open
    StoreOptions west = receiver(uri, "west");
    auto other = open_or_fail(west);
    // West has another name and nothing is stale yet, so it must leave both calls alone: their
    // receivers could still be serving.
    EXPECT_EQ(other->close_abandoned(utc_now_text(), error), 0) << "both were heard from within the hour";
    // A successor of the same name need not wait for staleness, as holding the name shows that the
    // earlier receiver has gone.
    auto north = open_or_fail(receiver(uri, "north"));
    EXPECT_EQ(north->close_abandoned(utc_now_text(), error), 1) << "north's successor closes north's call";
    // Moves the last sign of life back two hours instead of waiting for it to age.
    server.sql("UPDATE receivers SET heard = now() - interval '2 hours' WHERE name = 'south'", uri);
    EXPECT_EQ(other->close_abandoned(utc_now_text(), error), 1) << "south silent for longer than --stale-after";
    for (const CallRow& c : calls_of(*other)) {
        EXPECT_EQ(c.outcome, Outcome::cut_off);
        // The reason names the receiver that held the call, not the one that closed it: south's
        // call, closed by west, reads "the receiver south stopped".
        EXPECT_EQ(c.reason, "the receiver " + c.receiver + " stopped");
    }
}

TEST(PostgresStore, ADatabaseThatGoesAwayRefusesWritesWithOneReasonAndIsWrittenAgainOnceBack) {
    REQUIRE_POSTGRES(server);
    std::string uri = server.fresh_database();
    auto store = open_or_fail(receiver(uri, "north"));
    std::string error;
    int64_t id = store->next_call_id();
    ASSERT_TRUE(store->write({call_row(id)}, {claim_row(id, 1, "BEFORE")}, error)) << error;
    // An immediate stop skips the orderly shutdown, so BEFORE is there at the end only if its
    // commit was durable.
    ASSERT_TRUE(server.stop("immediate"));
    // Across several attempts to reconnect (it backs off from 250 ms): still one reason.
    std::set<std::string> errors;
    // Thirty rounds of 50 ms last at least 1.5 s, long enough for several attempts at the first
    // backoff of 250 ms.
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(store->write({}, {claim_row(id, 2, "WHILE DOWN")}, error));
        errors.insert(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(errors.size(), 1u) << "one reason for the whole outage: one log line";
    EXPECT_NE(errors.begin()->find("out of reach"), std::string::npos) << *errors.begin();
    EXPECT_EQ(store->next_call_id() > 0, true) << "numbers already taken are still given";
    ASSERT_TRUE(server.start_again());
    errors.clear();
    // Sequence 2 is used again on purpose. Had one of the refused writes been stored after all,
    // the second claim read below would say WHILE DOWN instead of AFTER.
    EXPECT_TRUE(written_within(*store, {}, {claim_row(id, 2, "AFTER")}, errors));
    std::vector<ClaimRow> claims;
    ASSERT_TRUE(store->claims(id, claims, error)) << error;
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(claims[1].frame.data), 5), "AFTER");
}

// The server ends the session inside the batch's transaction, once: the store cannot know
// whether the COMMIT ran, reconnects, finds the claim absent, and writes the batch again.
TEST(PostgresStore, ABatchWhoseConnectionDiedIsReadBackBeforeItIsReported) {
    REQUIRE_POSTGRES(server);
    std::string uri = server.fresh_database();
    auto store = open_or_fail(receiver(uri, "north"));
    std::string error;
    int64_t id = store->next_call_id();
    // A claim of the same call already on record: the read-back looks for the batch's own.
    ASSERT_TRUE(store->write({call_row(id)}, {claim_row(id, 1, "EARLIER")}, error)) << error;
    server.sql("CREATE SEQUENCE kills;"
               "CREATE FUNCTION kill_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
               " IF nextval('kills') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;"
               " RETURN NEW; END $$;"
               "CREATE TRIGGER kill_once AFTER INSERT ON claims FOR EACH ROW EXECUTE FUNCTION kill_once();",
               uri);
    ASSERT_TRUE(store->write({}, {claim_row(id, 2, "KEPT ONCE")}, error)) << error;
    EXPECT_EQ(server.value("SELECT count(*) FROM claims", uri), "2");
    EXPECT_EQ(server.value("SELECT nextval('kills')", uri), "3") << "killed once, written again once";
}
// libpq quotes a connection string it cannot parse, password and all: no message of the store
// carries a password, however the target is written.
TEST(PostgresStore, NoMessageCarriesThePasswordOfATargetItCouldNotOpen) {
    const char* targets[] = {
        "postgres://zc:S3cr3t-pw%21@[::1",
        "postgresql://zc:S3cr3t-pw%21@/db?host=/nonexistent-zantcomm",
        "postgresql://zc@/db?host=/nonexistent-zantcomm&password=S3cr3t-pw%21",
        "postgresql://zc@/db?password=S3cr3t-pw%21&nonsense=1",
        "postgres://zc:S3cr3t-pw!@[::1]:1/db?connect_timeout=1",
    };
    for (const char* target : targets)
        for (bool serving : {true, false}) {
            std::string error = open_error(serving ? receiver(target, "north") : StoreOptions(target, false));
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find("S3cr3t"), std::string::npos) << error;
            EXPECT_EQ(store_shown(target).find("S3cr3t"), std::string::npos) << store_shown(target);
        }
}
// Tables a receiver of the previous version made are brought up to date by the first receiver
// that serves them, their rows kept; the operator's verbs wait for that.
TEST(PostgresStore, TablesOfThePreviousVersionAreBroughtUpToDate) {
    REQUIRE_POSTGRES(server);
    // Each earlier version's tables, made from today's by taking back what came after it.
    const char* const earlier[] = {
        "ALTER TABLE receivers DROP COLUMN holder, DROP COLUMN lease_until; ALTER TABLE calls DROP COLUMN acknowledged_not_stored;"
        " ALTER TABLE claims DROP COLUMN already_received; UPDATE schema_version SET version = 1",
        "ALTER TABLE claims DROP COLUMN already_received; UPDATE schema_version SET version = 2",
    };
    for (const char* back : earlier) {
        SCOPED_TRACE(back);
        std::string uri = server.fresh_database();
        std::string error;
        {
            auto store = open_or_fail(receiver(uri, "north"));
            ASSERT_TRUE(store);
            int64_t id = store->next_call_id();
            ASSERT_TRUE(store->write({call_row(id)}, {claim_row(id, 1, "KEPT")}, error)) << error;
        }
        server.sql(back, uri);
        EXPECT_NE(open_error(StoreOptions(uri, false)).find("a serving receiver brings them up to date"), std::string::npos);
        auto store = open_or_fail(receiver(uri, "north"));
        ASSERT_TRUE(store);
        EXPECT_EQ(server.value("SELECT version FROM schema_version", uri), "3");
        EXPECT_EQ(server.value("SELECT count(*) FROM claims WHERE NOT already_received", uri), "1");
        EXPECT_TRUE(open_or_fail(StoreOptions(uri, false)));
    }
}

// The set-up the manual gives, as written: a login role with a schema of its own for the
// receiver, and a role that may only read for the operator's verbs. Before it, the start names
// the privilege missing and the statement that grants it.
TEST(PostgresStore, TheDocumentedRolesServeAndReadAndAMissingPrivilegeIsNamedWithItsGrant) {
    REQUIRE_POSTGRES(server);
    std::string database;
    server.fresh_database(&database);
    std::string as_admin = "postgresql://zantcomm@/" + database + "?host=" + server.dir();
    auto as = [&](const char* role) { return "postgresql://" + std::string(role) + "@/" + database + "?host=" + server.dir(); };
    server.sql("CREATE ROLE zantcomm_host LOGIN; CREATE ROLE zantcomm_reader LOGIN");
    std::string error = open_error(receiver(as("zantcomm_host"), "north"));
    EXPECT_NE(error.find("permission denied for schema public"), std::string::npos) << error;
    EXPECT_NE(error.find("GRANT CREATE, USAGE ON SCHEMA public TO zantcomm_host;"), std::string::npos) << error;
    EXPECT_NE(error.find("CREATE SCHEMA zantcomm AUTHORIZATION zantcomm_host"), std::string::npos) << error;

    // The manual's commands.
    server.sql("CREATE SCHEMA zantcomm AUTHORIZATION zantcomm_host", as_admin);
    server.sql("ALTER ROLE zantcomm_host SET search_path = zantcomm", as_admin);
    auto store = open_or_fail(receiver(as("zantcomm_host"), "north"));
    ASSERT_TRUE(store);
    int64_t id = store->next_call_id();
    ASSERT_TRUE(store->write({call_row(id)}, {claim_row(id, 1, "READ BACK")}, error)) << error;

    error = open_error(StoreOptions(as("zantcomm_reader"), false));
    EXPECT_NE(error.find("GRANT USAGE ON SCHEMA zantcomm TO zantcomm_reader;"), std::string::npos) << error;
    server.sql("GRANT USAGE ON SCHEMA zantcomm TO zantcomm_reader", as("zantcomm_host"));
    server.sql("GRANT SELECT ON ALL TABLES IN SCHEMA zantcomm TO zantcomm_reader", as("zantcomm_host"));
    server.sql("ALTER ROLE zantcomm_reader SET search_path = zantcomm", as_admin);
    auto reader = open_or_fail(StoreOptions(as("zantcomm_reader"), false));
    ASSERT_TRUE(reader);
    EXPECT_EQ(calls_of(*reader).size(), 1u);
    error = open_error(receiver(as("zantcomm_reader"), "south"));
    EXPECT_NE(error.find("permission denied"), std::string::npos) << error << " (the reader may not serve)";
}
}  // namespace
