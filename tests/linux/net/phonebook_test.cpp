// tests/linux/net/phonebook_test.cpp — the network modem's phone book: its lines, its refusals with
// the line's number, the number as compared, and where it is looked for.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/net/phonebook.h"
#include "support/scratch_dir.h"

namespace {
// Feeds phone-book texts to parse_phonebook and looks numbers up with phonebook_find, then does
// the same with real files through load_phonebook and with the search for the default place. A
// refusal is judged by the false return and by how the error begins: "line N:" for a text, the
// path for a file. Tables of cases name the one at fault through SCOPED_TRACE and use a new book
// for each text. The file tests work in scratch folders; the last one also changes XDG_CONFIG_HOME
// for the whole process and puts it back.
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
    // A new book, so that the count of four does not depend on what the failed parse left behind.
    book = Phonebook{};
    // rfind("9,") is the start of the last line, so the cut removes exactly that line.
    ASSERT_TRUE(parse_phonebook(text.substr(0, text.rfind("9,")), &book, &error)) << error;
    ASSERT_EQ(book.entries.size(), 4u);
    struct Case { const char* dialled; const char* url; };
    // Punctuation is dropped on both sides: "(800) 555.0199" in the book answers to 8005550199. A
    // leading 1 is a digit like the others and has to be dialled.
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
    // Several URLs on one line make one entry, its addresses in the order written.
    const PhonebookEntry* several = phonebook_find(book, "5550177");
    ASSERT_NE(several, nullptr);
    std::vector<std::string> urls;
    for (const NetAddress& a : several->addresses) urls.push_back(net_address_text(a));
    EXPECT_EQ(urls, (std::vector<std::string>{"tls://north.example:443", "tcp://10.0.0.2:7000", "tls://south.example:443"}));
    EXPECT_EQ(phonebook_find(book, "5550143"), nullptr);
    // An empty number finds nothing, rather than the first entry.
    EXPECT_EQ(phonebook_find(book, ""), nullptr);
}

// A modem dials the digits and acts on the modifiers: the book is searched for what it dials.
TEST(Phonebook, DialModifiersAreNotPartOfTheNumber) {
    // The second entry has a modifier in the book itself: "9,555-0199" is compared as 95550199, so
    // "9W5550199" and "9 555 0199" both find it.
    Phonebook book;
    std::string error;
    ASSERT_TRUE(parse_phonebook("555-0142 tcp://a:1\n9,555-0199 tcp://b:1\n", &book, &error)) << error;
    struct Case { const char* dialled; const char* host; };   // host "" : not found
    // Dropping the pause keeps the 9: "9,555-0142" becomes 95550142, which is not in the book, and
    // 5550199 lacks the 9 its entry has. ",;W" leaves no digits at all.
    const Case cases[] = {
        {"555-0142", "a"},      {"W555-0142", "a"},   {"555,,0142;", "a"}, {"@5550142!", "a"},
        {"T555P0142", "a"},     {"w555t0142p", "a"},  {"9,555-0199", "b"}, {"9W5550199", "b"},
        {"9 555 0199", "b"},    {"95550199", "b"},
        // Another number, whatever the pause: an outside line's 9 is dialled too.
        {"9,555-0142", ""},     {"5550199", ""},      {",;W", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialled);
        const PhonebookEntry* e = phonebook_find(book, c.dialled);
        if (*c.host == '\0') {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->addresses[0].host, c.host);
        }
    }
}

