// Key records turned into card operations, on a recording driver behind fake encoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/BaseDoorlockUnit.h"
#include "fias/FiasKeyService.h"
#include "tests/support/SharedObjectsScope.h"

namespace {

using fias::Encoders;
using fias::KeyService;
using fias::Record;

class RecordingDriver : public TBaseDoorlock {
public:
    bool WriteGuestCard(const std::string& registerId, const std::string&, const std::string&,
                        const std::string& roomNo, const std::string& guestName, platform::DateTime,
                        platform::DateTime, platform::DateTime endDate, platform::DateTime, bool isCopy,
                        int64_t& cardNo) override {
        writes.push_back(registerId + "/" + roomNo + "/" + guestName + "/" +
                         platform::FormatDateTime(endDate) + (isCopy ? "/copy" : "/new"));
        cardNo = 7;
        return writeSucceeds;
    }
    bool EraseGuestCard() override { return erased = cardPresent; }
    bool ReadCardContent(CardContent& content) override {
        if (!cardPresent) return false;
        content = card;
        return true;
    }

    std::vector<std::string> writes;
    bool writeSucceeds = true;
    bool cardPresent = true;
    bool erased = false;
    CardContent card;
};

class FakeEncoders : public Encoders {
public:
    explicit FakeEncoders(TBaseDoorlock* driver) : driver_(driver) {}
    std::vector<std::string> Ids() const override { return {"front", "back"}; }
    RunResult Run(const std::string& id, int waitSeconds, const Work& work) override {
        ran.push_back(id + "@" + std::to_string(waitSeconds));
        if (id != "front" && id != "back") return RunResult::UnknownEncoder;
        if (busy) return RunResult::Busy;
        work(driver_);
        return RunResult::Ok;
    }
    std::vector<std::string> ran;
    bool busy = false;

private:
    TBaseDoorlock* driver_;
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
        testsupport::SharedObjectsScope::SetClock(platform::MakeDateTime(2026, 12, 15, 12, 52, 8));
    }

    std::string Answer(const std::string& request) { return service.Handle(Parse(request)).Text(); }

    testsupport::SharedObjectsScope scope;
    RecordingDriver driver;
    FakeEncoders encoders{&driver};
    KeyService service{encoders, KeyService::Settings{"14:00", 3}};
};

TEST_F(FiasKeyServiceTest, IssuesNewAndDuplicateKeysOnTheNamedEncoder) {
    EXPECT_EQ(Answer("KR|WS3|KCback|RN102003|KTN|GD261217|DT11:30|G#11122|GNZhang San|IDclerk|"),
              "KA|ASOK|CT发卡成功 7|KCback|WS3|G#11122|DA261215|TI125208|");
    // No KC: the first encoder; no DT: the default check-out time.
    EXPECT_EQ(Answer("KR|RN102003|KTD|GD261217|"), "KA|ASOK|CT发卡成功 7|DA261215|TI125208|");
    EXPECT_EQ(driver.writes, (std::vector<std::string>{"11122/102003/Zhang San/2026-12-17 11:30:00/new",
                                                       "/102003//2026-12-17 14:00:00/copy"}));
    EXPECT_EQ(encoders.ran, (std::vector<std::string>{"back@3", "front@3"}));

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
    EXPECT_TRUE(encoders.ran.empty());
    EXPECT_TRUE(driver.writes.empty());
}

TEST_F(FiasKeyServiceTest, BusyAndUnknownEncodersAnswerWithoutACard) {
    EXPECT_EQ(Answer("KR|KCnone|WS9|RN102003|KTN|GD261217|G#5|"),
              "KA|ASUR|CT编码器不存在|KCnone|WS9|G#5|DA261215|TI125208|");
    encoders.busy = true;
    EXPECT_EQ(Answer("KR|KCfront|WS9|RN102003|KTN|GD261217|G#5|"),
              "KA|ASBY|CT编码器忙|KCfront|WS9|G#5|DA261215|TI125208|");
    EXPECT_EQ(Answer("KZ|KCfront|WS9|"), "KZ|ASBY|CT编码器忙|KCfront|WS9|DA261215|TI125208|");
    EXPECT_TRUE(driver.writes.empty());

    // The bound counts from the arrival: a record queued for part of it waits only the rest, one
    // queued past it is busy without asking the encoder.
    encoders.busy = false;
    encoders.ran.clear();
    const auto now = KeyService::Clock::now();
    EXPECT_EQ(service.Handle(Parse("KZ|KCfront|"), now - std::chrono::milliseconds(1500)).Value("AS"), "UR");
    EXPECT_EQ(service.Handle(Parse("KZ|KCfront|"), now - std::chrono::seconds(3)).Value("AS"), "BY");
    EXPECT_EQ(encoders.ran, std::vector<std::string>{"front@2"});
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
    EXPECT_EQ(encoders.ran.size(), 5u);  // KM never reaches the encoder
}

}  // namespace
