// tests/host/metrics_test.cpp — the metrics endpoint as scrapers and strangers meet it, and its
// text as Prometheus's own tools read it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/serve/admission.h"
#include "host/test_caller.h"
#include "support/scratch_dir.h"

namespace {
using Clock = std::chrono::steady_clock;

struct Endpoint {
    std::unique_ptr<MetricsServer> server;
    int port = 0;
    Endpoint() {
        std::string bound, error;
        server = MetricsServer::start("tcp://127.0.0.1:0", bound, error);
        EXPECT_TRUE(server) << error;
        port = std::atoi(bound.substr(bound.rfind(':') + 1).c_str());
    }
};

// The whole answer to `request`, up to the server's close; `reset` says whether the connection
// was reset instead of closed.
std::string exchange(int port, const std::string& request, bool* reset = nullptr) {
    TestCaller client(port);
    client.send(request);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(client.fd(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    if (reset) *reset = n < 0;
    return answer;
}

// Slow clients (a request line never ended, or not a byte) hold every slot: a scrape is still
// answered within a second, the deadline of a request's head.
TEST(MetricsEndpoint, AScrapeIsAnsweredWithinASecondWhileSlowClientsHoldTheSlots) {
    Endpoint e;
    std::vector<std::unique_ptr<TestCaller>> slow;
    for (int i = 0; i < 32; ++i) {
        slow.push_back(std::make_unique<TestCaller>(e.port));
        if (i % 2) slow.back()->send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto asked = Clock::now();
    std::string answer = exchange(e.port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto took = Clock::now() - asked;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_LT(took, std::chrono::seconds(1));
    TestCaller stalled(e.port);   // the head's deadline frees a slot even with no one waiting
    EXPECT_EQ(stalled.answer(2500), -1) << "let go at the deadline of its request's head";
}

// What HTTP/1.1 allows a client to send, answered as it asks: an absolute-form target, HEAD; and
// a head too long gets its 431 read whole, not a reset.
TEST(MetricsEndpoint, AbsoluteTargetsAreServedAndAnOversizedHeadGetsIts431) {
    Endpoint e;
    struct Case { std::string request; const char* status; const char* body; };
    const std::string host = "127.0.0.1:" + std::to_string(e.port);
    const Case cases[] = {
        {"GET http://" + host + "/metrics HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "200 OK", "zantcomm_host_build_info{version="},
        {"GET http://" + host + "/healthz?x=1 HTTP/1.1\r\n\r\n", "200 OK", "ok\n"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "200 OK", "process_start_time_seconds "},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "200 OK", ""},
        {"GET /other HTTP/1.1\r\n\r\n", "404 Not Found", "/metrics or /healthz"},
        {"POST /metrics HTTP/1.1\r\n\r\n", "405 Method Not Allowed", ""},
        {"GET /" + std::string(5 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "431 Request Header Fields Too Large", "too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        bool reset = false;
        std::string answer = exchange(e.port, c.request, &reset);
        EXPECT_FALSE(reset) << "the connection was reset";
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find(c.body), std::string::npos);
    }
}

// Each sample's name, label names and label values, as Prometheus's Python client parses the text.
std::vector<std::string> parsed_samples(const std::string& text, std::string& error) {
    TempDir dir;
    std::string in = dir.path + "/metrics", out = dir.path + "/parsed";
    std::ofstream(in) << text;
    std::string command = "/usr/bin/python3 -c 'import sys\n"
                          "from prometheus_client.parser import text_string_to_metric_families as parse\n"
                          "for f in parse(open(sys.argv[1]).read()):\n"
                          "  for s in f.samples:\n"
                          "    print(f.type, s.name, *[k + \"=\" + v for k, v in sorted(s.labels.items())])' " +
                          in + " >" + out + " 2>&1";
    int status = std::system(command.c_str());
    std::ifstream parsed(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(parsed, line);) lines.push_back(line);
    if (status != 0) error = lines.empty() ? "the parser failed" : lines.back();
    return lines;
}

// The words the manual lists for each label, and the naming rules of Prometheus's exporters.
TEST(Metrics, TheTextParsesAndEveryLabelValueIsADocumentedWord) {
    Admission admission(1, 1);   // names every reason of refusal
    count_call_ended(Outcome::complete, CallCounts{});
    admission.refused(Refusal::proxy_unexpected);
    std::string text = metrics_text();
    if (access("/usr/bin/promtool", X_OK) == 0) {
        TempDir dir;
        std::ofstream(dir.path + "/metrics") << text;
        std::string command = "/usr/bin/promtool check metrics <" + dir.path + "/metrics >" + dir.path + "/said 2>&1";
        int status = std::system(command.c_str());
        std::ifstream said(dir.path + "/said");
        std::string lines((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 0) << lines;
        EXPECT_EQ(lines, "") << "promtool's advice";
    }
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 (and python3-prometheus-client) are not installed";
    std::string error;
    std::vector<std::string> samples = parsed_samples(text, error);
    ASSERT_TRUE(error.empty()) << error;

    std::ifstream manual(source_dir() + "/man/zantcomm-host.1");
    std::string page((std::istreambuf_iterator<char>(manual)), std::istreambuf_iterator<char>());
    const std::set<std::string> documented_labels = {"outcome", "reason", "version", "le"};
    const std::set<std::string> outcomes = {"complete", "cut_off"};   // a refusal is never a call
    const std::set<std::string> refusals = {"max_calls", "peer_share", "handshake_failed", "handshake_timeout", "first_byte_timeout",
                                            "store_failing", "proxy_untrusted", "proxy_invalid", "proxy_unexpected"};
    const std::regex snake("[a-z][a-z0-9_]*");
    std::set<std::string> reasons;
    for (const std::string& line : samples) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::string type, name, label;
        words >> type >> name;
        EXPECT_TRUE(std::regex_match(name, snake));
        if (type == "counter") {
            EXPECT_EQ(name.substr(name.size() - 6), "_total");
        }
        EXPECT_TRUE(name.rfind("zantcomm_host_", 0) == 0 || name.rfind("process_", 0) == 0);
        while (words >> label) {
            std::string key = label.substr(0, label.find('=')), value = label.substr(label.find('=') + 1);
            EXPECT_TRUE(documented_labels.count(key));
            if (key != "outcome" && key != "reason") continue;
            EXPECT_TRUE(std::regex_match(value, snake));
            EXPECT_TRUE((key == "outcome" ? outcomes : refusals).count(value)) << value;
            EXPECT_NE(page.find(value), std::string::npos) << value << " is not in the manual";
            if (key == "reason") reasons.insert(value);
        }
    }
    EXPECT_EQ(reasons.size(), static_cast<size_t>(Refusal::count)) << "every reason shows from the first scrape";
    for (const char* name : {"zantcomm_host_build_info", "process_start_time_seconds", "process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds"})
        EXPECT_NE(std::find_if(samples.begin(), samples.end(), [&](const std::string& l) { return l.find(std::string(" ") + name) != std::string::npos; }),
                  samples.end()) << name;
}

// The process's own figures are this process's: it started before now, holds memory and files.
TEST(Metrics, TheProcessFiguresAreThisProcesss) {
    ProcessFigures p;
    ASSERT_TRUE(process_figures(p));
    double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(p.start_time_seconds, now + 1);
    EXPECT_GT(p.start_time_seconds, now - 24 * 3600) << "the test binary started today";
    EXPECT_GT(p.resident_bytes, 1 << 20);
    int before = p.open_fds;
    int extra = dup(0);
    ASSERT_TRUE(process_figures(p));
    EXPECT_EQ(p.open_fds, before + 1);
    close(extra);
}
}  // namespace
