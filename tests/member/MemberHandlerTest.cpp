// The member-card handler with a recording provider and a
// connection that collects what the handler writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "member/MemberMessageHandlerUnit.h"
#include "platform/FifoLock.h"
#include "platform/TcpServer.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"
#include "tests/member/RecordingMember.h"
#include "tests/support/CollectingConnection.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CollectingConnection;

// Builds the whole reply as the handler writes it, closing NUL included. Values go in as given, so
// a caller must pass them already escaped. The NUL is added as a one-character string, because a
// "\0" literal would append nothing.
std::string Reply(const std::string& code, const std::string& message, const std::string& cardNo,
                  const std::string& expire = "", const std::string& name = "", const std::string& score = "",
                  const std::string& password = "") {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + cardNo + "</CardNo><ExpireDate>" + expire +
           "</ExpireDate><GuestName>" + name + "</GuestName><Score>" + score + "</Score><Password>" +
           password + "</Password></DoorResponse>" + std::string(1, '\0');
}

// Each test has its own log file, provider and lock, and sends its requests through Handle.
class MemberHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<TLogFile>(dir_.file("test.LOG"));
        logInstallation_ = std::make_unique<LogFileInstallation>(*log_);
        member_ = &provider_;
    }
    // The one reply written, or "" when none was.
    std::string Handle(const std::string& request) {
        // Connection and handler are new for each request, so nothing carries over and a change of
        // member_ counts from the next call. More than one write fails the test.
        CollectingConnection connection;
        TMemberMessageHandler handler(nullptr, member_, lock_);
        handler.HandleMessage(connection, request);
        EXPECT_LE(connection.writes.size(), 1u);
        return connection.writes.empty() ? "" : connection.writes[0];
    }
    std::string Log() const {
        // A log file that does not exist reads as an empty log.
        return testsupport::FileExists(log_->FileName) ? testsupport::ReadAnsiFile(log_->FileName) : "";
    }

    // The order of these members matters: they are destroyed in reverse, so the installation goes
    // before the log it refers to, and both go before dir_ and shared_.
    testsupport::ProcessStateScope shared_;
    testsupport::TempDir dir_;
    std::unique_ptr<TLogFile> log_;
    std::unique_ptr<LogFileInstallation> logInstallation_;
    RecordingMember provider_;
    TBaseMember* member_ = nullptr;  // the provider the handlers serve through
    platform::FifoLock lock_;
};

TEST_F(MemberHandlerTest, WritePassesPositionsOneToFourAndEchoesTheCardNumber) {
    // The child after position 4 is an optional channel: 11 is taken as a number, while a missing
    // one or abc gives -1. A further child changes nothing.
    const struct {
        const char* extra;  // children after position 4
        bool result;
        int32_t channel;
    } cases[] = {
        {"", true, -1},
        {"<ch>11</ch>", true, 11},
        {"<ch>abc</ch>", false, -1},
        {"<ch>11</ch><more>7</more>", false, 11},
    };
    for (const auto& c : cases) {
        // Cleared so that writes[0] belongs to this case.
        provider_.writes.clear();
        provider_.writeResult = c.result;
        // Children count by position from 0, whatever their tags, so 007 is at 1. The attribute
        // name may be in capitals and its value may have blanks around it. Entities are decoded
        // before the provider sees the text.
        const std::string reply = Handle(std::string(" <Req TYPE=\" WriteMemberCard\t\"><x/><no>007</no>"
                                                     "<a>A &amp; B</a><b/><c>c</c>") +
                                         c.extra + "</Req>");
        ASSERT_EQ(provider_.writes.size(), 1u) << c.extra;
        const RecordingMember::Write& w = provider_.writes[0];
        EXPECT_EQ(w.cardNo, "007");
        EXPECT_EQ(w.text2, "A & B");
        EXPECT_EQ(w.text3, "");
        EXPECT_EQ(w.text4, "c");
        EXPECT_EQ(w.channel, c.channel) << c.extra;
        // The provider's result alone decides between 200 and 500. The card number comes back with
        // its leading zeros either way.
        EXPECT_EQ(reply, c.result ? Reply("200", "写卡成功", "007") : Reply("500", "写卡失败", "007"));
    }
    const std::string log = Log();
    EXPECT_NE(log.find("写卡成功,卡号为:007\r\n"), std::string::npos);
    EXPECT_NE(log.find("写卡失败,卡号为:007\r\n"), std::string::npos);
}

