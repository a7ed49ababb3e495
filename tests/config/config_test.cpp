// tests/config/config_test.cpp — the configuration record, field by field, and its file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config.h"
#include "driver/driver.h"
#include "support/sim_fixture.h"

namespace {
// Checks the fixed-position configuration record twice over. The ConfigRecord tests overwrite
// single fields of a good record and hand it to parse_config_record() through parse(), which needs
// no machine. The ReadConfig tests put a file into a simulated machine and let read_config() fill
// the globals comm_config and transmission and report on the screen. In the first group a message
// of 0 means accepted.
struct Parsed {
    uint8_t message;
    CommConfig config;
};

// text must hold at least CONFIG_RECORD_BYTES, since that many are copied whatever its length. The
// result starts zeroed, so a field the parser does not reach reads as 0.
Parsed parse(const std::string& text) {
    uint8_t record[CONFIG_RECORD_BYTES];
    std::memcpy(record, text.data(), CONFIG_RECORD_BYTES);
    Parsed p{};
    p.message = parse_config_record(record, &p.config);
    return p;
}

// Overwrites as many bytes as it puts in, so the fields behind stay at their offsets. A text
// longer than its field runs into the byte after it, which the "cut at byte" cases use: " 1200" at
// 2 covers bytes 2 to 6.
std::string with(std::string record, size_t at, const std::string& bytes) {
    record.replace(at, bytes.size(), bytes);
    return record;
}

// A uart_base or divisor of 0 means that it is not compared. The three line settings are compared
// only when the record is accepted, so their values in refused cases have no effect.
struct Case {
    const char* name;
    std::string record;
    uint8_t message;
    uint16_t uart_base, divisor, word_length, stop_bits, parity;
};

TEST(ConfigRecord, FieldsAndRefusals) {
    ConfigFields base;
    base.baud = " 300";
    const std::string good = config_record(base);
    // The divisor is 115200 over the baud rate: 384 for 300, 12 for 9600. The last three columns
    // are bits of the UART's line control register: 3 for eight data bits and 2 for seven, 4 for
    // two stop bits, 0x08 for odd and 0x18 for even parity.
    const Case cases[] = {
        {"300 right-aligned, 8N1, COM1", good, 0, 0x3F8, 384, 3, 0, 0x00},
        {"300 left-aligned", with(good, 2, "300 "), 0, 0x3F8, 384, 3, 0, 0x00},
        {"300 with a leading zero", with(good, 2, "0300"), 0, 0x3F8, 384, 3, 0, 0x00},
        {"COM4, 9600, 7E2", with(with(with(with(with(good, 0, "4"), 2, "9600"), 7, "7"), 9, "2"), 11, "E"),
         0, 0x2E8, 12, 2, 4, 0x18},
        {"COM2, 1200, odd", with(with(with(good, 0, "2"), 2, "1200"), 11, "o"), 0, 0x2F8, 96, 3, 0, 0x08},
        {"COM3, 2400, even lower case", with(with(with(good, 0, "3"), 2, "2400"), 11, "e"), 0, 0x3E8, 48, 3, 0, 0x18},
        {"4800, n lower case", with(with(good, 2, "4800"), 11, "n"), 0, 0x3F8, 24, 3, 0, 0x00},
        {"port blank", with(good, 0, " "), MSG_CONFIG_INVALID, 0, 0, 0, 0, 0},
        {"port letter", with(good, 0, "A"), MSG_CONFIG_INVALID, 0, 0, 0, 0, 0},
        {"port 5", with(good, 0, "5"), MSG_CONFIG_INVALID, 0, 0, 0, 0, 0},
        {"baud cut at byte 6: 1200 written one byte late", with(good, 2, " 1200"), MSG_CONFIG_INVALID, 0x3F8, 0, 0, 0, 0},
        {"port cut at byte 1: 1 and a digit after it", with(good, 0, "12"), 0, 0x3F8, 384, 3, 0, 0x00},
        {"baud cut at byte 6: 9600 and a digit after it", with(good, 2, "96000"), 0, 0x3F8, 12, 3, 0, 0x00},
        {"data bits cut at byte 8: 8 and a digit after it", with(good, 7, "80"), 0, 0x3F8, 384, 3, 0, 0x00},
        {"stop bits cut at byte 10: 1 and a digit after it", with(good, 9, "11"), 0, 0x3F8, 384, 3, 0, 0x00},
        {"baud 19200 does not fit", with(good, 2, "1920"), MSG_CONFIG_INVALID, 0x3F8, 0, 0, 0, 0},
        {"data bits 6", with(good, 7, "6"), MSG_CONFIG_INVALID, 0x3F8, 384, 0, 0, 0},
        {"stop bits 3", with(good, 9, "3"), MSG_CONFIG_INVALID, 0x3F8, 384, 3, 0, 0},
        {"parity X", with(good, 11, "X"), MSG_CONFIG_INVALID, 0x3F8, 384, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.record);
        EXPECT_EQ(p.message, c.message);
        if (c.uart_base) {
            EXPECT_EQ(p.config.uart_base, c.uart_base);
        }
        // Compared for refused records too: a bad data, stop or parity field must leave the port
        // and divisor read before it in place.
        if (c.divisor) {
            EXPECT_EQ(p.config.baud_divisor, c.divisor);
        }
        if (c.message == 0) {
            EXPECT_EQ(p.config.lcr_word_length, c.word_length);
            EXPECT_EQ(p.config.lcr_stop_bits, c.stop_bits);
            EXPECT_EQ(p.config.lcr_parity, c.parity);
        }
    }
}

// The pause is two bytes at 46. A field that is not a number gives 0 seconds and no refusal,
// unlike the port or the baud rate.
TEST(ConfigRecord, PauseConversion) {
    const struct { const char* field; int16_t seconds; } cases[] = {
        {"  ", 0}, {"99", 99}, {" 5", 5}, {"5 ", 5}, {"-9", -9}, {"07", 7}, {"+3", 3}, {"x1", 0},
        {"129", 12},   // cut at byte 48, before the digit after the field
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        ConfigFields f;
        f.pause = std::string(c.field).substr(0, 2);
        // Writes the text a second time at its full length, so that the third digit of "129" lands
        // in byte 48, where the parser must not read it.
        std::string record = with(config_record(f), 46, c.field);
        Parsed p = parse(record);
        EXPECT_EQ(p.message, 0);
        EXPECT_EQ(p.config.delay_seconds, c.seconds);
    }
}

// The path is the 31 bytes from 15 to 45. Blanks at its end are padding and are dropped; a path
// that fills the field has none and keeps all its characters.
TEST(ConfigRecord, ClaimsPath) {
    const struct { std::string field; std::string path; } cases[] = {
        {"C:\\QUILNA\\CLAIMS.DAT", "C:\\QUILNA\\CLAIMS.DAT"},
        {std::string(31, 'P'), std::string(31, 'P')},                 // whole field, stays whole
        {std::string(31, ' '), ""},                                    // all blanks: empty
        {"  LEAD.TXT", "  LEAD.TXT"},                                  // leading blanks stay
        {"A B", "A B"},                                                // inner blanks stay
        {"TAB.TXT\t", "TAB.TXT\t"},                                    // only blanks go, not tabs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        std::string record = config_record();
        // Clears the record's own path first, or its tail would show behind a shorter one.
        record.replace(15, 31, std::string(31, ' '));
        record.replace(15, c.field.size(), c.field);
        Parsed p = parse(record);
        EXPECT_EQ(p.message, 0);
        EXPECT_EQ(std::string(p.config.claims_path), c.path);
    }
}

// The number is the 31 bytes from 49 to 79 and must be closed by a CR within them.
TEST(ConfigRecord, TelephoneNumber) {
    std::string blank_tail(31, ' ');
    auto phone_field = [&](const std::string& bytes) {
        std::string record = config_record();
        record.replace(49, 31, blank_tail);
        record.replace(49, bytes.size(), bytes);
        return record;
    };
    // At most 25 characters fit. "555 12" and two blanks are eight, so the blanks stay; 25 digits
    // and four blanks are 29, and the blanks are dropped to make them fit; 26 digits have nothing
    // to drop and are refused. The last CR ends the number, so an earlier CR LF remains inside it.
    const struct { const char* name; std::string record; uint8_t message; std::string number; } cases[] = {
        {"plain", phone_field("5551234\r\n"), 0, "5551234"},
        {"CR in byte 49: empty number", phone_field("\r\n"), 0, ""},
        {"blanks before the CR belong to it", phone_field("555 12  \r\n"), 0, "555 12  "},
        {"two CRs: the later one ends it", phone_field("555\r\n12\r\n"), 0, "555\r\n12"},
        {"no CR in the field: refused", phone_field("5551234"), MSG_CONFIG_INVALID, ""},
        {"25 characters fit", phone_field(std::string(25, '9') + "\r\n"), 0, std::string(25, '9')},
        {"26 characters: refused", phone_field(std::string(26, '9') + "\r\n"), MSG_CONFIG_INVALID, ""},
        {"25 and trailing blanks: blanks dropped", phone_field(std::string(25, '9') + "    \r\n"), 0,
         std::string(25, '9')},
        {"CR in byte 79", phone_field(std::string(30, '1') + "\r"), MSG_CONFIG_INVALID, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.record);
        EXPECT_EQ(p.message, c.message);
        if (c.message == 0) {
            EXPECT_EQ(std::string(p.config.phone_number), c.number);
        }
    }
}

// Parity is refused, yet the path and number behind it must still come out trimmed and terminated,
// so the parser may not return at the first bad field.
TEST(ConfigRecord, BadParityStillCutsPathAndNumber) {
    ConfigFields f;
    f.parity = "X";
    f.claims_path = "CLAIMS.TXT";
    f.phone = "5550000";
    Parsed p = parse(config_record(f));
    EXPECT_EQ(p.message, MSG_CONFIG_INVALID);
    EXPECT_STREQ(p.config.claims_path, "CLAIMS.TXT");
    EXPECT_STREQ(p.config.phone_number, "5550000");
}

// Skips white space, takes one sign, then digits up to the first other character; without a digit
// right after the sign the value is 0. The result keeps 16 bits: 65537 is 65536 + 1 and gives 1.
TEST(ConvertNumber, AsTheOldRuntimeDid) {
    const struct { const char* text; int16_t value; } cases[] = {
        {"", 0}, {"  42", 42}, {"\t\n\v\f\r7", 7}, {"-12", -12}, {"+8", 8}, {"12ab", 12}, {"--1", 0},
        {"- 1", 0}, {"65537", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(convert_number(reinterpret_cast<const uint8_t*>(c.text)), c.value);
    }
}

// read_config against the file itself.
struct FileCase { const char* name; bool present; std::string bytes; uint8_t message; };

TEST(ReadConfig, TheFile) {
    std::string short_phone = config_record();
    short_phone.resize(76);                      // the number's CR LF in bytes 74 and 75
    // 49 + 27 is 76, so the number and its CR LF end exactly with the file. The fields are
    // complete and the length alone must cause the refusal.
    short_phone.replace(49, 27, std::string(25, '1') + "\r\n");
    const FileCase cases[] = {
        {"missing", false, "", MSG_CONFIG_NOT_FOUND},
        {"empty", true, "", MSG_CONFIG_EMPTY},
        {"79 bytes", true, config_record().substr(0, 79), MSG_CONFIG_EMPTY},
        {"76 bytes ending CR LF", true, short_phone, MSG_CONFIG_EMPTY},
        {"invalid value", true, with(config_record(), 0, "9"), MSG_CONFIG_INVALID},
        {"good", true, config_record(), 0},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine machine;
        if (c.present) machine.files.add("ZANTCOMM.CFG", c.bytes);
        // The error flag is global, and the good case expects to find it at 0.
        transmission = TransmissionState{};
        int status = sim_run(machine, [] { fresh_console(); read_config(); return 0; });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(transmission.error_flag, c.message != 0 ? 1 : 0);
        std::string line1 = machine.text_at(6, 10, 41);   // whole screen is the window here
        if (c.message != 0)
            EXPECT_EQ(line1, StatusMessage[c.message]);
        else
            EXPECT_EQ(line1.find("ERROR"), std::string::npos);
        // Holds for the refused files as well, so the early ways out of read_config() must close
        // it too.
        EXPECT_EQ(machine.files.open_files(), 0) << "the configuration file is closed";
    }
}

TEST(ReadConfig, NameMatchesWithoutRegardToCase) {
    SimMachine machine;
    machine.files.add("zantcomm.cfg", config_record());
    transmission = TransmissionState{};
    sim_run(machine, [] { fresh_console(); read_config(); return 0; });
    EXPECT_EQ(transmission.error_flag, 0);
    // Shows that the record's contents arrived, not just that no error was raised.
    EXPECT_STREQ(comm_config.phone_number, "5551234");
}
}  // namespace
