// tests/launcher/check_test.cpp — --check against a modem on a real tty: a pseudo-terminal whose
// far end answers AT, read back through the same tty line a transmission uses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "launcher/launcher.h"
#include "platform/linux/lines/com_target.h"
#include "platform/linux/files/posix_files.h"
#include "platform/linux/net/net_modem.h"
#include "support/scratch_dir.h"
#include "support/servers.h"

namespace {
// Runs run_check against live endpoints: a pseudo-terminal whose master end a thread answers, and
// a child openssl s_server reached over TLS. Each test copies the demo files into a scratch
// folder, points ports.open at the endpoint, makes that folder current, captures standard output
// around the call, and then compares the status and the printed findings. The open callbacks
// capture locals by reference, so the endpoint and its options must outlive run_check. POLL_MS
// paces the waits: it sets how soon the answering thread notices a stop and how long the server's
// output may stay silent.
constexpr int POLL_MS = 10;

// The far end of the modem's tty: "OK" to every command line, until stopped.
struct AnsweringModem {
    // Stays -1 if posix_openpt fails; the thread's loop then ends at once and the destructor has
    // nothing to close.
    int master = -1;
    std::string slave;
    // Atomic because the destructor sets it on one thread while answer() reads it on another.
    std::atomic<bool> stop{false};
    std::thread thread;

    // If a step fails, slave stays empty, which the tests assert against before going on. The
    // thread starts last, so answer() finds master already set.
    AnsweringModem() {
        // O_NONBLOCK keeps a read from holding the thread past a stop; O_NOCTTY keeps the terminal
        // from becoming the test process's controlling terminal.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
        thread = std::thread([this] { answer(); });
    }
    // The order matters: the thread must be joined before master is closed, or it could poll a
    // descriptor number that has since been given to something else.
    ~AnsweringModem() {
        stop = true;
        thread.join();
        if (master >= 0) close(master);
    }
    // Collects bytes until a carriage return arrives, then answers once and forgets them, whatever
    // the command was. "A" followed by "T\r" gives one OK, after the second read; two commands
    // arriving in one read also give one.
    void answer() {
        std::string heard;
        while (!stop && master >= 0) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, POLL_MS) != 1) continue;
            char chunk[64];
            ssize_t got = read(master, chunk, sizeof chunk);
            if (got <= 0) {   // EIO while nobody holds the slave open
                // With no descriptors this poll is a plain 10 ms sleep. A hung-up master makes the
                // poll above return at once, so without the pause the loop would spin until the
                // slave is opened.
                poll(nullptr, 0, POLL_MS);
                continue;
            }
            heard.append(chunk, static_cast<size_t>(got));
            if (heard.find('\r') == std::string::npos) continue;
            // The write sends sizeof ok - 1 bytes, 6 here, leaving out the terminating NUL.
            const char ok[] = "\r\nOK\r\n";
            (void)!write(master, ok, sizeof ok - 1);
            heard.clear();
        }
    }
};

// Switches the working directory for one scope. It is process-wide, so the old path is saved
// before the constructor body changes it and is put back at the end. Declared after the
// ScratchDir, it is destroyed first, so the process has left the folder by then.
struct InFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::string& dir) { std::filesystem::current_path(dir); }
    ~InFolder() { std::filesystem::current_path(before); }
};

struct Checked {
    int status;
    std::string out;
};

// run_check in a scratch folder that holds the demo's configuration and claims file.
Checked check_with_demo_files(const ComPorts& ports) {
    ScratchDir dir;
    for (const char* name : {"ZANTCOMM.CFG", "CLAIMS.TXT"})
        std::filesystem::copy_file(source_dir() + "/examples/demo/" + name, dir.file(name));
    PosixFiles files;
    InFolder in(dir.path());
    testing::internal::CaptureStdout();
    int status = run_check(files, ports);
    return Checked{status, testing::internal::GetCapturedStdout()};
}

