// tests/linux/terminal/display_test.cpp — code page 437 glyphs, attribute colours, and the bytes that
// bring the terminal up to date.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/terminal/cell_style.h"
#include "platform/linux/terminal/cp437.h"
#include "platform/linux/terminal/display.h"

namespace {
// Checks the path from a byte of PC video memory to the bytes sent to a terminal. The first tests
// cover the parts: glyphs of code page 437, attributes turned into a CellStyle, and styles turned
// into escape sequences. The Render and View tests then compare whole pictures and place the
// 80-column screen on terminals of other sizes. The Display tests join these through a
// non-blocking pipe, where what one show() sends depends on what earlier calls have already drawn,
// so the order of their steps matters.
TEST(Cp437, GlyphsTheWindowUses) {
    struct Case { uint8_t byte; char32_t unicode; };
    const std::vector<Case> cases = {
        {0x00, U' '}, {0xAF, U'»'}, {0xB3, U'│'}, {0xBA, U'║'}, {0xBB, U'╗'}, {0xBC, U'╝'},
        {0xC8, U'╚'}, {0xC9, U'╔'}, {0xCD, U'═'}, {0xDA, U'┌'}, {0xFF, U' '},
        {'A', U'A'}, {0x01, U'☺'}, {0x7F, U'⌂'}, {0x80, U'Ç'}, {0xE1, U'ß'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(cp437_to_unicode(c.byte), c.unicode);
    }
}

// The whole printable range against iconv's table, DEL's place and the control range against the
// glyphs the PC's character ROM shows there.
TEST(Cp437, EveryByteAsTheTablesGiveIt) {
    const struct { uint8_t byte; char32_t unicode; } printable[] = {
#include "linux/terminal/cp437_iconv.inc"
    };
    // The table must have 223 entries, so that one cut short fails here instead of passing with
    // fewer bytes checked.
    ASSERT_EQ(sizeof printable / sizeof printable[0], 0xFFu - 0x20u);
    for (const auto& c : printable) {
        if (c.byte == 0x7F) continue;   // iconv's DEL; the PC shows a house there
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(cp437_to_unicode(c.byte), c.unicode);
    }
    const std::u32string glyphs = U"☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
    ASSERT_EQ(glyphs.size(), 31u);
    // The string starts at the glyph of byte 1, hence the index byte - 1. Byte 0 is left out; it
    // shows as a blank and is checked above.
    for (uint8_t byte = 0x01; byte <= 0x1F; ++byte) {
        SCOPED_TRACE(static_cast<int>(byte));
        EXPECT_EQ(cp437_to_unicode(byte), glyphs[byte - 1]);
    }
    EXPECT_EQ(cp437_to_unicode(0x7F), U'⌂');
}

TEST(Cp437, Utf8AndAsciiOutput) {
    std::string out;
    append_cp437(&out, 0xC9, true);
    append_cp437(&out, 'x', true);
    append_cp437(&out, 0xAF, true);
    EXPECT_EQ(out, "╔x»");
    out.clear();
    // Without UTF-8, each of the six bytes becomes one ASCII character, so columns keep their
    // place: double and single lines become -, | and +, the solid block #.
    for (int b : {0xC9, 0xCD, 0xBA, 0xB3, 0xAF, 0xDB}) append_cp437(&out, static_cast<uint8_t>(b), false);
    EXPECT_EQ(out, "+-||>#");
}

TEST(Cp437, TypedCharactersBackToBytes) {
    EXPECT_EQ(unicode_to_cp437(U'é'), 0x82);
    EXPECT_EQ(unicode_to_cp437(U'a'), 'a');
    EXPECT_EQ(unicode_to_cp437(U' '), 0x20);
    // A character outside the code page gives -1, which cannot be mistaken for a byte, as 0xFF is
    // itself one.
    EXPECT_EQ(unicode_to_cp437(U'€'), -1);
}

// The low four bits are the foreground, bits 4 to 6 the background. The PC has blue in bit 0 and
// red in bit 2, the terminal the other way round, so these bits swap: in 0x4E the foreground 1110
// becomes 1011, or 11, and the background 100 becomes 001, or 1. In 0x31 the background 011
// becomes 110, or 6. With 8 colours the intensity bit turns into bold, and 11 becomes 3.
TEST(CellStyle, ColourAttributes) {
    struct Case { uint8_t attribute; int colours; CellStyle expected; };
    auto style = [](int fg, int bg, bool bold = false, bool blink = false) {
        CellStyle s;
        s.foreground = fg;
        s.background = bg;
        s.bold = bold;
        s.blink = blink;
        return s;
    };
    const std::vector<Case> cases = {
        {0x1F, 16, style(15, 4)},               // bright white on blue
        {0x1F, 8, style(7, 4, true)},           // bright as bold where only 8 colours exist
        {0x17, 16, style(7, 4)},
        {0x07, 16, style(7, 0)},
        {0x70, 16, style(0, 7)},
        {0x8F, 16, style(15, 0, false, true)},  // bit 7 blinks
        {0x4E, 16, style(11, 1)},               // yellow on red: blue and red bits swap
        {0x4E, 8, style(3, 1, true)},
        {0x31, 256, style(4, 6)},               // blue on cyan
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<int>(c.attribute) << " colours " << std::dec << c.colours);
        EXPECT_EQ(style_for(c.attribute, false, c.colours), c.expected);
    }
}

TEST(CellStyle, MonochromeAttributes) {
    struct Case { uint8_t attribute; bool bold, underline, reverse, invisible, blink; };
    const std::vector<Case> cases = {
        {0x07, false, false, false, false, false},   // normal
        {0x0F, true, false, false, false, false},    // intense
        {0x01, false, true, false, false, false},    // underline
        {0x09, true, true, false, false, false},     // intense underline
        {0x70, false, false, true, false, false},    // reverse
        {0x00, false, false, false, true, false},    // nothing shows
        {0x87, false, false, false, false, true},
        {0x1F, true, false, false, false, false},    // a colour attribute: intense
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.attribute));
        // 256 colours are offered on purpose: a monochrome style must keep the terminal's default
        // colours however many there are.
        CellStyle s = style_for(c.attribute, true, 256);
        EXPECT_EQ(s.foreground, DEFAULT_COLOUR);
        EXPECT_EQ(s.background, DEFAULT_COLOUR);
        EXPECT_EQ(s.bold, c.bold);
        EXPECT_EQ(s.underline, c.underline);
        EXPECT_EQ(s.reverse, c.reverse);
        EXPECT_EQ(s.invisible, c.invisible);
        EXPECT_EQ(s.blink, c.blink);
    }
}

