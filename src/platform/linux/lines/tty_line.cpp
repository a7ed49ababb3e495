// src/platform/linux/lines/tty_line.cpp — the termios line.
#include "platform/linux/lines/tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/terminal/line_notes.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/lines/modem_lines.h"
#include "platform/linux/lines/termios_settings.h"
#include "platform/linux/lines/uucp_lock.h"

namespace {
constexpr int READ_CHUNK = 256;
constexpr int SLOTS = 4;                 // one a COM port
constexpr size_t LOCK_PATH_MAX = 256;
constexpr int CLOSE_WAIT_MS = 2000;
constexpr int CLOSE_POLL_MS = 10;
// Past the kernel's own buffer: a device that takes none of this (a far end that never reads)
// is stuck, and holding more would grow the program for as long as the run lasts.
constexpr size_t UNSENT_HOLD = 16 * 1024;

// What a signal handler may touch: plain descriptors and fixed buffers.
struct OpenDevice {
    volatile int fd = -1;
    volatile bool modem_lines = false;
    char lock_path[LOCK_PATH_MAX] = {};
};
OpenDevice open_devices[SLOTS];

// Lock files go at exit too, where the lines themselves are never destroyed.
void remove_locks_at_exit() {
    for (OpenDevice& d : open_devices)
        if (d.fd >= 0 && d.lock_path[0] != '\0') unlink(d.lock_path);
}

OpenDevice* claim_slot(int fd) {
    static bool registered = false;
    if (!registered) {
        registered = std::atexit(remove_locks_at_exit) == 0;
        terminal_on_signal_end(tty_lines_hang_up);
    }
    for (OpenDevice& d : open_devices)
        if (d.fd < 0) {
            d.fd = fd;
            return &d;
        }
    return nullptr;
}

OpenDevice* slot_of(int fd) {
    for (OpenDevice& d : open_devices)
        if (d.fd == fd) return &d;
    return nullptr;
}

// Errors by which a driver says it has no such control, rather than that something failed.
bool not_supported(int error) { return error == ENOTTY || error == EINVAL || error == EPIPE; }

std::string describe(const LineSettings& s) {
    const char parity = !line_parity_enabled(s.format) ? 'N' : line_parity_even(s.format) ? 'E' : 'O';
    return std::to_string(line_baud(s.divisor)) + " " + std::to_string(line_data_bits(s.format)) + parity +
           std::to_string(line_stop_bits(s.format));
}
}  // namespace

void tty_lines_hang_up() {
    for (OpenDevice& d : open_devices) {
        if (d.fd < 0) continue;
        int dtr = TIOCM_DTR;
        if (d.modem_lines) ioctl(d.fd, TIOCMBIC, &dtr);
        if (d.lock_path[0] != '\0') unlink(d.lock_path);
    }
}

TtyLine::TtyLine(const std::string& path) : path_(path) {}

bool TtyLine::open_now() {
    if (tried_) return fd_ >= 0;
    tried_ = true;
    // The lock before the device, as other serial programs take it: even opening a device that
    // another program holds may disturb its call.
    if (!take_uucp_lock()) return false;
    if (!open_device() || !take_exclusive()) {
        release();
        return false;
    }
    configure_raw();
    return true;
}

TtyLine::~TtyLine() {
    if (fd_ >= 0) {
        drain_briefly();
        // Ended from outside mid-run: no call stays up behind us. A normal end leaves DTR as
        // the program left it.
        if (signal_stop_requested() != 0) {
            dtr_ = false;
            apply_control();
        }
    }
    release();
}

// The last bytes (EOT, ATH0) leave before the device closes, unless it is stuck: a wedged
// adapter never holds up the end.
void TtyLine::drain_briefly() {
    for (int waited = 0; fd_ >= 0 && waited < CLOSE_WAIT_MS; waited += CLOSE_POLL_MS) {
        flush_output();
        int queued = 0;
        if (unsent_.empty() && (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued == 0)) return;
        usleep(CLOSE_POLL_MS * 1000);
    }
}