// A pseudo-terminal has no modem lines: DSR never rises after DTR, and the program, which
// waits for DSR after dialling, would fail; the check says so, naming the cable.
TEST(Check, AModemOnATtyIsOpenedLockedAndAnswersATButDsrThatNeverRisesFails) {
    AnsweringModem modem;
    ASSERT_FALSE(modem.slave.empty());

    ComPorts ports;
    ports.text[0] = modem.slave;
    ports.target[0] = ComTarget{TargetKind::device, modem.slave};
    ports.open = [&](int, const DayClock&, std::string* error) {
        return open_linux_line(ComTarget{TargetKind::device, modem.slave}, LineOptions{}, error);
    };
    auto [status, out] = check_with_demo_files(ports);

    EXPECT_EQ(status, 1) << out;
    const std::string port = "COM1 (" + modem.slave + "): ";
    EXPECT_NE(out.find("ok    " + port + "opened and locked; CTS off, DSR off, DCD off"), std::string::npos) << out;
    EXPECT_NE(out.find("FAIL  " + port + "DSR still off 2 s after DTR rose; the program waits for DSR after dialling, "
                       "and would fail (a cable without the modem lines"), std::string::npos) << out;
    EXPECT_NE(out.find("ok    " + port + "the modem answered \"OK\" to AT"), std::string::npos) << out;
    EXPECT_NE(out.find("check: something is wrong"), std::string::npos) << out;
}

// The default COM1 on the system console (the kernel's list, written by the test, names the
// pseudo-terminal's device number): never opened, never sent AT, a FAIL.
TEST(Check, ADefaultPortOnTheSystemConsoleIsNeverOpened) {
    ScratchDir dir;
    for (const char* name : {"ZANTCOMM.CFG", "CLAIMS.TXT"})
        std::filesystem::copy_file(source_dir() + "/examples/demo/" + name, dir.file(name));
    AnsweringModem console;
    ASSERT_FALSE(console.slave.empty());
    struct stat st{};
    // For a device node st_rdev is the number of the device itself, which is what the console list
    // carries.
    ASSERT_EQ(stat(console.slave.c_str(), &st), 0);
    LineOptions options;
    options.consoles.consoles = dir.file("consoles");
    options.consoles.active = dir.file("active");
    // The listed name is ttyS0 while the port's path is the pseudo-terminal's, so the match has to
    // come from the device number; for 136:3 the line ends in "136:3". The temporary stream closes
    // at the end of the statement, so the text is on disk before run_check starts.
    std::ofstream(options.consoles.consoles) << "ttyS0 -W- (EC p a) " << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";

    ComPorts ports;
    ports.text[0] = console.slave;
    ports.target[0] = ComTarget{TargetKind::device, console.slave};
    ports.open = [&](int, const DayClock&, std::string* error) { return open_linux_line(ports.target[0], options, error); };
    PosixFiles files;
    InFolder in(dir.path());
    testing::internal::CaptureStdout();
    int status = run_check(files, ports);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("FAIL  COM1 (" + console.slave + "): " + console.slave + " is a system console"), std::string::npos) << out;
    // These two searches cover the whole output, so no finding on any other subject may contain
    // "opened" or a capital "AT" either.
    EXPECT_EQ(out.find("opened"), std::string::npos) << out;
    EXPECT_EQ(out.find("AT"), std::string::npos) << "nothing sent to the console: " << out;
}

// A port no one listens on now: bound to 0 and let go.
std::string free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    // Reads back the port the kernel chose. It is stored in network byte order, hence ntohs: port
    // 50000 (0xC350) would come out as 20675 on a little-endian machine without it.
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length);
    close(fd);
    return std::to_string(ntohs(a.sin_port));
}