// The leading 0 clears the style before, so a sequence never depends on what was set earlier.
// Colours 8 to 15 use the codes from 90 and the backgrounds those from 40: foreground 15 is 90 +
// 7, background 4 is 40 + 4. Monochrome styles name no colour at all.
TEST(CellStyle, Sgr) {
    EXPECT_EQ(sgr_for(style_for(0x1F, false, 16)), "\x1b[0;97;44m");
    EXPECT_EQ(sgr_for(style_for(0x1F, false, 8)), "\x1b[0;1;37;44m");
    EXPECT_EQ(sgr_for(style_for(0x8F, false, 16)), "\x1b[0;5;97;40m");
    EXPECT_EQ(sgr_for(style_for(0x70, true, 8)), "\x1b[0;7m");
    EXPECT_EQ(sgr_for(style_for(0x09, true, 8)), "\x1b[0;1;4m");
}

// A picture of video memory that starts as spaces in attribute 0x07. A cell holds the attribute in
// its high byte and the character in its low byte; the cast to uint8_t in put() keeps a character
// such as 0xBB from being extended with sign bits that would overwrite the attribute.
struct Screen {
    uint16_t cells[SCREEN_CELLS];
    Screen() { for (uint16_t& c : cells) c = 0x0720; }
    void put(int column, int row, const std::string& text, uint8_t attribute) {
        for (size_t i = 0; i < text.size(); ++i)
            cells[row * SCREEN_COLUMNS + column + static_cast<int>(i)] =
                static_cast<uint16_t>(attribute << 8 | static_cast<uint8_t>(text[i]));
    }
};

TEST(Render, OnlyChangedCellsInRuns) {
    Screen shown, now;
    now.put(10, 2, "AB", 0x1F);
    now.put(13, 2, "C", 0x1F);
    now.put(0, 24, "Z", 0x07);
    DisplayOptions options;
    options.colours = 16;
    std::string out;
    render_changes(&out, now.cells, shown.cells, options);
    // Terminal positions count from 1, so column 10 of row 2 is "3;11". A and B share one move;
    // the unchanged cell at column 12 ends the run, and C needs a new move but no new style, as
    // its attribute is the same. Z changes both.
    EXPECT_EQ(out, "\x1b[3;11H\x1b[0;97;44mAB\x1b[3;14HC\x1b[25;1H\x1b[0;37;40mZ");
    std::string none;
    render_changes(&none, now.cells, now.cells, options);
    EXPECT_EQ(none, "");
}

