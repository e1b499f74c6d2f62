/*
 * Checks the text side of the door-lock messages: reading a copy flag, rendering a response to XML
 * and wire bytes, and parsing a request into a type and a list of child texts. The tests call free
 * functions directly and share no state, so their order does not matter. A failed parse gives a
 * result that tests false and fills the error string.
 */
#include <gtest/gtest.h>

#include "doorlock/DoorlockMessageHandlerUnit.h"

namespace {

// The whole text has to be a number or a listed casing of "true", so "1x" and " true" fail.
// "1e-400" underflows to zero as a double yet counts as true.
TEST(CopyFlag, NumbersTrueFalseAndEverythingElse) {
    const struct {
        const char* text;
        bool copy;
    } cases[] = {
        {"1", true},      {"-1", true},     {"2.5", true},    {"0.01", true}, {"1e-400", true},
        {"true", true},   {"TRUE", true},   {"True", true},   {"0", false},   {"-0", false},
        {"0.000", false}, {"false", false}, {"FALSE", false}, {"no", false},  {"yes", false},
        {"", false},      {"1x", false},    {"e5", false},    {".", false},   {" true", false},
        {"0x1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CopyFlagToBool(c.text), c.copy) << '"' << c.text << '"';
}

// An empty RequestID still gets both tags, and the trailing space in a message survives. The
// lowest 64-bit number is written as a subtraction because 9223372036854775808 does not fit a
// signed literal.
TEST(ResponseToXml, RendersTheFixedTextAndTheSignedNumber) {
    const struct {
        TResponse response;
        const char* xml;
    } cases[] = {
        {{"", "200", "读卡成功", 1234},
         "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读卡成功</"
         "ResultMessage>"
         "<CardNo>1234</CardNo></DoorResponse>"},
        {{"", "200", "注销卡成功 ", 0},
         "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>注销卡成功 "
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>"},
        {{"", "500", "读卡失败", -9223372036854775807LL - 1},
         "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>读卡失败</"
         "ResultMessage>"
         "<CardNo>-9223372036854775808</CardNo></DoorResponse>"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResponseToXml(c.response), c.xml);
}

TEST(ResponseToXml, WireBytesAreUtf8AndOneNul) {
    const std::string bytes = ResponseBytes({"", "200", "读卡成功", 1234});
    ASSERT_EQ(bytes.back(), '\0');
    // The first NUL being the last byte means there is exactly one.
    EXPECT_EQ(bytes.find('\0'), bytes.size() - 1);
    // The root tag is 14 bytes long, so nothing such as a byte order mark may precede it.
    EXPECT_EQ(bytes.substr(0, 14), "<DoorResponse>");
    // "读" in UTF-8, not in the ANSI code page.
    EXPECT_NE(bytes.find("\xE8\xAF\xBB"), std::string::npos);
}

// Element names do not matter: both <a> elements keep their own place, while loose text between
// children is dropped. Type is trimmed, but the child holding two spaces keeps them.
TEST(ParseDoorlockRequest, ReadsRootTypeAndChildrenByPosition) {
    std::string error;
    const auto request = ParseDoorlockRequest(
        "<?xml version=\"1.0\"?><!-- from the PMS --><Anything TYPE=\" IssueCard\t\">"
        "<a/><b>A&amp;B&lt;C&#x4E2D;</b>loose text<c><![CDATA[<raw>]]></c><a>  </a></Anything>",
        error);
    ASSERT_TRUE(request) << error;
    EXPECT_EQ(request->Type, "IssueCard");
    const std::vector<std::string> expected = {"", "A&B<C中", "<raw>", "  "};
    EXPECT_EQ(request->Children, expected);
}

TEST(ParseDoorlockRequest, MissingTypeIsEmptyAndFirstTypeAttributeWins) {
    std::string error;
    auto request = ParseDoorlockRequest("<r other=\"ReadCard\"/>", error);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Type, "");
    request = ParseDoorlockRequest("<r Type=\"EraseCard\" type=\"ReadCard\"/>", error);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Type, "EraseCard");
}

TEST(ParseDoorlockRequest, NeverExpandsDeclaredOrExternalEntities) {
    std::string error;
    const auto request = ParseDoorlockRequest(
        "<!DOCTYPE r [<!ENTITY own \"expanded\"><!ENTITY ext SYSTEM \"file:///etc/hostname\">]>"
        "<r type=\"ReadCard\"><a>&own;</a><b>&ext;</b></r>",
        error);
    ASSERT_TRUE(request) << error;
    ASSERT_EQ(request->Children.size(), 2u);
    // Only the absence of the replacement text is required here, whereas the external reference
    // must stay literal.
    EXPECT_EQ(request->Children[0].find("expanded"), std::string::npos);
    EXPECT_EQ(request->Children[1], "&ext;");
}

TEST(ParseDoorlockRequest, RejectsWhatTheParserCannotRead) {
    for (const char* text : {"", "   ", "<?xml version=\"1.0\"?>", "<r type=\"ReadCard\"><a></r>", "ReadCard",
                             "<r type=ReadCard/>", "<!-- only a comment -->"}) {
        // A fresh string for each text keeps an earlier message from satisfying the check below.
        std::string error;
        EXPECT_FALSE(ParseDoorlockRequest(text, error)) << '"' << text << '"';
        EXPECT_FALSE(error.empty()) << '"' << text << '"';
    }
}

}  // namespace
