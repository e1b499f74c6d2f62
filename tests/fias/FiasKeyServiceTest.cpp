// Key records turned into card operations on a pool of two encoders with recording drivers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/EncoderPool.h"
#include "fias/FiasKeyService.h"
#include "shell/SysOptionUnit.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestSupport.h"

namespace {

using fias::KeyService;
using fias::Record;

// What the two encoders' drivers were asked, and how they answer.
struct Encoder {
    std::vector<std::string> writes;
    std::vector<std::string> ran;  // the encoder of each card operation, in order
    bool writeSucceeds = true;
    bool cardPresent = true;
    CardContent card;
};

class RecordingDriver : public TBaseDoorlock {
public:
    RecordingDriver(std::string id, Encoder& encoder) : id_(std::move(id)), encoder_(encoder) {}
    bool WriteGuestCard(const std::string& registerId, const std::string&, const std::string&,
                        const std::string& roomNo, const std::string& guestName, platform::DateTime,
                        platform::DateTime, platform::DateTime endDate, platform::DateTime, bool isCopy,
                        int64_t& cardNo) override {
        encoder_.ran.push_back(id_);
        encoder_.writes.push_back(registerId + "/" + roomNo + "/" + guestName + "/" +
                                  platform::FormatDateTime(endDate) + (isCopy ? "/copy" : "/new"));
        cardNo = 7;
        return encoder_.writeSucceeds;
    }
    bool EraseGuestCard() override {
        encoder_.ran.push_back(id_);
        return encoder_.cardPresent;
    }
    bool ReadCardContent(CardContent& content) override {
        encoder_.ran.push_back(id_);
        if (!encoder_.cardPresent) return false;
        content = encoder_.card;
        return true;
    }

private:
    std::string id_;
    Encoder& encoder_;
};

Record Parse(const std::string& text) {
    std::string error;
    auto record = fias::ParseRecord(text, error);
    EXPECT_TRUE(record) << text << ": " << error;
    return record.value_or(Record());
}

class FiasKeyServiceTest : public ::testing::Test {
protected:
    FiasKeyServiceTest() {
        testsupport::ProcessStateScope::SetClock(platform::MakeDateTime(2026, 12, 15, 12, 52, 8));
    }

    std::string Answer(const std::string& request) { return service.Handle(Parse(request)).Text(); }
    // The answer to a record that has waited for its encoder since `waited` ago.
    std::string AnswerAfter(const std::string& request, std::chrono::milliseconds waited) {
        return service.Handle(Parse(request), KeyService::Clock::now() - waited).Text();
    }
    static EncoderPool& AddEncoders(EncoderPool& pool, Encoder& encoder) {
        pool.Add("front", "COM1", std::make_unique<RecordingDriver>("front", encoder));
        pool.Add("back", "COM2", std::make_unique<RecordingDriver>("back", encoder));
        return pool;
    }

