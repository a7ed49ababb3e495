// tests/host/postgres_topology_test.cpp — the shared store where carriers run it: behind
// Debian's pgbouncer, with a name held as a lease across outages, a server process that stops
// answering, and a streaming standby promoted after the primary was stopped hard. Real servers
// started by the tests; nothing of them is imitated.
#include <signal.h>

#include <atomic>
#include <future>
#include <map>

#include "host/metrics/metrics.h"
#include "host/postgres_rows.h"
#include "host/postgres_server.h"

namespace {
// The server process serving this receiver's connection (its application_name says whose).
int backend_of(PostgresServer& server, const std::string& uri, const std::string& name) {
    return std::atoi(server.value("SELECT pid FROM pg_stat_activity WHERE application_name = 'zantcomm-host " + name + "'", uri).c_str());
}

std::string through(const std::string& socket_dir, const std::string& database, const char* port = "5432") {
    return "postgresql://zantcomm@/" + database + "?host=" + socket_dir + "&port=" + port;
}

// Two receivers writing calls and claims while the operator's verbs read through the same pool
// of two server connections: no statement or lock of one transaction is expected in the next.
TEST(PostgresTopology, ThroughPgbouncerEveryBatchIsStoredAndANameInUseIsRefusedEveryTime) {
    REQUIRE_POSTGRES(server);
    for (const char* mode : {"transaction", "session"}) {
        SCOPED_TRACE(mode);
        std::string database, why;
        server.fresh_database(&database);
        std::string bouncer = server.pgbouncer(mode, why);
        REQUIRE_SERVER(!bouncer.empty(), why);
        std::string uri = through(bouncer, database, "6432");
        auto north = open_or_fail(receiver(uri, "north"));
        auto south = open_or_fail(receiver(uri, "south"));
        ASSERT_TRUE(north && south);
        std::atomic<bool> done{false};
        std::atomic<int> reads{0}, read_failures{0};
        std::thread reader([&] {
            while (!done) {
                auto verbs = open_store(StoreOptions(uri, false), why);
                std::vector<CallRow> calls;
                std::vector<ClaimRow> claims;
                std::string error;
                if (!verbs || !verbs->calls(calls, error) || !verbs->claims(0, claims, error)) ++read_failures;
                ++reads;
            }
        });
        int written = 0;
        std::string error;
        for (int round = 0; round < 60; ++round)
            for (Store* s : {north.get(), south.get()}) {
                int64_t id = s->next_call_id();
                CallRow row = call_row(id);
                EXPECT_TRUE(s->write({row}, {claim_row(id, 1, "LINE A")}, error)) << error;
                row.counts = CallCounts{1, 1, 0, 0};
                EXPECT_TRUE(s->write({row}, {claim_row(id, 2, "LINE B")}, error)) << error;
                written += 2;
            }
        done = true;
        reader.join();
        EXPECT_GT(reads.load(), 0);
        EXPECT_EQ(read_failures.load(), 0);
        EXPECT_EQ(server.value("SELECT count(*) FROM claims", through(server.dir(), database)), std::to_string(written));
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::string refused = open_error(receiver(uri, "north"));
            EXPECT_NE(refused.find("another receiver named \"north\""), std::string::npos) << refused;
        }
        north.reset();   // a clean stop gives the name back at once
        EXPECT_TRUE(open_or_fail(receiver(uri, "north")));
    }
}

