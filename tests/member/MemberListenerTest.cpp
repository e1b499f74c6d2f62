// The member-card kind over TCP as a PMS reaches it: the shell's connection handler on a real
// listener with the kind set to member card, with and without a provider.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/SharedObjects.h"
#include "tests/member/RecordingMember.h"
#include "tests/support/KindListenerFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using MemberListenerTest = testsupport::KindListenerTest<kMemberKind>;

// One test covers both states: the first request finds no provider, and setting member_ is enough
// for the next ones to reach it.
TEST_F(MemberListenerTest, ReadAndWriteWithAndWithoutAProvider) {
    // The channel comes third here, after the flag. The write request has no child after its
    // fourth value, so it names no channel.
    const std::string read =
        "<Request type=\"ReadMemberCard\"><Id/><ReadFlag>1</ReadFlag><Channel>11</Channel></Request>";
    const std::string write =
        "<Request type=\"WriteMemberCard\"><Id/><CardNo>0088</CardNo><A>a</A><B>b</B><C>c</C></Request>";

    // Having no provider is answered, not dropped. Adding '\0' as a character puts the closing NUL
    // into the expected text.
    EXPECT_EQ(Request(read),
              std::string("<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                          "<ResultMessage>读卡失败</ResultMessage><CardNo></CardNo><ExpireDate>"
                          "</ExpireDate><GuestName></GuestName><Score></Score><Password></Password>"
                          "</DoorResponse>") +
                  '\0');

    RecordingMember provider;
    provider.readCardNo = "12-34 AB";
    provider.readGuestName = "Tom & Jerry";
    // The provider is a local and is gone before the fixture is torn down, so every request that
    // needs it must be made inside this test.
    member_ = &provider;
    // The number arrives without hyphen and space, and the name with its ampersand escaped.
    EXPECT_EQ(Request(read),
              std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                          "<ResultMessage>读卡成功</ResultMessage><CardNo>1234AB</CardNo><ExpireDate>"
                          "</ExpireDate><GuestName>Tom &amp; Jerry</GuestName><Score></Score>"
                          "<Password></Password></DoorResponse>") +
                  '\0');
    EXPECT_EQ(Request(write),
              std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                          "<ResultMessage>写卡成功</ResultMessage><CardNo>0088</CardNo><ExpireDate>"
                          "</ExpireDate><GuestName></GuestName><Score></Score><Password></Password>"
                          "</DoorResponse>") +
                  '\0');
    ASSERT_EQ(provider.reads.size(), 1u);
    EXPECT_EQ(provider.reads[0].channel, 11);
    ASSERT_EQ(provider.writes.size(), 1u);
    // No channel was sent, which reaches the provider as -1.
    EXPECT_EQ(provider.writes[0].channel, -1);

    // A read flag that is a word: the connection closes without data.
    EXPECT_EQ(Request("<Request type=\"ReadMemberCard\"><Id/><ReadFlag>one</ReadFlag></Request>"),
              std::string());
    // Still one read: the refused request never got to the provider.
    EXPECT_EQ(provider.reads.size(), 1u);
    EXPECT_NE(Log().find("读卡成功，卡号为：1234AB"), std::string::npos);
}

}  // namespace
