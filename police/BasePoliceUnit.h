#pragma once

#include <string>

// One guest record as a police provider hands it out. Texts are UTF-8 inside the program.
// The fields keep the provider's record order; the two marked "not read" are carried but
// nothing here renders them.
struct TPoliceGuest {
    std::string RoomNo;
    std::string EnterTime;
    std::string Reserved1;  // not read
    std::string IdCardNo;
    std::string Name;
    std::string Nationality;
    std::string GenderID;   // the text of an integer
    std::string Reserved2;  // not read
    std::string CountryCode;
    std::string ProvinceCode;
    std::string Address;
    std::string Birthday;
};

// The police provider: an outside component installed in the shared reference `Police`.
// GetGuest is called from connection threads and from the window thread alike, so an
// implementation must tolerate both.
class TBasePolice {
public:
    virtual ~TBasePolice() = default;

    // The provider's own options dialog, modal, on the window thread.
    virtual void ShowSettings();
    // The current guest record, or nullptr for none. The provider keeps ownership; callers
    // use the record only within the call that asked for it.
    virtual const TPoliceGuest* GetGuest();
};