// Lease of 3 s, outages longer than it. The receiver that comes back first holds the name; the
// other is refused, or, if it was the one cut off, writes nothing more under that name.
TEST(PostgresTopology, TheNameIsALeaseThatSurvivesAnOutageAndIsLostToWhoeverTookItWhenExpired) {
    REQUIRE_POSTGRES(server);
    std::string uri = server.fresh_database();
    StoreOptions first = receiver(uri, "north");
    first.lease_seconds = 3;
    auto a = open_or_fail(first);
    ASSERT_TRUE(a);
    std::string error;
    int64_t id = a->next_call_id();
    ASSERT_TRUE(a->write({call_row(id)}, {claim_row(id, 1, "BEFORE")}, error)) << error;

    ASSERT_TRUE(server.stop("immediate"));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(server.start_again());
    a->hurry();
    std::set<std::string> errors;
    ASSERT_TRUE(written_within(*a, {}, {claim_row(id, 2, "AFTER")}, errors));
    std::string refused = open_error(first);
    EXPECT_NE(refused.find("holds this name"), std::string::npos) << refused;

    ASSERT_TRUE(server.stop("immediate"));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(server.start_again());
    auto b = open_or_fail(first);   // a's lease has lapsed: b takes the name before a is back
    ASSERT_TRUE(b);
    for (int round = 0; round < 100 && !a->name_lost(); ++round) {
        a->hurry();
        EXPECT_FALSE(a->write({}, {claim_row(id, 3, "UNDER A NAME NOT HELD")}, error));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(a->name_lost());
    EXPECT_FALSE(a->write({}, {claim_row(id, 3, "UNDER A NAME NOT HELD")}, error));
    EXPECT_NE(error.find("holds this name"), std::string::npos) << error;
    EXPECT_EQ(server.value("SELECT count(*) FROM claims WHERE sequence = 3", uri), "0");

    // Connected all along, but its lease lapsed (it stopped committing) and another took it: the
    // next batch commits nothing and says why.
    StoreOptions second = receiver(uri, "south");
    auto c = open_or_fail(second);
    ASSERT_TRUE(c);
    int64_t call = c->next_call_id();
    server.sql("UPDATE receivers SET lease_until = now() - interval '1 second' WHERE name = 'south'", uri);
    auto d = open_or_fail(second);
    ASSERT_TRUE(d);
    EXPECT_FALSE(c->write({call_row(call)}, {claim_row(call, 1, "UNDER A NAME NOT HELD")}, error));
    EXPECT_TRUE(c->name_lost()) << error;
    EXPECT_EQ(server.value("SELECT count(*) FROM claims WHERE call = " + std::to_string(call), uri), "0");
}

// A bound against a hang, far above any commit timeout here; the time is not asserted.
constexpr auto NO_HANG = std::chrono::seconds(30);

// The receiver's server process stopped (SIGSTOP) before it read the batch: the write gives up
// on it at the commit timeout, reads back on a new connection that the claim is absent, and
// writes it there; the stopped process, resumed, finds the claim taken and commits nothing.
TEST(PostgresTopology, AServerProcessThatStopsAnsweringIsLeftAtTheCommitTimeout) {
    REQUIRE_POSTGRES(server);
    std::string uri = server.fresh_database();
    StoreOptions o = receiver(uri, "north");
    o.commit_timeout_ms = 1000;
    std::vector<std::string> warnings;
    o.report = [&warnings](bool, const std::string& text) { warnings.push_back(text); };
    auto store = open_or_fail(o);
    ASSERT_TRUE(store);
    std::string error;
    int64_t id = store->next_call_id();
    ASSERT_TRUE(store->write({call_row(id)}, {claim_row(id, 1, "BEFORE")}, error)) << error;
    int backend = backend_of(server, uri, "north");
    ASSERT_GT(backend, 0);
    ASSERT_EQ(kill(backend, SIGSTOP), 0);
    auto frozen = std::async(std::launch::async, [&] {
        std::string why;
        return store->write({}, {claim_row(id, 2, "WHILE STOPPED")}, why);
    });
    bool returned = frozen.wait_for(NO_HANG) == std::future_status::ready;
    kill(backend, SIGCONT);
    ASSERT_TRUE(returned) << "a write waited on a server process that did not answer";
    EXPECT_TRUE(frozen.get());
    ASSERT_EQ(warnings.size(), 1u) << "the process left behind is said once";
    EXPECT_NE(warnings[0].find("did not return within --commit-timeout"), std::string::npos) << warnings[0];
    std::set<std::string> errors;
    ASSERT_TRUE(written_within(*store, {}, {claim_row(id, 3, "AFTER")}, errors));
    EXPECT_EQ(server.value("SELECT string_agg(sequence::text, ',' ORDER BY sequence) FROM claims", uri), "1,2,3");
}

// A commit that holds its locks past the timeout (a trigger that sleeps): the write fails, no
// ACK; the commit lands afterwards, and the claim is on record as never acknowledged.
TEST(PostgresTopology, ACommitThatReturnsTooLateFailsAndItsClaimIsMarkedUnacknowledged) {
    REQUIRE_POSTGRES(server);
    std::string uri = server.fresh_database();
    StoreOptions o = receiver(uri, "north");
    o.commit_timeout_ms = 1000;
    auto store = open_or_fail(o);
    ASSERT_TRUE(store);
    std::string error;
    int64_t id = store->next_call_id();
    ASSERT_TRUE(store->write({call_row(id)}, {claim_row(id, 1, "BEFORE")}, error)) << error;
    server.sql("CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
               " IF NEW.sequence = 2 THEN PERFORM pg_sleep(3); END IF; RETURN NEW; END $$;"
               "CREATE TRIGGER slow AFTER INSERT ON claims FOR EACH ROW EXECUTE FUNCTION slow();",
               uri);
    auto late = std::async(std::launch::async, [&] {
        std::string why;
        bool ok = store->write({}, {claim_row(id, 2, "IN DOUBT")}, why);
        return std::make_pair(ok, why);
    });
    ASSERT_EQ(late.wait_for(NO_HANG), std::future_status::ready) << "a write waited on a commit for ever";
    auto [ok, why] = late.get();
    EXPECT_FALSE(ok) << "no ACK for a frame whose commit had not returned";
    EXPECT_NE(why.find("--commit-timeout"), std::string::npos) << why;
    std::set<std::string> errors;
    ASSERT_TRUE(written_within(*store, {}, {claim_row(id, 3, "AFTER")}, errors));
    EXPECT_EQ(server.value("SELECT string_agg(sequence || ':' || unacknowledged, ',' ORDER BY sequence) FROM claims", uri),
              "1:false,2:true,3:false");
}

// Calls each with a few claims acknowledged, written while the standby is stopped (an
// asynchronous standby lagging); the primary stopped hard, the standby promoted. The
// receiver, reconnecting through a URI of both hosts, finds what the new primary lacks.
TEST(PostgresTopology, AfterAFailoverEachCallRecordsTheAcknowledgedClaimsTheNewPrimaryLacks) {
    REQUIRE_POSTGRES(server);
    std::string why;
    std::string standby = server.standby(why);
    ASSERT_FALSE(standby.empty()) << why;
    std::string uri = "postgresql://zantcomm@/postgres?host=" + server.dir() + "," + standby + "&target_session_attrs=read-write";
    std::vector<std::string> warnings, errors;
    StoreOptions o = receiver(uri, "north");
    o.report = [&](bool is_error, const std::string& text) { (is_error ? errors : warnings).push_back(text); };
    auto store = open_or_fail(o);
    ASSERT_TRUE(store);
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("none confirms commits"), std::string::npos) << warnings[0];

    std::string error;
    std::map<int64_t, int> acknowledged;   // the callers' own list: what each was sent an ACK for
    auto call_with = [&](int claims) {
        int64_t id = store->next_call_id();
        CallRow row = call_row(id);
        for (int n = 1; n <= claims; ++n) {
            ASSERT_TRUE(store->write({row}, {claim_row(id, n, "LINE " + std::to_string(n))}, error)) << error;
            row.counts = CallCounts{n, n, 0, 0};
            acknowledged[id] = n;
        }
        row.outcome = Outcome::complete;
        row.ended = utc_now_text();
        ASSERT_TRUE(store->write({row}, {}, error)) << error;
    };
    call_with(2);   // on the standby before it lags
    std::string standby_uri = "postgresql://zantcomm@/postgres?host=" + standby;
    for (int i = 0; i < 100 && server.value("SELECT count(*) FROM claims", standby_uri) != "2"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stopped, it receives nothing more; started once the primary is gone, it has only what it had.
    ASSERT_TRUE(server.stop_standby(standby));
    call_with(3);
    call_with(1);
    ASSERT_TRUE(server.stop("immediate"));
    ASSERT_TRUE(server.start_standby(standby));
    ASSERT_TRUE(server.promote(standby));

    std::set<std::string> reasons;
    ASSERT_TRUE(written_within(*store, {}, {}, reasons));
    auto reader = open_or_fail(StoreOptions(standby_uri, false));
    ASSERT_TRUE(reader);
    std::map<int64_t, int> missing;
    for (const CallRow& c : calls_of(*reader)) missing[c.id] = c.acknowledged_not_stored;
    int lost = 0;
    for (auto [id, acked] : acknowledged) {
        std::vector<ClaimRow> claims;
        ASSERT_TRUE(reader->claims(id, claims, error)) << error;
        int held = static_cast<int>(claims.size());
        EXPECT_EQ(missing[id], acked - held) << "call " << id;
        lost += acked - held;
        if (acked > held) {
            bool said = false;
            for (const std::string& e : errors) said = said || e.find("call " + std::to_string(id) + " ") != std::string::npos;
            EXPECT_TRUE(said) << "call " << id << " not reported";
        }
    }
    EXPECT_GT(lost, 0) << "the standby was lagging: the test did not make it lose anything";
}
// The same failover with a synchronous standby and --require-synchronous-standby: nothing is
// written until the standby confirms commits, and then nothing acknowledged is missing.
TEST(PostgresTopology, WithASynchronousStandbyRequiredNoAcknowledgedClaimIsLostInAFailover) {
    REQUIRE_POSTGRES(server);
    std::string why;
    std::string standby = server.standby(why);
    ASSERT_FALSE(standby.empty()) << why;
    std::string uri = "postgresql://zantcomm@/postgres?host=" + server.dir() + "," + standby + "&target_session_attrs=read-write";
    StoreOptions o = receiver(uri, "north");
    o.require_synchronous_standby = true;
    std::vector<std::string> said;
    o.report = [&said](bool, const std::string& text) { said.push_back(text); };
    auto store = open_or_fail(o);
    ASSERT_TRUE(store);
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said.back().find("no call is taken"), std::string::npos) << said.back();
    std::string error;
    int64_t id = store->next_call_id();
    EXPECT_FALSE(store->write({call_row(id)}, {}, error)) << "no standby confirms commits yet";
    EXPECT_NE(error.find("--require-synchronous-standby"), std::string::npos) << error;
    EXPECT_NE(metrics_text().find("\nzantcomm_host_store_synchronous_standbys 0\n"), std::string::npos);

    server.sql("ALTER SYSTEM SET synchronous_standby_names = '*'");
    server.sql("SELECT pg_reload_conf()");
    std::set<std::string> errors;
    CallRow row = call_row(id);
    ASSERT_TRUE(written_within(*store, {row}, {}, errors));
    EXPECT_NE(metrics_text().find("\nzantcomm_host_store_synchronous_standbys 1\n"), std::string::npos) << metrics_text();
    int acknowledged = 0;
    for (int n = 1; n <= 20; ++n) {
        ASSERT_TRUE(store->write({row}, {claim_row(id, n, "LINE " + std::to_string(n))}, error)) << error;
        row.counts = CallCounts{n, n, 0, 0};
        acknowledged = n;
    }
    ASSERT_TRUE(server.stop("immediate"));
    ASSERT_TRUE(server.promote(standby));
    std::string standby_uri = "postgresql://zantcomm@/postgres?host=" + standby;
    EXPECT_EQ(server.value("SELECT count(*) FROM claims", standby_uri), std::to_string(acknowledged));
}
}  // namespace
