// The police handler and guest rendering, with a test provider in the shared reference and
// a connection that collects what the handler writes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/FifoLock.h"
#include "platform/TcpServer.h"
#include "police/BasePoliceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"
#include "tests/support/CollectingConnection.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

using testsupport::CollectingConnection;

// Stands in for a real provider: a test fills or empties guest to choose the answer. The pointer
// handed out points into the optional, so it is good only until guest is reset or this object goes
// away.
class TestPolice : public TBasePolice {
public:
    const TPoliceGuest* GetGuest() override {
        ++calls;
        return guest ? &*guest : nullptr;
    }
    std::optional<TPoliceGuest> guest;
    // Lets a test prove that the handler asks again for each request and does not reuse an earlier
    // guest.
    int calls = 0;
};

TPoliceGuest SampleGuest() {
    // IdCardTypeID is not set here, yet the expected fragment holds 11, so that value does not
    // come from this function.
    TPoliceGuest g;
    g.RoomNo = "0301";
    g.EnterTime = "2024-05-01 14:00:00";
    g.Reserved1 = "unread-1";
    g.IdCardNo = "110101199001011234";
    g.Name = "张三 & <李>";
    g.Nationality = "CHN";
    g.GenderID = "1";
    g.Reserved2 = "unread-2";
    g.CountryCode = "156";
    g.ProvinceCode = "11";
    g.Address = "北京市";
    g.Birthday = "1990-01-01";
    return g;
}

// The fragment for SampleGuest: values verbatim (no escaping), SalutationID = GenderID + 1,
// the unread fields nowhere.
const std::string kSampleGuestXml =
    "<Guest><RoomNo>0301</RoomNo><EnterTime>2024-05-01 14:00:00</EnterTime>"
    "<IdCardTypeID>11</IdCardTypeID><IdCardNo>110101199001011234</IdCardNo>"
    "<Name>张三 & <李></Name><Nationality>CHN</Nationality><GenderID>1</GenderID>"
    "<SalutationID>2</SalutationID><CountryCode>156</CountryCode><ProvinceCode>11</ProvinceCode>"
    "<Address>北京市</Address><Birthday>1990-01-01</Birthday></Guest>";

// Gives each test its own directory, log, provider and connection, so entries and writes from one
// test never show up in another.
class PoliceHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<TLogFile>(dir_.file("test.LOG"));
        // Needs the log made on the line above, since it is built on a reference to it.
        logInstallation_ = std::make_unique<LogFileInstallation>(*log_);
    }
    std::string Log() const {
        // A file that does not exist counts as an empty log, so a search in it finds nothing and
        // no read error arises.
        return testsupport::FileExists(log_->FileName) ? testsupport::ReadAnsiFile(log_->FileName) : "";
    }
    // Builds a new handler for each request, so whatever lasts between requests lives in the
    // fixture: provider, lock and connection. Set police_ before the call.
    void Handle(const std::string& request) {
        TPoliceMessageHandler handler(nullptr, police_, lock_);
        handler.HandleMessage(connection_, request);
    }

    // Members are destroyed in reverse order: the log installation before the log it refers to,
    // the log before the directory holding its file, and this scope last. Keep that order when
    // adding members.
    testsupport::ProcessStateScope shared_;
    TempDir dir_;
    std::unique_ptr<TLogFile> log_;
    std::unique_ptr<LogFileInstallation> logInstallation_;
    CollectingConnection connection_;
    TestPolice provider_;
    // Null means that no provider is installed; a test that wants guests served points it at
    // provider_.
    TBasePolice* police_ = nullptr;  // the provider the handlers serve through
    platform::FifoLock lock_;
};

TEST(RenderGuestTest, RendersEveryFieldVerbatimInOrder) {
    EXPECT_EQ(RenderGuest(SampleGuest()), kSampleGuestXml);
}