    testsupport::ProcessStateScope scope;
    testsupport::TempDir dir;
    Encoder driver;
    EncoderPool pool;
    EncoderPool& encoders = AddEncoders(pool, driver);
    TSysOption options{dir.file("Option.ini")};
    TDoorlockRecordManager records;
    KeyService service{DoorlockServices{options, records, pool}, KeyService::Settings{"14:00", 3}};
};

TEST_F(FiasKeyServiceTest, IssuesNewAndDuplicateKeysOnTheNamedEncoder) {
    EXPECT_EQ(Answer("KR|WS3|KCback|RN102003|KTN|GD261217|DT11:30|G#11122|GNZhang San|IDclerk|"),
              "KA|ASOK|CT发卡成功 7|KCback|WS3|G#11122|DA261215|TI125208|");
    // No KC: the first encoder; no DT: the default check-out time.
    EXPECT_EQ(Answer("KR|RN102003|KTD|GD261217|"), "KA|ASOK|CT发卡成功 7|DA261215|TI125208|");
    EXPECT_EQ(driver.writes, (std::vector<std::string>{"11122/102003/Zhang San/2026-12-17 11:30:00/new",
                                                       "/102003//2026-12-17 14:00:00/copy"}));
    EXPECT_EQ(driver.ran, (std::vector<std::string>{"back", "front"}));

    driver.writeSucceeds = false;
    EXPECT_EQ(Answer("KR|KCfront|RN102003|KTN|GD261217|"), "KA|ASUR|CT发卡失败|KCfront|DA261215|TI125208|");
}

TEST_F(FiasKeyServiceTest, RefusesWhatNoCardCanCarryBeforeTouchingTheEncoder) {
    const std::pair<const char*, const char*> cases[] = {
        {"KR|KC1|RN102003|KTO|GD261217|", "不支持的卡类型"},
        {"KR|KC1|RN102003|GD261217|", "不支持的卡类型"},
        {"KR|KC1|RN10203|KTN|GD261217|", "房号无效"},
        {"KR|KC1|RN1020034|KTN|GD261217|", "房号无效"},
        {"KR|KC1|RN10200A|KTN|GD261217|", "房号无效"},
        {"KR|KC1|RN102003|KTN|", "离店时间无效"},
        {"KR|KC1|RN102003|KTN|GD261217|DT25:00|", "离店时间无效"},
    };
    for (const auto& [request, text] : cases) {
        EXPECT_EQ(Answer(request), std::string("KA|ASUR|CT") + text + "|KC1|DA261215|TI125208|") << request;
    }
    EXPECT_TRUE(driver.ran.empty());
    EXPECT_TRUE(driver.writes.empty());
}

TEST_F(FiasKeyServiceTest, BusyAndUnknownEncodersAnswerWithoutACard) {
    EXPECT_EQ(Answer("KR|KCnone|WS9|RN102003|KTN|GD261217|G#5|"),
              "KA|ASUR|CT编码器不存在|KCnone|WS9|G#5|DA261215|TI125208|");
    // The bound counts from the arrival: records that waited for most of it wait only the rest.
    {
        std::unique_lock busy(pool.OperationLock());  // the front encoder is at work
        EXPECT_EQ(AnswerAfter("KR|KCfront|WS9|RN102003|KTN|GD261217|G#5|", std::chrono::milliseconds(2900)),
                  "KA|ASBY|CT编码器忙|KCfront|WS9|G#5|DA261215|TI125208|");
        EXPECT_EQ(AnswerAfter("KZ|KCfront|WS9|", std::chrono::milliseconds(2900)),
                  "KZ|ASBY|CT编码器忙|KCfront|WS9|DA261215|TI125208|");
    }
    EXPECT_TRUE(driver.writes.empty());

    // A record queued for part of the bound still runs; one queued past it is busy without
    // asking the encoder.
    EXPECT_EQ(AnswerAfter("KZ|KCfront|", std::chrono::milliseconds(1500)).substr(0, 7), "KZ|ASUR");
    EXPECT_EQ(AnswerAfter("KZ|KCfront|", std::chrono::seconds(3)).substr(0, 7), "KZ|ASBY");
    EXPECT_EQ(driver.ran, std::vector<std::string>{"front"});
}

TEST_F(FiasKeyServiceTest, ReadsDeletesAndRefusesChanges) {
    driver.card.cardNo = 9;
    driver.card.guestCard = true;
    driver.card.lockNo = "102003";
    driver.card.checkOut = platform::MakeDateTime(2026, 12, 17, 12, 0);
    EXPECT_EQ(Answer("KZ|DA261215|TI125208|KCfront|WSFO-PC1|"),
              "KZ|ASOK|RN102003|GD261217|DT12:00|CT读卡成功 9|KCfront|WSFO-PC1|DA261215|TI125208|");
    driver.card.guestCard = false;
    EXPECT_EQ(Answer("KZ|KCfront|"), "KZ|ASUR|CT不是客人卡 9|KCfront|DA261215|TI125208|");

    EXPECT_EQ(Answer("KD|WS9|KCback|RN102003|G#12345|"),
              "KA|ASOK|CT注销卡成功|KCback|WS9|G#12345|DA261215|TI125208|");
    driver.cardPresent = false;
    EXPECT_EQ(Answer("KD|KCback|"), "KA|ASUR|CT注销卡失败|KCback|DA261215|TI125208|");
    EXPECT_EQ(Answer("KZ|KCback|"), "KZ|ASUR|CT读卡失败|KCback|DA261215|TI125208|");

    EXPECT_EQ(Answer("KM|KCback|RN102003|G#1|"), "KA|ASUR|CT不支持修改卡|KCback|G#1|DA261215|TI125208|");
    EXPECT_EQ(driver.ran.size(), 5u);  // KM never reaches the encoder
}

}  // namespace