TEST(Render, EveryCellWhenNothingIsShown) {
    Screen now;
    now.put(79, 0, "\xBB", 0x1F);
    DisplayOptions options;
    std::string out;
    // Null for the shown picture means that nothing is known of the terminal, so even blank cells
    // are sent. The glyph in the last column of row 0 tests the step to the next row.
    render_changes(&out, now.cells, nullptr, options);
    EXPECT_EQ(out.compare(0, 6, "\x1b[1;1H"), 0);
    EXPECT_NE(out.find("\x1b[0;1;37;44m╗"), std::string::npos);
    EXPECT_NE(out.find("\x1b[2;1H"), std::string::npos);   // a new row starts with a move: no wrap rule relied on
}

TEST(Render, CursorAndSizeMessage) {
    std::string shown, hidden;
    render_cursor(&shown, 4, 2, true);
    render_cursor(&hidden, 4, 2, false);
    EXPECT_EQ(shown, "\x1b[3;5H\x1b[?25h");
    // A hidden cursor gets no move, as its place does not show.
    EXPECT_EQ(hidden, "\x1b[?25l");
    std::string message;
    render_too_small(&message, 60, 20, 13);
    EXPECT_NE(message.find("The terminal must be at least 80 x 13 (it is 60 x 20)."), std::string::npos);
    std::string narrow;
    render_too_small(&narrow, 20, 5, 13);
    // The text must start directly after the four characters of the clearing sequence. At 20
    // columns exactly "The terminal must be" fits, so the next words must be gone.
    EXPECT_EQ(narrow.find("The terminal must be"), narrow.find("\x1b[2J") + 4);
    EXPECT_EQ(narrow.find("at least"), std::string::npos);   // cut to the width: one line, no wrap
}
// The main window's rows, 0-based, as the program draws them.
RowSpan window_rows() {
    // The span reaches from the lowest to the highest row added: 6 to 18, or 13 rows. That is
    // where the 13 in the size messages comes from.
    RowSpan rows;
    rows.add(6);
    rows.add(18);
    return rows;
}

// A view holds the first video row shown, the number of rows, and the terminal row and column
// where it starts. At 100 x 31 the spare 6 rows and 20 columns are halved to 3 and 10; at width 81
// the one spare column halves to 0. With 15 rows, row 18 must be the last shown, so the view
// starts at 18 - 15 + 1 = 4.
TEST(View, WhereTheScreenSitsOnTheTerminal) {
    struct Case { int width, height; bool drawn; bool fits; ScreenView view; };
    const std::vector<Case> cases = {
        {80, 25, true, true, {0, 25, 0, 0}},
        {80, 24, true, true, {0, 24, 0, 0}},     // the usual terminal: every row but the unused last
        {100, 31, true, true, {0, 25, 3, 10}},   // larger: centred
        {81, 24, true, true, {0, 24, 0, 0}},
        {80, 15, true, true, {4, 15, 0, 0}},     // moved down only as far as the window's last row needs
        {80, 13, true, true, {6, 13, 0, 0}},
        {80, 12, true, false, {}},               // a row of the window would be cut
        {79, 25, true, false, {}},
        {80, 5, false, true, {0, 5, 0, 0}},      // nothing drawn yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        ScreenView view;
        // An empty span stands for a screen with nothing drawn yet, so 5 rows are enough. Where
        // the terminal is too small, only the result is checked and not the view.
        ASSERT_EQ(view_for(c.width, c.height, c.drawn ? window_rows() : RowSpan{}, &view), c.fits);
        if (c.fits) {
            EXPECT_TRUE(view == c.view) << view.first_row << " " << view.rows << " " << view.top << " " << view.left;
        }
    }
}

TEST(Render, ThroughAView) {
    Screen now;
    now.put(0, 3, "A", 0x07);
    now.put(5, 24, "Z", 0x07);   // below the view
    DisplayOptions options;
    std::string out;
    // Shows video rows 2 to 21, starting at terminal row 5 and column 10, counted from 0. The
    // cursor at column 4 of row 2 thus lands at row 5 + 0 + 1 = 6 and column 10 + 4 + 1 = 15.
    ScreenView centred{2, 20, 5, 10};
    // The temporary Screen lives until the end of this statement, long enough for the call to read
    // its cells.
    render_changes(&out, now.cells, Screen().cells, options, centred);
    EXPECT_EQ(out, "\x1b[7;11H\x1b[0;37;40mA");   // video row 3 is the view's second: terminal row 5 + 1
    std::string cursor;
    render_cursor(&cursor, 4, 2, true, centred);
    EXPECT_EQ(cursor, "\x1b[6;15H\x1b[?25h");
    cursor.clear();
    render_cursor(&cursor, 4, 24, true, centred);
    EXPECT_EQ(cursor, "\x1b[?25l");   // outside the view: hidden, never drawn off the picture
}