// Debian's ser2net serving a device as an RFC 2217 port, as a network serial server does.
struct Ser2net {
    static constexpr const char* PATH = "/usr/sbin/ser2net";
    std::string port = free_port();
    pid_t pid = -1;
    explicit Ser2net(const std::string& device) {
        if (access(PATH, X_OK) != 0) return;
        // '#' is a new line in a configuration given with -Y.
        const std::string yaml = "connection: &modem#  accepter: telnet(rfc2217),tcp,127.0.0.1," + port +
                                 "#  connector: serialdev," + device + ",9600n81,local";
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(PATH, "ser2net", "-n", "-u", "-Y", yaml.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Ser2net() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    // Whether it listens: a connection made and let go.
    bool listening() const {
        for (int i = 0; i < 500 && pid > 0; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
            bool up = connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (up) return true;
            poll(nullptr, 0, POLL_MS);
        }
        return false;
    }
};

// A network serial server on a device without modem lines says "CTS off, DSR off, DCD off":
// the modem answers AT through it, but the program would wait for DSR after dialling and fail.
TEST(Check, ASerialServerWithoutModemLinesFailsOnDsr) {
    REQUIRE_SERVER(access(Ser2net::PATH, X_OK) == 0, "ser2net is not installed (Debian package ser2net)");
    AnsweringModem modem;
    ASSERT_FALSE(modem.slave.empty());
    Ser2net server(modem.slave);
    ASSERT_TRUE(server.listening());

    ComPorts ports;
    std::string error;
    ports.text[0] = "rfc2217://127.0.0.1:" + server.port;
    ASSERT_TRUE(parse_com_target(ports.text[0], &ports.target[0], &error)) << error;
    ports.open = [&](int, const DayClock&, std::string* why) { return open_linux_line(ports.target[0], LineOptions{}, why); };
    auto [status, out] = check_with_demo_files(ports);

    EXPECT_EQ(status, 1) << out;
    const std::string port = "COM1 (" + ports.text[0] + "): ";
    EXPECT_NE(out.find("ok    " + port + "opened; CTS off, DSR off, DCD off"), std::string::npos) << out;
    EXPECT_NE(out.find("FAIL  " + port + "DSR still off 2 s after DTR rose; the program waits for DSR after dialling, "
                       "and would fail (a serial server whose device has no modem lines"), std::string::npos) << out;
    EXPECT_NE(out.find("ok    " + port + "the modem answered \"OK\" to AT"), std::string::npos) << out;
}

// A TLS server that is not ours, openssl s_server, for one connection, with a self-signed
// certificate for `name`; what it read from the connection comes out on its standard output.
struct OpensslServer {
    ScratchDir dir;
    // Members are initialised in declaration order, so dir has to stay above the paths that are
    // built from it.
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem"), port = free_port();
    pid_t pid = -1;
    // The parent's ends of the two pipes: input writes to the server's standard input, output
    // reads its standard output and error together.
    int input = -1, output = -1;
    std::string said;
    explicit OpensslServer(const std::string& name) {
        // The name goes in as both the subject and the DNS alternative name. -nodes leaves the key
        // unencrypted, so s_server has no passphrase to ask for.
        const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" +
                                 name + " -addext subjectAltName=DNS:" + name + " -keyout " + key + " -out " + cert +
                                 " 2>/dev/null";
        // A failure here or below leaves pid at -1 and said without "ACCEPT", so the test's
        // assertion stops the case.
        if (std::system(make.c_str()) != 0) return;
        int in[2], out[2];
        // O_CLOEXEC closes the original pipe ends when the child runs openssl; the copies made by
        // dup2 do not carry the flag and stay open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);   // kept open and silent: s_server sends what it reads there
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            const std::string accept = "127.0.0.1:" + port;
            execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
                   key.c_str(), "-naccept", "1", static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit leaves without running the test process's exit
            // handlers or flushing its copied stdio buffers a second time.
            _exit(127);
        }
        close(in[0]);
        // While the parent held this write end, output would never reach end of file, which
        // ended() relies on.
        close(out[1]);
        input = in[1];
        output = out[0];
        // Waits for the server's ready line, so that the test does not dial before it is
        // listening.
        read_until("ACCEPT");
    }
    ~OpensslServer() {
        // The guard matters: kill with -1 would signal every process this user may signal. SIGTERM
        // comes before the wait because a server that never got its connection would not exit by
        // itself.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (input >= 0) close(input);
        if (output >= 0) close(output);
    }
    // Everything read is kept in said, so text that arrived earlier is found without reading
    // again. An idle turn lasts up to 10 ms, so 1000 of them give up after about ten seconds of
    // silence.
    bool read_until(const std::string& text) {
        for (int i = 0; i < 1000 && said.find(text) == std::string::npos; ++i) {
            struct pollfd p = {output, POLLIN, 0};
            if (poll(&p, 1, POLL_MS) != 1) continue;
            char chunk[512];
            ssize_t got = read(output, chunk, sizeof chunk);
            // End of file or an error. What came before has already been searched by the loop's
            // condition, so the text is not there.
            if (got <= 0) return false;
            said.append(chunk, static_cast<size_t>(got));
        }
        return said.find(text) != std::string::npos;
    }
    bool ended() {   // the one connection over: its output ends with it
        // The server is not expected to print this text, so the call drains the output until end
        // of file or the turn limit, and said then holds what the server printed.
        if (read_until("\x01never")) return false;
        waitpid(pid, nullptr, 0);
        // The child has been reaped; clearing pid keeps the destructor from signalling a number
        // the system may have reused.
        pid = -1;
        return true;
    }
};

// --check on the network modem: the number in the phone book, then the program's dial made
// once through the network modem's own code to a real TLS server by its host name, and hung
// up without a byte of data. One finding a step; any FAIL makes the status 1.
TEST(Check, TheNetworkModemsCallIsMadeOnceAndTheCertificateVerifiedByName) {
    // One call to make: certificate_for is the name in the server's certificate, through_book
    // chooses between dialling by number and giving the address directly, and findings carry the
    // marks PORT and BOOK, filled in at run time.
    struct Case {
        const char* name;
        const char* certificate_for;
        bool through_book;
        const char* book_number;
        std::vector<std::string> findings;
        int status;
    };
    // The book's "555-0142" matches the dialled "5550142" although only one has a dash; "555-0199"
    // does not match, which is the missing-number case.
    const Case cases[] = {
        {"a certificate for the name", "localhost", false, "", {
             "ok    COM1 (tls://localhost:PORT): connected to the carrier",
             "ok    COM1 (tls://localhost:PORT): TLS handshake done; the carrier's certificate verified",
             "check: all well"}, 0},
        {"a certificate for another name", "carrier.example", false, "", {
             "ok    COM1 (tls://localhost:PORT): connected to the carrier",
             "FAIL  COM1 (tls://localhost:PORT): tls://localhost:PORT: TLS handshake failed: certificate verify failed",
             "check: something is wrong"}, 1},
        {"the number in the phone book", "localhost", true, "555-0142", {
             "ok    COM1 (modem): the number \"5550142\" is in the phone book BOOK: tls://localhost:PORT",
             "ok    COM1 (modem): TLS handshake done; the carrier's certificate verified"}, 0},
        {"the number missing from the phone book", "localhost", true, "555-0199", {
             "FAIL  COM1 (modem): the number \"5550142\" is not in the phone book BOOK",
             "check: something is wrong"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const char* name : {"ZANTCOMM.CFG", "CLAIMS.TXT"})
            std::filesystem::copy_file(source_dir() + "/examples/demo/" + name, dir.file(name));
        // A fresh server for each case, since -naccept 1 makes it leave after one connection.
        OpensslServer server(c.certificate_for);
        ASSERT_NE(server.said.find("ACCEPT"), std::string::npos) << server.said;
        const std::string address = "tls://localhost:" + server.port;

        NetModemOptions options;
        // Being self-signed, the certificate serves as its own authority. The one for
        // carrier.example is therefore accepted as to its issuer, and only the name mismatch can
        // fail that case.
        options.tls.ca_file = server.cert;
        options.phonebook = dir.file("phonebook");
        std::ofstream(options.phonebook) << c.book_number << " " << address << "\n";
        NetModemShared shared;
        std::string error;
        int setup_status = 0;
        ASSERT_TRUE(net_modem_prepare(options, c.through_book, true, &shared, &error, &setup_status)) << error;
        ComPorts ports;
        ports.text[0] = c.through_book ? "modem" : address;
        ASSERT_TRUE(parse_com_target(ports.text[0], &ports.target[0], &error)) << error;
        ports.net = &shared;
        // com counts from 0 and indexes the targets, while the modem is given the port's number
        // from 1: COM1 is index 0.
        ports.open = [&](int com, const DayClock&, std::string*) { return open_net_modem(ports.target[com], com + 1, shared); };
        PosixFiles files;
        InFolder in(dir.path());
        testing::internal::CaptureStdout();
        int status = run_check(files, ports);
        std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(status, c.status) << out;
        for (std::string finding : c.findings) {
            for (const auto& [mark, value] : {std::pair<std::string, std::string>{"PORT", server.port}, {"BOOK", options.phonebook}})
                for (size_t at; (at = finding.find(mark)) != std::string::npos;) finding.replace(at, mark.size(), value);
            EXPECT_NE(out.find(finding), std::string::npos) << finding << " in\n" << out;
        }
        // Only for calls that succeed: a server still waiting for its connection would hold
        // ended() in waitpid, so in the other cases the destructor stops it.
        if (c.status == 0) {
            ASSERT_TRUE(server.ended()) << "the call hung up: " << server.said;
            EXPECT_EQ(server.said.find("ERROR"), std::string::npos) << "a clean close: " << server.said;
        }
    }
}
}  // namespace
