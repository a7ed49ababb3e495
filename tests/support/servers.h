// tests/support/servers.h — a test that needs a server (PostgreSQL, pgbouncer, haproxy, ser2net)
// skips, saying why, where this machine cannot give it one. Where ZANTCOMM_TESTS_NEED_SERVERS=1
// (CI, make mutants) the same absence fails it: there a skip would pass unseen, and a mutant no
// test looked at would count as caught or survive without a word.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool servers_are_required() {
    const char* need = std::getenv("ZANTCOMM_TESTS_NEED_SERVERS");
    return need != nullptr && std::strcmp(need, "1") == 0;
}

// In a test's body: ends it, as a skip or as a failure, when the server is not there.
#define REQUIRE_SERVER(available, why)                                                       \
    if (!(available)) {                                                                      \
        if (servers_are_required()) GTEST_FAIL() << (why) << " (ZANTCOMM_TESTS_NEED_SERVERS=1)"; \
        GTEST_SKIP() << (why);                                                               \
    }
