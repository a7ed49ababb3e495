// tests/linux/net/phonebook_test.cpp — the network modem's phone book: its lines, its refusals with
// the line's number, the number as compared, and where it is looked for.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/net/phonebook.h"
#include "support/scratch_dir.h"

namespace {
TEST(Phonebook, LinesCommentsAndTheNumberAsCompared) {
    const std::string text =
        "# the carrier's numbers\n"
        "\n"
        "555-0142   tls://carrier.example:4433   # the claims line\n"
        "(800) 555.0199 tcp://127.0.0.1:7000\r\n"
        "  1 800 555 0100\ttls://[::1]:443\n"
        "555 0177 tls://north.example:443  tcp://10.0.0.2:7000\ttls://south.example:443 # in this order\n"
        "9,5550111 tcp://host:1#2 is a comment only after a blank\n";
    Phonebook book;
    std::string error;
    EXPECT_FALSE(parse_phonebook(text, &book, &error));
    EXPECT_EQ(error.compare(0, 7, "line 7:"), 0) << error;
    book = Phonebook{};
    ASSERT_TRUE(parse_phonebook(text.substr(0, text.rfind("9,")), &book, &error)) << error;
    ASSERT_EQ(book.entries.size(), 4u);
    struct Case { const char* dialled; const char* url; };
    const Case cases[] = {
        {"5550142", "tls://carrier.example:4433"},
        {"555 01-42", "tls://carrier.example:4433"},
        {"8005550199", "tcp://127.0.0.1:7000"},
        {"1-800-555-0100", "tls://[::1]:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialled);
        const PhonebookEntry* e = phonebook_find(book, c.dialled);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->addresses.size(), 1u);
        EXPECT_EQ(net_address_text(e->addresses[0]), c.url);
    }
    const PhonebookEntry* several = phonebook_find(book, "5550177");
    ASSERT_NE(several, nullptr);
    std::vector<std::string> urls;
    for (const NetAddress& a : several->addresses) urls.push_back(net_address_text(a));
    EXPECT_EQ(urls, (std::vector<std::string>{"tls://north.example:443", "tcp://10.0.0.2:7000", "tls://south.example:443"}));
    EXPECT_EQ(phonebook_find(book, "5550143"), nullptr);
    EXPECT_EQ(phonebook_find(book, ""), nullptr);
}

TEST(Phonebook, AMalformedLineIsRefusedWithItsNumber) {
    struct Case { const char* name; const char* text; const char* error_start; };
    const Case cases[] = {
        {"a URL alone", "tls://a:1\n", "line 1:"},
        {"a number alone", "# ok\n5550142\n", "line 2:"},
        {"no scheme", "5550142 carrier.example:443\n", "line 1:"},
        {"another scheme", "1 tls://a:1\n2 ftp://a:21\n", "line 2:"},
        {"no port", "5550142 tls://carrier.example\n", "line 1:"},
        {"a port too large", "5550142 tcp://a:70000\n", "line 1:"},
        {"a URL inside the number", "5550142 tls://a:1 5 tls://b:2\n", "line 1:"},
        {"a bad second URL", "5550142 tls://a:1 tls://b\n", "line 1:"},
        {"only blanks for a number", "-- () tls://a:1\n", "line 1:"},
        {"the same number twice", "555-0142 tls://a:1\n\n5550142 tls://b:1\n", "line 3:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phonebook book;
        std::string error;
        EXPECT_FALSE(parse_phonebook(c.text, &book, &error));
        EXPECT_EQ(error.compare(0, std::string(c.error_start).size(), c.error_start), 0) << error;
    }
}

TEST(Phonebook, LoadedFromAFileWithItsNameInTheErrors) {
    ScratchDir dir;
    const std::string path = dir.file("phonebook");
    std::ofstream(path) << "5550142 tls://a:1\nbad\n";
    Phonebook book;
    std::string error;
    EXPECT_FALSE(load_phonebook(path, &book, &error));
    EXPECT_EQ(error, path + ":2: expected NUMBER URL");
    EXPECT_FALSE(load_phonebook(dir.file("none"), &book, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(load_phonebook(dir.path(), &book, &error)) << "a folder is no phone book";
}

TEST(Phonebook, TheDefaultPlaces) {
    ScratchDir dir;
    const char* old_xdg = getenv("XDG_CONFIG_HOME");
    const std::string saved = old_xdg != nullptr ? old_xdg : "";
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    std::vector<std::string> looked;
    std::string found = default_phonebook_path(&looked);
    ASSERT_GE(looked.size(), 2u);
    EXPECT_EQ(looked[0], dir.path() + "/zantcomm/phonebook");
    EXPECT_EQ(looked.back(), "/etc/zantcomm/phonebook");
    mkdir(dir.file("zantcomm").c_str(), 0700);
    std::ofstream(dir.file("zantcomm/phonebook")) << "1 tls://a:1\n";
    EXPECT_EQ(default_phonebook_path(nullptr), dir.path() + "/zantcomm/phonebook");
    if (old_xdg != nullptr)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    EXPECT_NE(found, looked[0]) << "not there before it was made";
}
}  // namespace
