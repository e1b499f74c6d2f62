/*
 * Checks the platform helpers for text, numbers and output: CP936 conversion, request decoding,
 * XML and CSV output, integer parsing, trimming, UTF-8 walking and socket writes. Several tests
 * run a table of rows through one function and stream the row's name or text, so a failure tells
 * which row broke. Byte escapes spell the input where exact bytes matter; the plain Chinese
 * literals need this source to be read as UTF-8. Only the last test uses system resources, a
 * socket pair and a reader thread.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "platform/WriteAll.h"

using namespace platform;

TEST(AnsiCodec, ConvertsBetweenUtf8AndCp936) {
    // Each Chinese character takes two bytes here but three in UTF-8, so a conversion that merely
    // copied its input would fail both ways.
    const std::string cp936 = "\xD6\xD0\xCE\xC4 ok";  // "中文 ok"
    EXPECT_EQ(Utf8ToAnsi("中文 ok"), cp936);
    EXPECT_EQ(AnsiToUtf8(cp936), "中文 ok");
    // What CP936 lacks becomes one "?" per character, and the text around it survives.
    EXPECT_EQ(Utf8ToAnsi("a😀b中"), "a?b\xD6\xD0");
    // The literal is split because a hex escape takes in every hex digit that follows: written
    // together, "\xFFb" would be one escape.
    EXPECT_EQ(Utf8ToAnsi("a\xFF"
                         "b"),
              "a?b");
    // A broken double-byte pair and a lone lead byte at the end.
    EXPECT_EQ(AnsiToUtf8("\xD6\x0A"
                         "x\xD6"),
              "?\nx?");
    // 0xFF starts no CP936 pair, so it is replaced alone and the b after it is kept.
    EXPECT_EQ(AnsiToUtf8("a\xFF"
                         "b"),
              "a?b");
}

// A bad byte refuses the whole request, where the converters above put a "?" in its place. Refusal
// is an empty string, so a caller cannot tell it from an empty request.
TEST(AnsiCodec, RequestDecoderAcceptsOnlyWellFormedUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
        // In the CP936 row 0xD5 announces two bytes, but 0xC5 is no continuation byte. F4 90 80 80
        // would decode to U+110000, the first value past the limit.
        bool accepted;
    } cases[] = {
        {"ascii", "<Request/>", true},
        {"chinese", "姓名 张三", true},
        {"four-byte character", "名\xF0\x9F\x98\x80", true},
        {"empty", "", true},
        {"CP936 text then ASCII", "\xD5\xC5\xC8\xFD<", false},
        {"ends inside a sequence", "ab\xE4\xB8", false},
        {"lone continuation byte", "\x80", false},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeRequest(c.bytes), c.accepted ? c.bytes : "") << c.name;
}

// Quotes need escaping only inside attribute values, so a caller writing an attribute has to ask
// for it. Entities are not escaped twice: "<" gives "&lt;", not "&amp;lt;".
TEST(AnsiCodec, XmlEscape) {
    EXPECT_EQ(XmlEscape("a<b>&c\"'"), "a&lt;b&gt;&amp;c\"'");
    EXPECT_EQ(XmlEscape("a<b>&c\"'", XmlQuotes::Escaped), "a&lt;b&gt;&amp;c&quot;&apos;");
}

TEST(Errors, IntegerConversion) {
    struct Case {
        const char* text;
        bool valid;
        // Hex digits may fill all 32 bits, so $FFFFFFFF is -1, while decimal text must fit the
        // signed range. Rows that are not valid leave this field unused.
        int32_t value;
    } cases[] = {
        {"8886", true, 8886},
        {"$22B6", true, 8886},
        {"0x22B6", true, 8886},
        {"0X22b6", true, 8886},
        {"-5", true, -5},
        {"+5", true, 5},
        {"-$10", true, -16},
        {"$FFFFFFFF", true, -1},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"$100000000", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"$", false, 0},
        {"0x", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"12abc", false, 0},
        {"1.5", false, 0},
        {"abc", false, 0},
    };
    for (const auto& c : cases) {
        // No valid row has the value 77, so a fallback cannot pass for a parsed number.
        EXPECT_EQ(StrToIntDef(c.text, 77), c.valid ? c.value : 77) << c.text;
        if (!c.valid) {
            EXPECT_THROW(StrToInt(c.text), ConvertError) << c.text;
        }
    }
    try {
        StrToInt("abc");
        // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
        FAIL();
    } catch (const ConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
}

TEST(Errors, TrimRemovesControlCharactersAndBlanks) {
    // Only the ends are cut: the blank between a and b stays.
    EXPECT_EQ(Trim(" \t\r\n a b \x01\x1F "), "a b");
    EXPECT_EQ(Trim("\x01 "), "");
    EXPECT_EQ(Trim("中"), "中");  // bytes of 0x80 and above are text, not blanks
}

// "[" and "{" come right after Z and z, "@" and "`" right before A and a, so a letter range that
// is off by one fails here.
TEST(Text, ComparesAsciiLettersWithoutRegardToCase) {
    const struct {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"type", "TYPE", true},
        {"PostgreSQL", "postgresql", true},
        {"", "", true},
        {"Type", "Typ", false},
        {"[", "{", false},
        {"@", "`", false},                // differ only in bit 0x20, but are not letters
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: bytes other than ASCII letters are kept
        {"a\xC3", "A\xC3", true},
    };
    for (const auto& c : cases) EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, WalksUtf8OneCharacterAtATime) {
    const struct {
        std::string text;
        std::vector<std::size_t> lengths;
        std::string firstTwo;
        // Counts columns, not characters: "中文x" is 2 + 2 + 1 = 5, and a malformed piece counts as
        // 1.
        std::size_t width;
    } cases[] = {
        {"ab", {1, 1}, "ab", 2},
        {"中文x", {3, 3, 1}, "中文", 5},
        {"\xC3\xA9\xF0\x9F\x98\x80z", {2, 4, 1}, "\xC3\xA9\xF0\x9F\x98\x80", 4},  // é, an emoji (wide), z
        {"\xE4"
         "ab",
         {1, 1, 1},
         "\xE4"
         "a",
         3},                            // a lead byte without its continuation bytes: one short character
        {"\x80x", {1, 1}, "\x80x", 2},  // a stray continuation byte
        {"x\xE4\xB8", {1, 2}, "x\xE4\xB8", 2},  // cut off at the end
        {"", {}, "", 0},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> lengths;
        // Each step begins where the last one ended, so NextUtf8Character must give a length of at
        // least 1 even for malformed bytes, or the loop would not end.
        for (std::size_t at = 0; at < c.text.size(); at += lengths.back())
            lengths.push_back(NextUtf8Character(c.text, at).length);
        EXPECT_EQ(lengths, c.lengths) << c.text;
        EXPECT_EQ(FirstCharacters(c.text, 2), c.firstTwo) << c.text;
        EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
    }
    EXPECT_EQ(NextUtf8Character("中", 0).codePoint, U'中');
    // The position is a byte offset, here just past the "a".
    EXPECT_EQ(NextUtf8Character("a\xF0\x9F\x98\x80", 1).codePoint, U'\U0001F600');
    EXPECT_EQ(FirstCharacters("中文", 0), "");
    EXPECT_EQ(FirstCharacters("中文", 9), "中文");
}

TEST(Text, ShowsControlCharactersAsEscapes) {
    const struct {
        // Characters in keep pass unchanged; others that need showing become one escape per byte,
        // so C2 9B gives two. The em dash shares its first two bytes, E2 80, with the control E2
        // 80 AE, so the choice must look at the whole character.
        std::string text, keep, shown;
    } cases[] = {
        {"张三 Ann", "", "张三 Ann"},  // nothing to show: unchanged
        {"\x1b]0;pwned\x07", "", "\\x1B]0;pwned\\x07"},
        {"a\tb\r\nc", "", "a\\x09b\\x0D\\x0Ac"},
        {"a\tb\r\nc", "\t\r\n", "a\tb\r\nc"},
        {"del\x7f c1\xc2\x9b[2J", "", "del\\x7F c1\\xC2\\x9B[2J"},
        // Bidirectional controls would reorder what a reader sees.
        {"gnp.\xE2\x80\xAE"
         "exe \xE2\x81\xA6"
         "x\xE2\x81\xA9 \xE2\x80\x8F",
         "\t\r\n", "gnp.\\xE2\\x80\\xAEexe \\xE2\\x81\\xA6x\\xE2\\x81\\xA9 \\xE2\\x80\\x8F"},
        {"\xE2\x80\x94"
         " dash stays",
         "",
         "\xE2\x80\x94"
         " dash stays"},
    };
    // Streams the shown form, as the input itself would put raw ESC bytes into the test output.
    for (const auto& c : cases) EXPECT_EQ(platform::WithVisibleControls(c.text, c.keep), c.shown) << c.shown;
    // --raw keeps every byte; a formula-led cell is still quoted when it must be.
    EXPECT_EQ(platform::CsvCell("=1\x1b,2", true), "\"=1\x1b,2\"");
}

TEST(WriteAll, WritesEverythingAndStopsAtAClosedPeer) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string bytes(200000, 'x');  // more than one send takes
    std::string received;
    // Must run while WriteAll sends: with nobody reading, a full socket buffer would block the
    // send for good.
    std::thread reader([&] {
        char buffer[65536];
        // read returns 0 once the other end has shut down its writing side, which ends the thread.
        for (ssize_t n; (n = ::read(pair[1], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    EXPECT_EQ(WriteAll(pair[0], bytes, WriteTarget::Socket), bytes.size());
    ::shutdown(pair[0], SHUT_WR);
    // The shutdown has to come first, or this join would wait forever. After it, received belongs
    // to this thread again.
    reader.join();
    EXPECT_EQ(received, bytes);

    ::close(pair[1]);
    // No SIGPIPE: the test would end here.
    EXPECT_LT(WriteAll(pair[0], "late", WriteTarget::Socket), 4u);
    ::close(pair[0]);
    // A bad descriptor is reported by a count of 0, not by an exception.
    EXPECT_EQ(WriteAll(-1, "file"), 0u);
}