bool TtyLine::open_device() {
    // Without waiting for carrier, and never as our controlling terminal.
    fd_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 && errno == EBUSY) {   // another program's TIOCEXCL: root passes it, others do not
        line_note(path_ + " is in use by another program; the port had no modem");
        return false;
    }
    if (fd_ < 0) {
        line_note("cannot open " + path_ + ": " + std::strerror(errno) + "; the port had no modem");
        return false;
    }
    if (!isatty(fd_)) {
        line_note(path_ + " is not a serial device; the port had no modem");
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool TtyLine::take_uucp_lock() {
    int owner = 0;
    LockResult lock = uucp_lock_take(UUCP_LOCK_DIRS, UUCP_LOCK_DIR_COUNT, path_, &lock_path_, &owner);
    if (lock == LockResult::in_use) {
        line_note(path_ + " is locked by process " + std::to_string(owner) + "; the port had no modem");
        return false;
    }
    if (lock == LockResult::untrusted) {
        line_note(lock_path_ + " is not a lock file this program can trust (not a plain file); " + path_ +
                  " was left alone and the port had no modem");
        lock_path_.clear();
        return false;
    }
    return true;
}

bool TtyLine::take_exclusive() {
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        line_note(path_ + " is in use by another program; the port had no modem");
        return false;
    }
    ioctl(fd_, TIOCEXCL);   // best effort: some drivers refuse it, and the lock still holds
    OpenDevice* slot = claim_slot(fd_);
    if (slot != nullptr && lock_path_.size() < LOCK_PATH_MAX)
        std::memcpy(slot->lock_path, lock_path_.c_str(), lock_path_.size() + 1);
    return true;
}

// Raw, CLOCAL and no HUPCL for the whole run, at the speed and format the device had until the
// program sets its own.
void TtyLine::configure_raw() {
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0) no_modem_lines();
    if (OpenDevice* slot = slot_of(fd_)) slot->modem_lines = modem_lines_;
    struct termios t{};
    if (tcgetattr(fd_, &t) != 0) return;
    speed_t speed = cfgetospeed(&t);
    cfmakeraw(&t);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(HUPCL | CRTSCTS)) | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (speed == B0) {   // B0 would hang up; nothing that the program would choose
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
    }
    tcsetattr(fd_, TCSANOW, &t);
    apply_control();
    if (modem_lines_) watch_ = std::make_unique<ModemWatch>(fd_);
}

int TtyLine::modem_change_descriptor() {
    return fd_ >= 0 && modem_lines_ && watch_ != nullptr && watch_->working() ? watch_->descriptor() : -1;
}

bool TtyLine::polls_modem_lines() { return fd_ >= 0 && modem_lines_ && modem_change_descriptor() < 0; }

void TtyLine::settings(Nanos, const LineSettings& s) {
    if (!open_now() || (settings_applied_ && s == applied_)) return;
    applied_ = s;
    settings_applied_ = true;
    char_time_ = character_time(s);
    struct termios wanted{};
    if (tcgetattr(fd_, &wanted) != 0) return;
    termios_apply(s, &wanted);
    flush_output();
    // After the bytes already handed over, so that none goes out in the new format.
    if (tcsetattr(fd_, TCSADRAIN, &wanted) != 0) {
        line_note(path_ + " refused the settings " + describe(s) + ": " + std::strerror(errno));
    } else {
        struct termios got{};
        if (tcgetattr(fd_, &got) == 0 && !termios_matches(wanted, got))
            line_note(path_ + " did not take all of " + describe(s) + "; its driver kept some settings of its own");
    }
    // Some drivers reset DTR and RTS here: put back what the model holds, raising neither.
    apply_control();
}

void TtyLine::control(Nanos, bool dtr, bool rts) {
    dtr_ = dtr;
    rts_ = rts;
    if (open_now()) apply_control();
}

void TtyLine::apply_control() {
    if (fd_ < 0 || !modem_lines_) return;
    int on = (dtr_ ? TIOCM_DTR : 0) | (rts_ ? TIOCM_RTS : 0);
    int off = (dtr_ ? 0 : TIOCM_DTR) | (rts_ ? 0 : TIOCM_RTS);
    // Lowering first: a hang-up never sees DTR raised on its way.
    if (off != 0 && !modem_ioctl(TIOCMBIC, off, "lower DTR or RTS")) return;
    if (on != 0) modem_ioctl(TIOCMBIS, on, "raise DTR or RTS");
}

bool TtyLine::modem_ioctl(unsigned long request, int bits, const char* what) {
    if (ioctl(fd_, request, &bits) == 0) return true;
    if (not_supported(errno))
        no_modem_lines();
    else
        line_note(path_ + ": cannot " + what + ": " + std::strerror(errno));
    return false;
}

