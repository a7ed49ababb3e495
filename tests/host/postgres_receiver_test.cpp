// tests/host/postgres_receiver_test.cpp — the receiver on a real PostgreSQL server that goes
// away and comes back: /healthz and store_up say so, new calls are refused meanwhile, the
// outage is logged at warning and its end at notice, and a call's arrival brings the store back
// without waiting out the back-off.
#include <chrono>
#include <fstream>
#include <sstream>

#include "host/metrics/metrics.h"
#include "host/postgres_rows.h"
#include "host/postgres_server.h"
#include "host/test_caller.h"

namespace {
// The status of GET `target` on the metrics server at ADDR:PORT.
int http_status(const std::string& bound, const char* target) {
    TestCaller client(std::atoi(bound.substr(bound.rfind(':') + 1).c_str()));
    client.send(std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    std::string reply;
    for (int byte; reply.size() < 12 && (byte = client.answer()) >= 0;) reply += static_cast<char>(byte);
    return reply.size() >= 12 ? std::atoi(reply.substr(9, 3).c_str()) : -1;
}

// One claim and the end of the file: ACK, or what came instead.
int one_claim_call(int port, const std::string& line) {
    TestCaller caller(port);
    caller.send("\r" + frame_of(line));
    int answer = caller.answer();
    if (answer == ACK) {
        caller.send("\x04");
        caller.answer();
    }
    return answer;
}

std::string log_line_with(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) return line;
    return "";
}

TEST(PostgresReceiver, WhileTheDatabaseIsDownHealthzFailsCallsAreRefusedAndTheNextCallBringsItBack) {
    REQUIRE_POSTGRES(server);
    std::string uri = server.fresh_database();
    auto store = open_or_fail(receiver(uri, "north"));
    ASSERT_TRUE(store);
    TempDir dir;
    std::string log = dir.path + "/host.log";
    ServeOptions o;
    o.listen = {"tcp://127.0.0.1:0"};
    o.answer_delay = 0;
    o.threads = 1;
    RunningHost host(o, *store, log);
    ASSERT_TRUE(host.opened()) << host.error();
    std::string bound, error;
    auto metrics = MetricsServer::start("tcp://127.0.0.1:0", bound, error);
    ASSERT_TRUE(metrics) << error;
    ASSERT_EQ(one_claim_call(host.port(), "BEFORE"), ACK);
    EXPECT_EQ(http_status(bound, "/healthz"), 200);

    ASSERT_TRUE(server.stop("immediate"));
    EXPECT_NE(one_claim_call(host.port(), "WHILE DOWN"), ACK);
    int status = 200;
    for (int i = 0; i < 100 && status == 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = http_status(bound, "/healthz");
    }
    EXPECT_EQ(status, 503) << "the store fails: /healthz says so";
    EXPECT_NE(metrics_text().find("\nzantcomm_host_store_up 0\n"), std::string::npos);
    // Long enough for the back-off between attempts to have reached its longest (8 s): without a
    // call to hurry it, the next attempt would come seconds after the database is back.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_TRUE(server.start_again());
    // Calls 100 ms apart: the first ones may be refused, but each starts an attempt at once.
    int answer = -1;
    for (int dial = 0; dial < 12 && answer != ACK; ++dial) {
        answer = one_claim_call(host.port(), "AFTER");
        if (answer != ACK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answer, ACK) << "calls are taken again soon after the database accepts connections";
    EXPECT_EQ(http_status(bound, "/healthz"), 200);
    host.stop();
    std::string down = log_line_with(log, "out of reach"), back = log_line_with(log, "writing again");
    EXPECT_NE(down.find(" warning "), std::string::npos) << down;
    EXPECT_NE(back.find(" notice "), std::string::npos) << back;
    std::string not_stored = log_line_with(log, "not stored, no ACK");
    EXPECT_NE(not_stored.find(" warning "), std::string::npos) << not_stored;
}
}  // namespace
