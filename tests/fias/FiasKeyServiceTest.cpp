// Key records turned into card operations on a pool of two encoders with recording drivers.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/EncoderPool.h"
#include "fias/FiasKeyService.h"
#include "shell/Metrics.h"
#include "shell/SysOptionUnit.h"
#include "store/SqliteRecordStore.h"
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
    int64_t nextCardNo = 7;
    // What the reader shows when looked at, one entry a look; the last one stays.
    std::deque<CardOnReader> reader{CardOnReader::None};
};

class RecordingDriver : public TBaseDoorlock {
public:
    RecordingDriver(std::string id, Encoder& encoder) : id_(std::move(id)), encoder_(encoder) {}
    bool WriteGuestCard(const std::string& registerId, const std::string& buildingCode,
                        const std::string& floorCode, const std::string& roomNo, const std::string& guestName,
                        platform::DateTime start, platform::DateTime, platform::DateTime endDate,
                        platform::DateTime, bool isCopy, int64_t& cardNo) override {
        encoder_.ran.push_back(id_);
        encoder_.writes.push_back(registerId + "/" + buildingCode + "-" + floorCode + "-" + roomNo + "/" +
                                  guestName + "/" + platform::FormatDateTime(start).substr(5, 11) + "/" +
                                  platform::FormatDateTime(endDate) + (isCopy ? "/copy" : "/new"));
        cardNo = encoder_.nextCardNo++;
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
    CardOnReader LookAtReader(int64_t& cardNo) override {
        const CardOnReader seen = encoder_.reader.front();
        if (encoder_.reader.size() > 1) encoder_.reader.pop_front();
        cardNo = seen == CardOnReader::Written ? encoder_.nextCardNo - 1 : 0;
        return seen;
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

KeyService::Settings TestSettings() {
    KeyService::Settings settings;
    settings.defaultCheckoutTime = "14:00";
    settings.answerWithinSeconds = 3;
    settings.nextCardSeconds = 1;
    return settings;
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
    // Client.db with a room table, opened by the service's record manager.
    void UseRooms(const std::vector<PmsRoom>& rooms) {
        SqliteRecordStore(dir.file("Client.db"), false).ReplacePmsRooms(rooms);
        records.Open(dir.file("Client.db"));
    }

    testsupport::ProcessStateScope scope;
    testsupport::TempDir dir;
    Encoder driver;
    EncoderPool pool;
    EncoderPool& encoders = AddEncoders(pool, driver);
    TSysOption options{dir.file("Option.ini")};
    TDoorlockRecordManager records;
    KeyService service{DoorlockServices{options, records, pool}, TestSettings()};
};

TEST_F(FiasKeyServiceTest, IssuesNewAndDuplicateKeysOnTheNamedEncoder) {
    EXPECT_EQ(Answer("KR|WS3|KCback|RN102003|KTN|GD261217|DT11:30|G#11122|GNZhang San|IDclerk|"),
              "KA|ASOK|CT发卡成功 7|KCback|WS3|G#11122|DA261215|TI125208|");
    // No KC: the first encoder; no DT: the default check-out time.
    EXPECT_EQ(Answer("KR|RN102003|KTD|GD261217|"), "KA|ASOK|CT发卡成功 8|DA261215|TI125208|");
    EXPECT_EQ(driver.writes,
              (std::vector<std::string>{"11122/--102003/Zhang San/12-15 12:52/2026-12-17 11:30:00/new",
                                        "/--102003//12-15 12:52/2026-12-17 14:00:00/copy"}));
    EXPECT_EQ(driver.ran, (std::vector<std::string>{"back", "front"}));

    driver.writeSucceeds = false;
    EXPECT_EQ(Answer("KR|KCfront|RN102003|KTN|GD261217|"), "KA|ASUR|CT发卡失败|KCfront|DA261215|TI125208|");
}

TEST_F(FiasKeyServiceTest, RefusesWhatNoCardCanCarryBeforeTouchingTheEncoder) {
    const std::pair<const char*, const char*> cases[] = {
        {"KR|KC1|RN102003|KTO|GD261217|", "不支持的卡类型"},
        {"KR|KC1|RN102003|GD261217|", "不支持的卡类型"},
        {"KR|KC1|RN10203|KTN|GD261217|", "房号未配置"},
        {"KR|KC1|RN1020034|KTN|GD261217|", "房号未配置"},
        {"KR|KC1|RN10200A|KTN|GD261217|", "房号未配置"},
        {"KR|KC1|RN102003|KTN|", "离店时间无效"},
        {"KR|KC1|RN102003|KTN|GD261217|DT25:00|", "离店时间无效"},
        // A departure that has passed, or that comes before the stay begins, opens nothing.
        {"KR|KC1|RN102003|KTN|GD000101|", "离店时间无效"},
        {"KR|KC1|RN102003|KTN|GD261215|DT12:00|", "离店时间无效"},
        {"KR|KC1|RN102003|KTN|GA261220|GD261220|DT12:00|", "离店时间无效"},
        {"KR|KC1|RN102003|KTN|GA2612|GD261220|", "到达日期无效"},
        {"KR|KC1|RN102003|KTN|GD261217|K#0|", "卡数无效"},
        {"KR|KC1|RN102003|KTN|GD261217|K#10|", "卡数无效"},
        {"KD|KC1|RN1203|", "房号未配置"},
    };
    for (const auto& [request, text] : cases) {
        EXPECT_EQ(Answer(request), std::string("KA|ASUR|CT") + text + "|KC1|DA261215|TI125208|") << request;
    }
    EXPECT_TRUE(driver.ran.empty());
    EXPECT_TRUE(driver.writes.empty());
}

TEST_F(FiasKeyServiceTest, PmsRoomsAreLookedUpAndAStayBeginsOnItsArrivalDay) {
    UseRooms({{"1203", "1", "12", "112003"}, {"A-5", "2", "01", "201005"}, {"1203B", "1", "12", "112003"}});
    EXPECT_EQ(Answer("KR|KCfront|RN1203|KTN|GA261220|GD261222|").substr(0, 7), "KA|ASOK");
    // An arrival of today (or before) begins now.
    EXPECT_EQ(Answer("KR|KCfront|RNA-5|KTN|GA261215|GD261216|").substr(0, 7), "KA|ASOK");
    // Not in the table but a lock number itself: used as it stands.
    EXPECT_EQ(Answer("KR|KCfront|RN102003|KTN|GD261216|").substr(0, 7), "KA|ASOK");
    EXPECT_EQ(driver.writes, (std::vector<std::string>{"/1-12-112003//12-20 14:00/2026-12-22 14:00:00/new",
                                                       "/2-01-201005//12-15 12:52/2026-12-16 14:00:00/new",
                                                       "/--102003//12-15 12:52/2026-12-16 14:00:00/new"}));
    EXPECT_EQ(Answer("KR|KCfront|RN1204|KTN|GD261216|G#9|"),
              "KA|ASUR|CT房号未配置|KCfront|G#9|DA261215|TI125208|");
    EXPECT_EQ(Answer("KD|KCfront|RNA-5|").substr(0, 7), "KA|ASOK");

    // A read card names the PMS's room (the first of those that share the lock).
    driver.card = CardContent{9, true, "112003", platform::MakeDateTime(2026, 12, 22, 14, 0), 12, false};
    EXPECT_EQ(Answer("KZ|KCfront|"),
              "KZ|ASOK|RN1203|GD261222|DT14:00|CT读卡成功 9|KCfront|DA261215|TI125208|");
    driver.card.lockNo = "300001";
    EXPECT_EQ(Answer("KZ|KCfront|").substr(0, 17), "KZ|ASOK|RN300001|");
}

TEST_F(FiasKeyServiceTest, SeveralKeysWaitForEachNextCardWithTheEncoderHeld) {
    // The written card stays, is taken off, and a blank one is laid.
    driver.reader = {CardOnReader::Written, CardOnReader::Written, CardOnReader::None, CardOnReader::Blank};
    EXPECT_EQ(Answer("KR|KCback|RN102003|KTN|GD261217|K#2|G#4|"),
              "KA|ASOK|CT发卡成功 2 张 7,8|KCback|G#4|DA261215|TI125208|");
    EXPECT_EQ(driver.writes, (std::vector<std::string>{"4/--102003//12-15 12:52/2026-12-17 14:00:00/new",
                                                       "4/--102003//12-15 12:52/2026-12-17 14:00:00/copy"}));

    // The first card stays on the reader past the wait: one of three made.
    driver.writes.clear();
    driver.reader = {CardOnReader::Written};
    EXPECT_EQ(Answer("KR|KCback|RN102003|KTN|GD261217|K#3|"),
              "KA|ASUR|CT已制 1 张，共 3 张|KCback|DA261215|TI125208|");
    EXPECT_EQ(driver.writes.size(), 1u);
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

    // Once the program stops, a record that waits for its encoder is told to try again later.
    pool.StopStarting();
    EXPECT_EQ(Answer("KD|KCback|G#3|"), "KA|ASRY|CT接口正在停止|KCback|G#3|DA261215|TI125208|");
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
    driver.card.otherHotel = true;
    EXPECT_EQ(Answer("KZ|KCfront|"), "KZ|ASUR|CT不是本酒店的卡|KCfront|DA261215|TI125208|");
    // Another hotel's card, or with a room named a card of another room, is not erased.
    EXPECT_EQ(Answer("KD|KCback|RN102003|"), "KA|ASUR|CT不是本酒店的卡|KCback|DA261215|TI125208|");
    driver.card.otherHotel = false;
    driver.card.guestCard = true;
    EXPECT_EQ(Answer("KD|KCback|RN102004|"), "KA|ASUR|CT不是该房间的卡|KCback|DA261215|TI125208|");
    EXPECT_EQ(driver.ran.size(), 5u);  // read, read: neither erased

    EXPECT_EQ(Answer("KD|WS9|KCback|RN102003|G#12345|"),
              "KA|ASOK|CT注销卡成功|KCback|WS9|G#12345|DA261215|TI125208|");
    EXPECT_EQ(Answer("KD|KCback|"), "KA|ASOK|CT注销卡成功|KCback|DA261215|TI125208|");
    driver.cardPresent = false;
    EXPECT_EQ(Answer("KD|KCback|"), "KA|ASUR|CT注销卡失败|KCback|DA261215|TI125208|");
    EXPECT_EQ(Answer("KZ|KCback|"), "KZ|ASUR|CT读卡失败|KCback|DA261215|TI125208|");

    EXPECT_EQ(Answer("KM|KCback|RN102003|G#1|"), "KA|ASUR|CT不支持修改卡|KCback|G#1|DA261215|TI125208|");
    EXPECT_EQ(driver.ran.size(), 12u);  // KM never reaches the encoder
}

TEST_F(FiasKeyServiceTest, AReadCardOfOursNamesItsGuestWhenRecordsAreKept) {
    options.SaveDoorlockRecord = true;
    UseRooms({});
    ASSERT_EQ(Answer("KR|KCfront|RN102003|KTN|GD261217|G#11122|GNZhang San|").substr(0, 7), "KA|ASOK");
    driver.card = CardContent{7, true, "102003", platform::MakeDateTime(2026, 12, 17, 14, 0), 12, false};
    EXPECT_EQ(
        Answer("KZ|KCfront|"),
        "KZ|ASOK|RN102003|GD261217|DT14:00|G#11122|GNZhang San|CT读卡成功 7|KCfront|DA261215|TI125208|");
    // A record is the card's only with its number, lock and end minute: another card that carries
    // the same number (another lock, another stay) names no guest rather than the wrong one.
    driver.card.cardNo = 70;
    EXPECT_EQ(Answer("KZ|KCfront|"),
              "KZ|ASOK|RN102003|GD261217|DT14:00|CT读卡成功 70|KCfront|DA261215|TI125208|");
    driver.card = CardContent{7, true, "102004", platform::MakeDateTime(2026, 12, 17, 14, 0), 12, false};
    EXPECT_EQ(Answer("KZ|KCfront|").find("G#"), std::string::npos);
    driver.card = CardContent{7, true, "102003", platform::MakeDateTime(2026, 12, 18, 14, 0), 12, false};
    EXPECT_EQ(Answer("KZ|KCfront|").find("G#"), std::string::npos);
}

// Two PMS rooms on one lock: a read card names the one its record was made for.
TEST_F(FiasKeyServiceTest, AReadCardNamesThePmsRoomItWasMadeFor) {
    options.SaveDoorlockRecord = true;
    UseRooms({{"1203", "1", "12", "112003"}, {"1203S", "9", "12", "112003"}});
    ASSERT_EQ(Answer("KR|KCfront|RN1203S|KTN|GD261217|G#5|").substr(0, 7), "KA|ASOK");
    driver.card = CardContent{7, true, "112003", platform::MakeDateTime(2026, 12, 17, 14, 0), 12, false};
    EXPECT_EQ(Answer("KZ|KCfront|").substr(0, 16), "KZ|ASOK|RN1203S|");
}

// A record that waited behind another one never writes over the card that one just made.
TEST_F(FiasKeyServiceTest, AQueuedKeyWaitsForTheCardBeforeItToBeTakenOff) {
    pool.SetNextCardSeconds(1);
    ASSERT_EQ(Answer("KR|KCfront|RN102003|KTN|GD261217|G#1|").substr(0, 7), "KA|ASOK");
    driver.reader = {CardOnReader::Written};  // card 7 still lies there
    // Arrived while card 7 was written: not changed within NextCardSeconds, nothing written.
    EXPECT_EQ(AnswerAfter("KR|KCfront|RN102004|KTN|GD261217|G#2|", std::chrono::milliseconds(500)),
              "KA|ASBY|CT请更换卡片|KCfront|G#2|DA261215|TI125208|");
    // The same guest and room asked again: the card on the reader is theirs, written as today.
    EXPECT_EQ(
        AnswerAfter("KR|KCfront|RN102003|KTN|GD261217|G#1|", std::chrono::milliseconds(500)).substr(0, 7),
        "KA|ASOK");
    // Taken off and replaced in time: written.
    driver.reader = {CardOnReader::Written, CardOnReader::Blank};
    EXPECT_EQ(
        AnswerAfter("KR|KCfront|RN102004|KTN|GD261217|G#2|", std::chrono::milliseconds(500)).substr(0, 7),
        "KA|ASOK");
    // An erase queued behind a key keeps off that key too; one sent after it is done erases.
    driver.reader = {CardOnReader::Written};
    EXPECT_EQ(AnswerAfter("KD|KCfront|", std::chrono::milliseconds(500)),
              "KA|ASBY|CT请更换卡片|KCfront|DA261215|TI125208|");
    EXPECT_EQ(Answer("KD|KCfront|").substr(0, 7), "KA|ASOK");
    EXPECT_EQ(driver.writes.size(), 3u);
}

// Records handed to the link's queue: each answer goes to the sender first, then its trail rows
// (marked when the answer did not go out) and its count in the metrics under the FIAS front end.
TEST_F(FiasKeyServiceTest, QueuedRecordsAreAnsweredThenTrailedAndCounted) {
    StoreSettings withTrail;
    withTrail.CardTrail = true;
    records.Open(withTrail, dir.path());  // Client.db with its card trail
    MetricsRegistry metrics;
    KeyService queued{DoorlockServices{options, records, pool, &metrics}, TestSettings()};
    std::promise<void> finished;
    std::vector<std::string> sent;
    queued.Submit(
        Parse("KR|KCback|RN102003|KTN|GD261217|G#R7|"), KeyService::Clock::now(), 0,
        [&](const Record& answer) {
            sent.push_back(answer.Text());
            return false;  // the PMS has gone meanwhile
        },
        [&] { finished.set_value(); });
    finished.get_future().wait();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("KA|ASOK|CT发卡成功", 0), 0u) << sent[0];
    EXPECT_EQ(
        testsupport::QueryDb(dir.file("Client.db"), "select ResultCode, Reason, EncoderId from T_CardEvent"),
        (std::vector<std::vector<std::string>>{{"OK", "回复未能送达", "back"}}));
    const std::string rendered = metrics.Render();
    EXPECT_NE(rendered.find("vorpade_requests_total{frontend=\"fias\",type=\"KR\",result=\"OK\"} 1"),
              std::string::npos)
        << rendered;
    EXPECT_NE(rendered.find("vorpade_replies_not_sent_total 1"), std::string::npos);
}

TEST(FiasMalformedRecord, AKnownRecordThatDoesNotParseIsRefusedWithWhatCanBeRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"KR|KC1|X|WS3|G#5|", "KA|ASUR|CT请求格式错误|KC1|WS3|G#5|"},
        {std::string("KR|KC1|RN1\x01"
                     "02003|G#5|"),
         "KA|ASUR|CT请求格式错误|KC1|G#5|"},
        {"KZ|WSFO|KC2|Q|", "KZ|ASUR|CT请求格式错误|KC2|WSFO|"},
        {"KD", "KA|ASUR|CT请求格式错误|"},
    };
    for (const auto& [text, answer] : cases) {
        const auto refused = KeyService::AnswerMalformed(text);
        ASSERT_TRUE(refused) << text;
        EXPECT_EQ(refused->Text().substr(0, answer.size()), answer) << text;
    }
    // Only a record whose id is exactly one of ours is answered.
    for (const char* text : {"LS|X|", "Q", "KDKC1", "KRX|KC1|", "KR1|RN102003|", "KM2|"})
        EXPECT_FALSE(KeyService::AnswerMalformed(text)) << text;
}

}  // namespace
