/*
 * Records each call by name, in order, and answers the card calls with results that a test sets
 * beforehand. The card calls also keep their arguments, so a test can check both the order of
 * calls and what was passed. The records only grow, so a test that repeats a call clears them or
 * looks at the last entry.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "member/BaseMemberUnit.h"

// A member-card provider that records every call and answers with preset results.
class RecordingMember : public TBaseMember {
public:
    struct Write {
        std::string cardNo, text2, text3, text4;
        int32_t channel;
    };
    struct Read {
        bool readFlag;
        int32_t channel;
    };

    void Connect() override { calls.push_back("Connect"); }
    void Disconnect() override { calls.push_back("Disconnect"); }
    void Beep() override { calls.push_back("Beep"); }
    bool WriteCard(const std::string& cardNo, const std::string& text2, const std::string& text3,
                   const std::string& text4, int32_t channel) override {
        calls.push_back("WriteCard");
        writes.push_back({cardNo, text2, text3, text4, channel});
        return writeResult;
    }
    bool ReadCard(bool readFlag, std::string& cardNo, std::string& password, std::string& expireDate,
                  std::string& guestName, std::string& score, int32_t channel) override {
        calls.push_back("ReadCard");
        reads.push_back({readFlag, channel});
        // The presets are handed out even when readResult is false, which lets a test see what a
        // caller does with them after a failure.
        cardNo = readCardNo;
        password = readPassword;
        expireDate = readExpireDate;
        guestName = readGuestName;
        score = readScore;
        return readResult;
    }

    bool writeResult = true;
    bool readResult = true;
    std::string readCardNo, readPassword, readExpireDate, readGuestName, readScore;
    std::vector<std::string> calls;
    std::vector<Write> writes;
    std::vector<Read> reads;
};