void TtyLine::no_modem_lines() {
    modem_lines_ = false;
    if (OpenDevice* slot = slot_of(fd_)) slot->modem_lines = false;
    line_note(path_ + " has no modem-control lines (DTR, RTS, CTS, DSR, DCD); they read as off");
}

void TtyLine::line_break(Nanos, bool on) {
    if (!open_now()) return;
    // The bytes before a break leave whole: the kernel holds them until the UART has sent them,
    // and a break set earlier would cut the last plus of the modem escape.
    if (on) drain_output();
    if (fd_ < 0) return;
    if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0) return;
    if (not_supported(errno))
        line_note(path_ + " cannot send a break; the hang-up went on without it");
    else
        line_note(path_ + ": break failed: " + std::strerror(errno));
}

void TtyLine::transmit(Nanos, uint8_t byte) {
    if (!open_now()) return;
    if (unsent_.size() >= UNSENT_HOLD) {
        line_note(path_ + " took nothing of the last " + std::to_string(UNSENT_HOLD / 1024) +
                  " KiB sent; the port was dead from then on");
        unsent_.clear();
        release();
        return;
    }
    unsent_.push_back(byte);
    flush_output();
}

void TtyLine::drain_output() {
    for (int waited = 0; fd_ >= 0 && !unsent_.empty() && waited < CLOSE_WAIT_MS; waited += CLOSE_POLL_MS) {
        flush_output();
        if (!unsent_.empty()) {
            struct pollfd writable = {fd_, POLLOUT, 0};
            poll(&writable, 1, CLOSE_POLL_MS);
        }
    }
    while (fd_ >= 0 && tcdrain(fd_) != 0 && errno == EINTR) {
    }
}

// The model paces bytes at the line rate, so the driver's buffer never fills in practice; a
// byte it cannot take yet waits here rather than being lost.
void TtyLine::flush_output() {
    while (fd_ >= 0 && !unsent_.empty()) {
        uint8_t chunk[READ_CHUNK];
        size_t count = 0;
        for (; count < sizeof chunk && count < unsent_.size(); ++count) chunk[count] = unsent_[count];
        ssize_t sent = write(fd_, chunk, count);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            lost("write", errno);
            return;
        }
        unsent_.erase(unsent_.begin(), unsent_.begin() + sent);
    }
}

// The device tells no arrival times: the bytes of one read came at the line rate up to the read,
// and none before the last read that found the device empty, so a drain long after they came
// (the program looking elsewhere) gives the 8250 what it would have held and lost by then.
bool TtyLine::receive(Nanos until, uint8_t* byte, Nanos* arrived) {
    if (fd_ < 0) return false;
    flush_output();
    if (received_.empty()) {
        uint8_t chunk[READ_CHUNK];
        if (!readable_) return false;
        ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got < 0 && errno != EAGAIN && errno != EINTR) lost("read", errno);
        received_after_ = emptied_at_;
        // A short read took all there was; poll() says when more has come.
        if (got < static_cast<ssize_t>(sizeof chunk)) {
            readable_ = false;
            emptied_at_ = until;
        }
        if (got <= 0) return false;
        received_.insert(received_.end(), chunk, chunk + got);
        received_at_ = until;
    }
    Nanos behind = static_cast<Nanos>(received_.size() - 1) * char_time_;
    last_arrival_ = std::max({received_at_ - behind, received_after_, last_arrival_});
    *byte = received_.front();
    *arrived = last_arrival_;
    received_.pop_front();
    return true;
}

uint8_t TtyLine::modem_status(Nanos) {
    if (!open_now() || !modem_lines_) return 0;
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0) {
        if (not_supported(errno))
            no_modem_lines();
        else
            lost("read the modem lines", errno);
        return 0;
    }
    return modem_lines_msr(lines);
}

// A device that goes away mid-run (a USB adapter pulled out) becomes a port with nothing on it.
void TtyLine::lost(const char* what, int error) {
    line_note(path_ + ": " + what + " failed: " + std::strerror(error) + "; the port was dead from then on");
    release();
}

void TtyLine::release() {
    watch_.reset();   // before the descriptor it waits on goes
    if (OpenDevice* slot = fd_ >= 0 ? slot_of(fd_) : nullptr) {
        slot->lock_path[0] = '\0';
        slot->fd = -1;
    }
    if (!lock_path_.empty()) unlink(lock_path_.c_str());
    lock_path_.clear();
    if (fd_ < 0) return;
    close(fd_);   // HUPCL is off: DTR stays as the program left it
    fd_ = -1;
}
