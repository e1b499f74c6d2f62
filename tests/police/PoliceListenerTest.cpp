// The police kind over TCP as a PMS reaches it: the shell's connection handler on a real
// listener with the kind set to police and a test provider installed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "police/BasePoliceUnit.h"
#include "shell/SharedObjects.h"
#include "tests/support/KindListenerFixture.h"
#include "tests/support/TestSupport.h"

namespace {

class FixedPolice : public TBasePolice {
public:
    const TPoliceGuest* GetGuest() override { return &guest; }
    TPoliceGuest guest;
};

using PoliceListenerTest = testsupport::KindListenerTest<kPoliceKind>;

TEST_F(PoliceListenerTest, ServesTheGuestRecordAndTheEmptyResponse) {
    ASSERT_EQ(Request("<Query/>"), std::string("<PoliceResponse></PoliceResponse>") + '\0');

    FixedPolice provider;
    provider.guest.RoomNo = "8101";
    provider.guest.Name = "王五";
    provider.guest.GenderID = "0";
    police_ = &provider;
    const std::optional<std::string> reply = Request("");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              std::string("<PoliceResponse><Guest><RoomNo>8101</RoomNo><EnterTime></EnterTime>"
                          "<IdCardTypeID>11</IdCardTypeID><IdCardNo></IdCardNo><Name>王五</Name>"
                          "<Nationality></Nationality><GenderID>0</GenderID><SalutationID>1</SalutationID>"
                          "<CountryCode></CountryCode><ProvinceCode></ProvinceCode><Address></Address>"
                          "<Birthday></Birthday></Guest></PoliceResponse>") +
                  '\0');

    // A record that cannot be rendered: the PMS sees the connection closed without data.
    provider.guest.GenderID = "F";
    EXPECT_EQ(Request("<Query/>"), std::string());
    const std::string log = Log();
    EXPECT_NE(log.find("返回结果: \r\n<PoliceResponse><Guest><RoomNo>8101"), std::string::npos);
}

}  // namespace