TEST_F(MemberHandlerTest, ReadCleansTheCardNumberAndEscapesTheReply) {
    // Only the letters and digits of this number remain: the hyphen, the space and 号 are dropped,
    // giving 1234AB.
    provider_.readCardNo = "12-34 AB号";
    provider_.readPassword = "p<w>";
    provider_.readExpireDate = "2025-12-31";
    provider_.readGuestName = "Smith & 王";
    provider_.readScore = "120";
    const std::string reply = Handle("<r type=\"ReadMemberCard\"><x/><flag>1</flag><ch>11</ch></r>");
    EXPECT_EQ(reply, Reply("200", "读卡成功", "1234AB", "2025-12-31", "Smith &amp; 王", "120", "p&lt;w&gt;"));
    // The read line has full-width punctuation where the write lines have ASCII, so a search must
    // use the right form.
    EXPECT_NE(Log().find("读卡成功，卡号为：1234AB\r\n"), std::string::npos);
}

TEST_F(MemberHandlerTest, ReadFlagAndChannelFromTheirPositions) {
    // Only a flag equal to 1 is true: 2 and 0 are numbers but give false, and $1 is read as 1. A
    // channel that is no number falls back to -1, as a missing one does.
    const struct {
        const char* children;
        bool readFlag;
        int32_t channel;
    } cases[] = {
        {"<x/><f>1</f>", true, -1},
        {"<x/><f>2</f><c>11</c>", false, 11},
        {"<x/><f>0</f><c>eleven</c>", false, -1},
        {"<x/><f>$1</f><c>-1</c>", true, -1},
    };
    for (const auto& c : cases) {
        provider_.reads.clear();
        Handle(std::string("<r type=\"ReadMemberCard\">") + c.children + "</r>");
        ASSERT_EQ(provider_.reads.size(), 1u) << c.children;
        EXPECT_EQ(provider_.reads[0].readFlag, c.readFlag) << c.children;
        EXPECT_EQ(provider_.reads[0].channel, c.channel) << c.children;
    }
}

TEST_F(MemberHandlerTest, FailedReadRepliesWithEmptyFieldsWhateverTheProviderLeft) {
    // The recording provider hands out its presets even when it fails, so the empty fields in the
    // reply show that the handler drops them.
    provider_.readResult = false;
    provider_.readCardNo = "99";
    provider_.readGuestName = "left over";
    EXPECT_EQ(Handle("<r type=\"ReadMemberCard\"><x/><f>1</f></r>"), Reply("500", "读卡失败", ""));
    EXPECT_NE(Log().find("读卡失败\r\n"), std::string::npos);
}

TEST_F(MemberHandlerTest, NoProviderFailsEveryOperation) {
    // Set before Handle builds its handler. Without a provider a request still gets a normal 500
    // reply, and a write still echoes its card number.
    member_ = nullptr;
    EXPECT_EQ(Handle("<r type=\"WriteMemberCard\"><x/><n>00123</n><a/><b/><c/></r>"),
              Reply("500", "写卡失败", "00123"));
    EXPECT_EQ(Handle("<r type=\"ReadMemberCard\"><x/><f>1</f></r>"), Reply("500", "读卡失败", ""));
    EXPECT_NE(Log().find("写卡失败,卡号为:00123\r\n"), std::string::npos);
}

TEST_F(MemberHandlerTest, IncompleteOrUnknownRequestsGetNoReplyAndOnlyTheReceivedLine) {
    // Besides empty and non-XML text, these have a flag that is no number, no flag, a write that
    // ends at position 3, a type in the wrong case and no type at all.
    const char* requests[] = {
        "",
        "not xml",
        "<r type=\"ReadMemberCard\"><x/><f>yes</f></r>",
        "<r type=\"ReadMemberCard\"><x/></r>",
        "<r type=\"WriteMemberCard\"><x/><n>1</n><a/><b/></r>",
        "<r type=\"readmembercard\"><x/><f>1</f></r>",
        "<r><x/><f>1</f></r>",
    };
    for (const char* request : requests) {
        EXPECT_EQ(Handle(request), "") << request;
    }
    // The provider is not cleared between requests, so one check covers them all.
    EXPECT_TRUE(provider_.calls.empty());
    const std::string log = Log();
    // The write lines and the line of a good read both hold 卡号为, so these two searches rule out
    // every outcome line.
    EXPECT_EQ(log.find("卡号为"), std::string::npos);
    EXPECT_EQ(log.find("读卡失败"), std::string::npos);
    EXPECT_NE(log.find("收到消息: \r\n<r type=\"ReadMemberCard\"><x/><f>yes</f></r>\r\n"), std::string::npos);
}

}  // namespace
