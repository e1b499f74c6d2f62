/*
 * Maps a card type's text to its channel and supplies the provider's default methods, which do
 * nothing; the default write and read return false and leave their outputs untouched.
 */
#include "member/BaseMemberUnit.h"

int32_t ChannelOfCardType(const std::string& cardType) {
    return cardType == "酒店会员卡" ? kHotelMemberChannel : kAllianceChannel;
}

void TBaseMember::ShowSettings() {}

void TBaseMember::Connect() {}

void TBaseMember::Disconnect() {}

void TBaseMember::Reserved() {}

void TBaseMember::Beep() {}

bool TBaseMember::WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                            int32_t) {
    return false;
}

bool TBaseMember::ReadCard(bool, std::string&, std::string&, std::string&, std::string&, std::string&,
                           int32_t) {
    return false;
}
