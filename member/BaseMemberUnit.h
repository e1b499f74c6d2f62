#pragma once

#include <cstdint>
#include <string>

// Channel values: the hotel's own member card and the alliance card.
constexpr int32_t kHotelMemberChannel = -1;
constexpr int32_t kAllianceChannel = 11;

// The channel of a card type as the test dialog names it: -1 for exactly "酒店会员卡",
// the alliance card's 11 for any other text.
int32_t ChannelOfCardType(const std::string& cardType);

// The member-card provider: an outside component installed in the shared reference
// `Member`. The defaults do nothing and report failure. Texts are UTF-8.
class TBaseMember {
public:
    virtual ~TBaseMember() = default;

    // The provider's own options dialog, modal, on the window thread.
    virtual void ShowSettings();
    virtual void Connect();
    virtual void Disconnect();
    // Kept for the provider's own use; nothing in this program calls it.
    virtual void Reserved();
    virtual void Beep();
    // Writes a member card: the card number first, three provider-defined texts, the channel.
    virtual bool WriteCard(const std::string& cardNo, const std::string& text2, const std::string& text3,
                           const std::string& text4, int32_t channel);
    // Reads a member card into the five outputs (the caller passes them empty; one the
    // provider leaves alone stays empty). True when a card was read.
    virtual bool ReadCard(bool readFlag, std::string& cardNo, std::string& password, std::string& expireDate,
                          std::string& guestName, std::string& score, int32_t channel);
};