// GenderID keeps its text while the salutation is computed: "$10" is hexadecimal 16 and gives 17.
// 2147483647 gives 2147483648, so the sum must be made in a type wider than 32 bits.
TEST(RenderGuestTest, SalutationIsGenderPlusOne) {
    const struct {
        const char* gender;
        const char* salutation;
    } cases[] = {{"0", "1"}, {"1", "2"}, {"-1", "0"}, {"$10", "17"}, {"2147483647", "2147483648"}};
    for (const auto& c : cases) {
        TPoliceGuest guest = SampleGuest();
        guest.GenderID = c.gender;
        const std::string xml = RenderGuest(guest);
        EXPECT_NE(xml.find(std::string("<GenderID>") + c.gender + "</GenderID><SalutationID>" + c.salutation +
                           "</SalutationID>"),
                  std::string::npos)
            << c.gender;
    }
}

// The text must be an integer as a whole: blanks are not trimmed, and an empty value has no
// default.
TEST(RenderGuestTest, GenderThatIsNoIntegerRaisesTheConversionError) {
    for (const char* gender : {"male", "", " 1", "1.0"}) {
        TPoliceGuest guest = SampleGuest();
        guest.GenderID = gender;
        try {
            RenderGuest(guest);
            // Records the failure and goes on to the next value, where FAIL would leave the test.
            ADD_FAILURE() << "no error for '" << gender << "'";
        } catch (const platform::ConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + std::string(gender) + "' is not a valid integer value");
        }
    }
}

TEST_F(PoliceHandlerTest, AnswersAnyRequestWithTheCurrentGuestAndLogsBothEntries) {
    provider_.guest = SampleGuest();
    police_ = &provider_;
    const std::string response = "<PoliceResponse>" + kSampleGuestXml + "</PoliceResponse>";
    // The request's content has no influence on the answer; even an empty one is served.
    for (const std::string request : {"<Query/>", "", "not xml at all"}) {
        // Cleared so that the count below covers this request alone.
        connection_.writes.clear();
        Handle(request);
        ASSERT_EQ(connection_.writes.size(), 1u) << request;
        // The NUL ends the reply on the wire. It is built by count because a "\0" literal would
        // convert to an empty string.
        EXPECT_EQ(connection_.writes[0], response + std::string(1, '\0'));
    }
    EXPECT_EQ(provider_.calls, 3);
    const std::string log = Log();
    EXPECT_NE(log.find("收到消息: \r\n<Query/>\r\n"), std::string::npos);
    EXPECT_NE(log.find("收到消息: \r\nnot xml at all\r\n"), std::string::npos);
    // The line break follows the response directly, so the log entry leaves out the closing NUL.
    EXPECT_NE(log.find("返回结果: \r\n" + response + "\r\n"), std::string::npos);
}

TEST_F(PoliceHandlerTest, NoGuestOrNoProviderGivesTheEmptyResponse) {
    // The first pass has no provider, the second has one whose guest is empty; the client gets the
    // same complete reply either way.
    for (bool installed : {false, true}) {
        police_ = installed ? &provider_ : nullptr;
        connection_.writes.clear();
        Handle("<Query/>");
        ASSERT_EQ(connection_.writes.size(), 1u);
        EXPECT_EQ(connection_.writes[0], std::string("<PoliceResponse></PoliceResponse>") + '\0');
    }
    EXPECT_NE(Log().find("返回结果: \r\n<PoliceResponse></PoliceResponse>\r\n"), std::string::npos);
}

TEST_F(PoliceHandlerTest, GenderThatIsNoIntegerSendsNothingAndLogsOnlyTheRequest) {
    provider_.guest = SampleGuest();
    provider_.guest->GenderID = "male";
    police_ = &provider_;
    // The error leaves HandleMessage, so whoever calls the handler has to deal with it.
    EXPECT_THROW(Handle("<Query/>"), platform::ConvertError);
    EXPECT_TRUE(connection_.writes.empty());
    const std::string log = Log();
    EXPECT_NE(log.find("收到消息: "), std::string::npos);
    // The request is logged before the guest is rendered, so its entry survives the failure, while
    // the result entry is never reached.
    EXPECT_EQ(log.find("返回结果"), std::string::npos);
}

// One write is attempted and not repeated, and its failure stays inside the handler. With police_
// left null, the reply is the empty response.
TEST_F(PoliceHandlerTest, PeerThatHasGoneIsNotAnError) {
    connection_.peerGone = true;
    EXPECT_NO_THROW(Handle("<Query/>"));
    EXPECT_EQ(connection_.writes.size(), 1u);
}

}  // namespace
