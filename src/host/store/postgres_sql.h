// src/host/store/postgres_sql.h — the PostgreSQL store's tables and statements; private to the room.
// A batch is a few set statements over arrays, whatever its size, so that one pipeline of a
// fixed few messages carries it: one round trip, and no risk of both sides blocking on a full
// socket.
#pragma once

namespace pg_sql {
// Taken while the tables are made, so that two receivers starting at once make them once.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7310359151338496001)";
// The tables as this receiver writes them; version 1 lacked the lease and the count of
// acknowledged claims not stored, version 2 the already-received flag of a claim.
constexpr int VERSION = 3;

constexpr const char* VERSION_TABLE = "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)";
constexpr const char* READ_VERSION = "SELECT version FROM schema_version";
constexpr const char* TABLES =
    "CREATE SEQUENCE call_numbers;"
    "CREATE TABLE receivers (name text PRIMARY KEY, heard timestamptz NOT NULL, holder text, lease_until timestamptz);"
    "CREATE TABLE calls (id bigint PRIMARY KEY, receiver text NOT NULL, listener text NOT NULL, peer text NOT NULL,"
    " caller text NOT NULL, tls_subject text, started text NOT NULL, ended text, outcome text NOT NULL, reason text,"
    " frames integer NOT NULL, acknowledged integer NOT NULL, naks integer NOT NULL, possible_resends integer NOT NULL,"
    " acknowledged_not_stored integer NOT NULL DEFAULT 0);"
    "CREATE INDEX calls_by_caller ON calls (caller);"
    "CREATE INDEX calls_open ON calls (receiver) WHERE outcome = 'open';"
    "CREATE TABLE claims (call bigint NOT NULL, sequence integer NOT NULL, data bytea NOT NULL, lrc smallint NOT NULL,"
    " received text NOT NULL, possible_resend boolean NOT NULL, resubmit_of_call bigint, resubmit_of_sequence integer,"
    " unacknowledged boolean NOT NULL DEFAULT false, caller text, already_received boolean NOT NULL DEFAULT false,"
    " PRIMARY KEY (call, sequence));"
    "CREATE INDEX claims_by_caller ON claims (caller, data);"
    "CREATE INDEX claims_resubmitted ON claims (call, resubmit_of_call, resubmit_of_sequence)"
    " WHERE resubmit_of_call IS NOT NULL;"
    "INSERT INTO schema_version VALUES (3);";
constexpr const char* UPGRADE_FROM_1 =
    "ALTER TABLE receivers ADD COLUMN holder text, ADD COLUMN lease_until timestamptz;"
    "ALTER TABLE calls ADD COLUMN acknowledged_not_stored integer NOT NULL DEFAULT 0;"
    "UPDATE schema_version SET version = 2;";
// From version 2: a claim's earlier copy in a call that completed told from one in a call that
// did not.
constexpr const char* UPGRADE_FROM_2 =
    "ALTER TABLE claims ADD COLUMN already_received boolean NOT NULL DEFAULT false;"
    "UPDATE schema_version SET version = 3;";

constexpr const char* SETTINGS = "SELECT current_setting('synchronous_commit'), current_setting('fsync')";
// Whether a commit waits for a standby, how many confirm commits, and how many stream at all
// (rows of pg_stat_replication are visible to any role; its sync_state only to some).
constexpr const char* REPLICATION =
    "SELECT current_setting('synchronous_standby_names') <> ''"
    " AND current_setting('synchronous_commit') IN ('on', 'remote_write', 'remote_apply'),"
    " (SELECT count(*) FROM pg_stat_replication WHERE sync_state IN ('sync', 'quorum')),"
    " (SELECT count(*) FROM pg_stat_replication)";

// The name guard: a lease in a table, not a session lock, so that a pooler's shared connections
// keep it. $1 the name, $2 this process, $3 the lease's seconds. Taken only when free, expired,
// or already ours; where another holds it the division fails and so does the whole transaction,
// so that nothing is committed under a name this receiver does not hold.
constexpr const char* LEASE =
    "WITH taken AS (INSERT INTO receivers (name, heard, holder, lease_until)"
    " VALUES ($1, now(), $2, now() + make_interval(secs => $3::double precision))"
    " ON CONFLICT (name) DO UPDATE SET heard = now(), holder = $2, lease_until = EXCLUDED.lease_until"
    " WHERE receivers.holder IS NULL OR receivers.holder = $2 OR receivers.lease_until < now() RETURNING 1)"
    " SELECT 1 / count(*)::integer FROM taken";
// A clean stop gives the name back at once. $1 the name, $2 this process.
constexpr const char* RELEASE = "UPDATE receivers SET holder = NULL, lease_until = NULL WHERE name = $1 AND holder = $2";

// $1..$13: arrays of one call row each, the latest of each call only; $14 the receiver.
// A row says how many claims the receiver acknowledged, each acknowledged only once committed:
// fewer claims on record than that means commits were lost (a failover to a standby that had
// not received them). The difference is kept, never lowered, and such a call is not complete.
// The rows with a difference come back, so that each is reported.
constexpr const char* UPSERT_CALLS =
    "INSERT INTO calls AS c (id, receiver, listener, peer, caller, tls_subject, started, ended, outcome, reason, frames,"
    " acknowledged, naks, possible_resends, acknowledged_not_stored)"
    " SELECT u.id, $14, u.listener, u.peer, u.caller, u.subject, u.started, u.ended,"
    " CASE WHEN u.missing > 0 AND u.outcome = 'complete' THEN 'cut off' ELSE u.outcome END,"
    " CASE WHEN u.missing > 0 AND u.outcome = 'complete' THEN 'acknowledged claims not stored' ELSE u.reason END,"
    " u.frames, u.acknowledged, u.naks, u.resends, u.missing"
    " FROM (SELECT v.*, GREATEST(0, v.acknowledged - (SELECT count(*) FROM claims k WHERE k.call = v.id)) AS missing"
    " FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[],"
    " $9::text[], $10::integer[], $11::integer[], $12::integer[], $13::integer[])"
    " AS v(id, listener, peer, caller, subject, started, ended, outcome, reason, frames, acknowledged, naks, resends)) u"
    " ON CONFLICT (id) DO UPDATE SET tls_subject = EXCLUDED.tls_subject, caller = EXCLUDED.caller,"
    " ended = EXCLUDED.ended, outcome = CASE WHEN c.acknowledged_not_stored > 0 AND EXCLUDED.outcome = 'complete'"
    " THEN 'cut off' ELSE EXCLUDED.outcome END,"
    " reason = CASE WHEN c.acknowledged_not_stored > 0 AND EXCLUDED.outcome = 'complete'"
    " THEN 'acknowledged claims not stored' ELSE EXCLUDED.reason END, frames = EXCLUDED.frames,"
    " acknowledged = EXCLUDED.acknowledged, naks = EXCLUDED.naks, possible_resends = EXCLUDED.possible_resends,"
    " acknowledged_not_stored = GREATEST(c.acknowledged_not_stored, EXCLUDED.acknowledged_not_stored)"
    " RETURNING c.id, c.caller, c.acknowledged_not_stored";

// $1: every claim's data end to end, $8 bytes each; $2..$6 arrays; $7 the oldest time a
// resubmission is looked for. The earlier copy: an equal claim of the same caller (kept with each
// claim, so that the look is among that caller's equal claims only, however many calls share an
// address) in another call, not already matched by a claim of this call
// (a file may hold equal lines); the latest such call, and whether it completed. A batch holds one claim a call at most, so the claims it
// matches against are all committed.
constexpr const char* INSERT_CLAIMS =
    "INSERT INTO claims (call, sequence, data, lrc, received, possible_resend, resubmit_of_call, resubmit_of_sequence, caller,"
    " already_received)"
    " SELECT n.call, n.sequence, n.data, n.lrc, n.received, n.resend, e.call, e.sequence, me.caller, COALESCE(e.complete, false)"
    " FROM (SELECT u.call, u.sequence, substring($1::bytea FROM ((u.i - 1) * $8::integer + 1)::integer FOR $8::integer) AS data,"
    "       u.lrc, u.received, u.resend"
    "       FROM unnest($2::bigint[], $3::integer[], $4::smallint[], $5::text[], $6::boolean[])"
    "       WITH ORDINALITY AS u(call, sequence, lrc, received, resend, i)) n"
    " LEFT JOIN calls me ON me.id = n.call"
    " LEFT JOIN LATERAL (SELECT k.call, k.sequence, c.outcome = 'complete' AS complete FROM claims k JOIN calls c ON c.id = k.call"
    "   WHERE k.caller = me.caller AND k.data = n.data AND k.call <> n.call"
    "   AND k.received >= $7 AND NOT EXISTS (SELECT 1 FROM claims m WHERE m.call = n.call"
    "       AND m.resubmit_of_call = k.call AND m.resubmit_of_sequence = k.sequence)"
    "   ORDER BY c.started DESC, c.id DESC, k.sequence LIMIT 1) e ON true";

// $1 the time, $2 this receiver, $3 seconds of silence after which another's calls are dead.
// $4: only other receivers (a receiver that starts closes its own name's calls too).
// The counts taken again from what is on record, as in the SQLite store.
constexpr const char* CLOSE_ABANDONED =
    "UPDATE calls SET ended = $1, outcome = 'cut off', reason = 'the receiver ' || receiver || ' stopped',"
    " frames = frames + GREATEST(0, (SELECT COUNT(*) FROM claims WHERE call = calls.id) - acknowledged),"
    " acknowledged = GREATEST(acknowledged, (SELECT COUNT(*) FROM claims WHERE call = calls.id) - 1),"
    " possible_resends = (SELECT COUNT(*) FROM claims WHERE call = calls.id AND possible_resend)"
    " WHERE outcome = 'open' AND ((receiver = $2 AND NOT $4) OR receiver IN (SELECT name FROM receivers"
    "   WHERE name <> $2 AND heard < now() - make_interval(secs => $3)))";

constexpr const char* CALL_NUMBERS = "SELECT nextval('call_numbers') FROM generate_series(1, $1)";

// $1, $2: arrays of the (call, sequence) of claims whose commit's outcome was not seen.
constexpr const char* FOUND = "SELECT count(*) FROM claims k JOIN unnest($1::bigint[], $2::integer[]) AS u(call, sequence)"
                              " ON k.call = u.call AND k.sequence = u.sequence";
constexpr const char* MARK_UNACKNOWLEDGED =
    "UPDATE claims k SET unacknowledged = true FROM unnest($1::bigint[], $2::integer[]) AS u(call, sequence)"
    " WHERE k.call = u.call AND k.sequence = u.sequence";

constexpr const char* SELECT_CALLS =
    "SELECT id, listener, peer, tls_subject, started, ended, outcome, reason, frames, acknowledged, naks,"
    " possible_resends, receiver, acknowledged_not_stored,"
    " (SELECT count(*) FROM claims k WHERE k.call = calls.id AND k.resubmit_of_call IS NOT NULL AND NOT k.already_received),"
    " (SELECT count(*) FROM claims k WHERE k.call = calls.id AND k.resubmit_of_call IS NOT NULL AND k.already_received)"
    " FROM calls WHERE started COLLATE \"C\" >= $1 AND ($2::text IS NULL OR outcome = $2) ORDER BY id";
constexpr const char* SELECT_CLAIMS =
    "SELECT call, sequence, data, lrc, received, possible_resend, COALESCE(resubmit_of_call, 0),"
    " COALESCE(resubmit_of_sequence, 0), unacknowledged OR sequence > (SELECT acknowledged FROM calls c WHERE c.id = claims.call),"
    " already_received, (SELECT acknowledged_not_stored FROM calls c WHERE c.id = claims.call)"
    " FROM claims WHERE $1::bigint = 0 OR call = $1 ORDER BY call, sequence";
}  // namespace pg_sql