// Reads until the pipe is empty, which ends the loop only because the pipes here are opened with
// O_NONBLOCK; a blocking one would wait for more. It also takes the bytes away, so the next check
// sees only what was sent since.
std::string drain(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

TEST(Display, TooSmallThenGrown) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    Display display(fds[1], DisplayOptions{});
    VideoMemory video(false);
    // A bright white A on blue in column 0 of row 6, the window's first row. The size message
    // contains no capital A, so finding one would mean that the window was drawn.
    video.set_cell(0, 6, 0x1F41);
    display.resize(60, 20);
    display.show(video, window_rows());
    std::string small = drain(fds[0]);
    EXPECT_NE(small.find("80 x 13 (it is 60 x 20)"), std::string::npos);
    EXPECT_EQ(small.find('A'), std::string::npos);
    display.show(video, window_rows());
    EXPECT_EQ(drain(fds[0]), "");   // the message once, not at every wait
    display.resize(80, 24);
    display.show(video, window_rows());
    std::string grown = drain(fds[0]);
    EXPECT_EQ(grown.compare(0, 4, "\x1b[0m"), 0);   // cleared, then every cell
    // At 80 x 24 the view starts at the top left, so row 6 is terminal row 7. At 82 x 27 further
    // down, one row and one column are left on each side, which moves the same cell to row 8,
    // column 2.
    EXPECT_NE(grown.find("\x1b[7;1H\x1b[0;1;37;44mA"), std::string::npos);
    EXPECT_EQ(grown.find("\x1b[25;"), std::string::npos);   // no row below the terminal's last
    EXPECT_EQ(grown.find("The terminal must"), std::string::npos);
    video.set_cursor_shape(0x0607);
    video.set_cursor(3, 4);
    display.show(video, window_rows());
    EXPECT_EQ(drain(fds[0]), "\x1b[5;4H\x1b[?25h");   // only the cursor moved
    display.resize(82, 27);
    display.show(video, window_rows());
    grown = drain(fds[0]);
    EXPECT_NE(grown.find("\x1b[8;2H\x1b[0;1;37;44mA"), std::string::npos);   // centred, drawn whole again
    close(fds[0]);
    close(fds[1]);
}
TEST(Display, ProgressBesideTheWindowNeverInIt) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    DisplayOptions options;
    // The terminal's own sequences for setting a title, written around the progress text. Display
    // gets them as options, and the last part of this test leaves them out.
    options.title_start = "\x1b]2;";
    options.title_end = "\x07";
    Display display(fds[1], options);
    VideoMemory video(false);
    video.set_cell(0, 6, 0x1F41);
    display.resize(80, 27);
    display.show(video, window_rows());
    // The first full picture is thrown away, so that the output checked next holds only what the
    // progress added.
    drain(fds[0]);
    TransferProgress progress;
    progress.shown = true;
    std::snprintf(progress.text, sizeof progress.text, "zantcomm: 6 of 12 claims, 00:02 left");
    // Half of 1000, so 15 of the bar's 30 places are filled.
    progress.permille = 500;
    display.set_progress(progress);
    display.show(video, window_rows());
    std::string out = drain(fds[0]);
    EXPECT_NE(out.find("\x1b]2;zantcomm: 6 of 12 claims, 00:02 left\x07"), std::string::npos) << out;
    // The screen sits on rows 2 to 26 of 27: the bar on row 27, half done.
    EXPECT_NE(out.find("\x1b[27;1H\x1b[0m\x1b[Kzantcomm: 6 of 12 claims, 00:02 left  [" + std::string(15, '#') +
                       std::string(15, '.') + "]"),
              std::string::npos) << out;
    EXPECT_EQ(out.find('A'), std::string::npos) << "the window's cells are not drawn again";
    display.show(video, window_rows());
    EXPECT_EQ(drain(fds[0]), "") << "neither again while unchanged";

    display.resize(80, 25);   // no row to spare: the title alone
    // Index 10 is the digit after "zantcomm: ", so the text now says 7 of 12 and the title has to
    // be sent again.
    progress.text[10] = '7';
    display.set_progress(progress);
    display.show(video, window_rows());
    out = drain(fds[0]);
    EXPECT_NE(out.find("\x1b]2;zantcomm: 7 of 12"), std::string::npos) << out;
    EXPECT_EQ(out.find("[###"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[26;"), std::string::npos) << out;
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    Display untitled(fds[1], DisplayOptions{});   // a terminal without a title
    untitled.resize(80, 25);
    untitled.set_progress(progress);
    untitled.show(video, window_rows());
    // Without title sequences in the options no "\x1b]" may be sent, even though the progress is
    // set to be shown.
    EXPECT_EQ(drain(fds[0]).find("\x1b]"), std::string::npos);
    close(fds[0]);
    close(fds[1]);
}
}  // namespace