// A book saved by another editor or on another system: its lines read as they were meant.
TEST(Phonebook, ByteOrderMarkAndEveryLineEnd) {
    struct Case { const char* name; std::string text; };
    // The mark is a literal of its own because a hex escape takes every hex digit after it:
    // "\xBF1" would be read as one escape. In the last case a CR, a CR LF and a LF each end a
    // line, and the empty line adds no entry.
    const Case cases[] = {
        {"a UTF-8 byte-order mark", "\xEF\xBB\xBF" "1 tcp://a:1\n2 tcp://b:1\n"},
        {"CR line ends", "1 tcp://a:1\r2 tcp://b:1\r"},
        {"CR LF line ends, the last line without", "1 tcp://a:1\r\n2 tcp://b:1"},
        {"every kind at once", "# top\r1 tcp://a:1\r\n\n2 tcp://b:1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phonebook book;
        std::string error;
        ASSERT_TRUE(parse_phonebook(c.text, &book, &error)) << error;
        ASSERT_EQ(book.entries.size(), 2u);
        EXPECT_EQ(book.entries[0].addresses[0].host, "a");
        EXPECT_EQ(book.entries[1].addresses[0].host, "b");
        // Had the mark stayed in front of the 1, the entry would exist but this look-up could miss
        // it.
        EXPECT_NE(phonebook_find(book, "1"), nullptr) << "the first number without the mark";
    }
    Phonebook book;
    std::string error;
    EXPECT_FALSE(parse_phonebook("1 tcp://a:1\rbad\r", &book, &error));
    EXPECT_EQ(error, "line 2: expected NUMBER URL") << "CR-ended lines are counted";
}

TEST(Phonebook, AMalformedLineIsRefusedWithItsNumber) {
    struct Case { const char* name; std::string text; const char* error_start; };
    // A repeated number is refused at its second line, after punctuation and pauses are dropped:
    // "555,0142" repeats 5550142. Thirty-seven digits are one more than the limit. The last two
    // texts are built with their length, 6 and 25 bytes, because a std::string made from a plain
    // literal would end at the first NUL.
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
        {"the same number with a pause", "5550142 tls://a:1\n555,0142 tls://b:1\n", "line 2:"},
        {"a number no modem could dial", "1 tls://a:1\n" + std::string(37, '5') + " tls://b:1\n",
         "line 2: the number has 37 digits; a modem dials at most 36"},
        {"UTF-16", std::string("\xFF\xFE" "1\0 \0", 6), "line 1: UTF-16 text"},
        {"a NUL byte", std::string("1 tls://a:1\n2\0 tls://b:1\n", 25), "line 2: a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phonebook book;
        std::string error;
        EXPECT_FALSE(parse_phonebook(c.text, &book, &error));
        // Compares only as many characters as `error_start` has; the rest of the message is free
        // to change.
        EXPECT_EQ(error.compare(0, std::string(c.error_start).size(), c.error_start), 0) << error;
    }
}

TEST(Phonebook, LoadedFromAFileWithItsNameInTheErrors) {
    ScratchDir dir;
    const std::string path = dir.file("phonebook");
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before it is loaded.
    std::ofstream(path) << "5550142 tls://a:1\nbad\n";
    Phonebook book;
    std::string error;
    EXPECT_FALSE(load_phonebook(path, &book, &error));
    EXPECT_EQ(error, path + ":2: expected NUMBER URL");
    EXPECT_FALSE(load_phonebook(dir.file("none"), &book, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // Linux lets a folder be opened for reading, so a loader that checked only the open would take
    // it for an empty book.
    EXPECT_FALSE(load_phonebook(dir.path(), &book, &error)) << "a folder is no phone book";
}

// Whoever may write the book decides where the claims go: only its owner and root may.
TEST(Phonebook, ABookOthersMayWriteIsRefused) {
    // A group-writable book is the owner's alone where the group is the owner's own and no one else's.
    struct passwd* me = getpwuid(getuid());
    struct group* mine = me != nullptr ? getgrgid(getgid()) : nullptr;
    // True where the user's primary group bears the user's name and lists no member but the user.
    // Group write then lets no one else in, and the two group-writable cases below expect success;
    // elsewhere they expect a refusal. If either look-up fails, `mine` is null and the test stops
    // before it touches `me`.
    bool own_group = mine != nullptr && me->pw_gid == getgid() && std::string(mine->gr_name) == me->pw_name &&
                     (mine->gr_mem[0] == nullptr || (std::string(mine->gr_mem[0]) == me->pw_name && mine->gr_mem[1] == nullptr));
    struct Case { const char* name; mode_t file, folder; bool link_from_open_folder; const char* refused; };
    // Write access to the folder matters as much as to the file, since it lets others replace the
    // book by name. The sticky bit of 01777 keeps them from renaming or deleting a file they do
    // not own, so that folder passes.
    const Case cases[] = {
        {"the owner's alone", 0644, 0755, false, nullptr},
        {"read by the owner only", 0600, 0700, false, nullptr},
        {"written by anyone", 0666, 0755, false, "may be written by others than its owner and root (mode 0666; chmod go-w "},
        {"written by others, not the group", 0602, 0755, false, "(mode 0602"},
        {"written by the group", 0664, 0755, false, own_group ? nullptr : "(mode 0664"},
        {"in a folder anyone may write", 0644, 0777, false, "the folder "},
        {"in a folder the group may write", 0644, 0775, false, own_group ? nullptr : "the folder "},
        {"in a sticky folder anyone may write", 0644, 01777, false, nullptr},
        {"a link to it in a folder anyone may write", 0644, 0755, true, "the folder "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string folder = dir.file("carrier");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::string path = folder + "/phonebook";
        std::ofstream(path) << "5550142 tls://a:1\n";
        // chmod() sets the exact mode, while the modes given to mkdir() and to a new file are cut
        // down by the umask: 0666 would commonly end as 0644.
        ASSERT_EQ(chmod(path.c_str(), c.file), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
        // The book and its own folder are in order here; only the folder that holds the link is
        // open. The loader has to check the way it was given as well as where that leads.
        if (c.link_from_open_folder) {
            const std::string open = dir.file("open");
            ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
            ASSERT_EQ(symlink(path.c_str(), (open + "/phonebook").c_str()), 0);
            ASSERT_EQ(chmod(open.c_str(), 0777), 0);
            path = open + "/phonebook";
        }
        Phonebook book;
        std::string error;
        bool loaded = load_phonebook(path, &book, &error);
        // Put back before the checks, so that the `continue` below cannot skip it.
        chmod(folder.c_str(), 0700);
        if (c.refused == nullptr) {
            EXPECT_TRUE(loaded) << error;
            continue;
        }
        EXPECT_FALSE(loaded);
        // The 10 is the length of ": refused:", so the error must start with the path as it was
        // given, the link's path in the last case.
        EXPECT_EQ(error.compare(0, path.size() + 10, path + ": refused:"), 0) << error;
        EXPECT_NE(error.find(c.refused), std::string::npos) << error;
        // A caller that overlooks the false return still gets no number to dial.
        EXPECT_TRUE(book.entries.empty());
    }
}

TEST(Phonebook, TheDefaultPlaces) {
    ScratchDir dir;
    const char* old_xdg = getenv("XDG_CONFIG_HOME");
    // Copied before setenv(), which may make the string getenv() returned invalid. Later `old_xdg`
    // only tells whether the variable was set, so that an unset one is unset again and not left
    // empty.
    const std::string saved = old_xdg != nullptr ? old_xdg : "";
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    std::vector<std::string> looked;
    std::string found = default_phonebook_path(&looked);
    // Guards [0] and back() below. The number of places between the first and the last is left
    // open.
    ASSERT_GE(looked.size(), 2u);
    EXPECT_EQ(looked[0], dir.path() + "/zantcomm/phonebook");
    EXPECT_EQ(looked.back(), "/etc/zantcomm/phonebook");
    // Made only after the first search, so the same place is seen once without a book and once
    // with one.
    mkdir(dir.file("zantcomm").c_str(), 0700);
    std::ofstream(dir.file("zantcomm/phonebook")) << "1 tls://a:1\n";
    EXPECT_EQ(default_phonebook_path(nullptr), dir.path() + "/zantcomm/phonebook");
    if (old_xdg != nullptr)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    // Says only what `found` is not: the machine running the test may have a book in one of the
    // later places.
    EXPECT_NE(found, looked[0]) << "not there before it was made";
}
}  // namespace
