// tests/linux/terminal/terminal_test.cpp — the terminfo entries tried for a TERM this system lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/terminal/terminal.h"

namespace {
TEST(TerminfoFallbacks, TheClosestAlwaysInstalledEntryOfTheFamily) {
    // `colour_cap` follows the suffix of the name: 16, 88 or 256 from "-16color" and its like, -1
    // for "-mono", and 0 where the name states no number.
    struct Case { const char* term; std::vector<std::string> names; int colour_cap; };
    // The order of `names` matters, the closest entry coming first. "screen.xterm-new" goes by its
    // beginning, so it gets the screen entries and not those of xterm.
    const std::vector<Case> cases = {
        {"xterm-16color", {"xterm-256color", "xterm", "vt100", "ansi"}, 16},
        {"xterm-256color", {"xterm", "vt100", "ansi"}, 256},   // never itself again
        {"xterm-kitty", {"xterm-256color", "xterm", "vt100", "ansi"}, 0},
        {"xterm-mono", {"xterm-256color", "xterm", "vt100", "ansi"}, -1},
        {"screen.xterm-new", {"screen-256color", "screen", "vt100"}, 0},
        {"tmux-direct", {"tmux-256color", "tmux", "screen-256color", "screen", "vt100"}, 0},
        {"rxvt-88color", {"rxvt-unicode-256color", "rxvt", "vt100"}, 88},
        {"vt420", {"vt220", "vt100"}, 0},
        {"stterm", {}, 0},                                     // no family: no guess
        {"wyse60", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        TerminfoFallbacks got = terminfo_fallbacks(c.term);
        // Only the first `count` entries of the result are compared, and a count of 0 gives the
        // empty list expected for a TERM of no known family.
        std::vector<std::string> names(got.names, got.names + got.count);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(got.colour_cap, c.colour_cap);
    }
}
}  // namespace

TEST(TerminalTitle, TheFamiliesThatTakeOsc2AndKeepTheTitleStack) {
    for (const char* term : {"xterm", "xterm-256color", "tmux-256color", "screen", "rxvt-unicode", "alacritty",
                             "xterm-kitty", "foot", "st-256color", "gnome-256color"}) {
        SCOPED_TRACE(term);
        EXPECT_TRUE(term_family_has_title(term));
    }
    // The empty string stands among the refusals, so a TERM without a value must give false as
    // well.
    for (const char* term : {"linux", "vt100", "vt220", "ansi", "dumb", ""}) {
        SCOPED_TRACE(term);
        EXPECT_FALSE(term_family_has_title(term));
    }
}
