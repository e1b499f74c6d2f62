#include "fias/FiasKeyService.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <thread>

#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "doorlock/GuestCardIssue.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/EncoderPool.h"
#include "shell/LogFileUnit.h"
#include "shell/SysOptionUnit.h"
#include "store/RecordStore.h"

namespace fias {

namespace {

constexpr const char* kOk = "OK";
constexpr const char* kUnprocessable = "UR";
constexpr const char* kBusy = "BY";
constexpr const char* kRetry = "RY";
constexpr const char* kStoppingText = "接口正在停止";
constexpr auto kCardPoll = std::chrono::milliseconds(200);

bool AllDigits(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// "YYMMDD" and "HHMMSS" of a local time, as DA and TI carry them.
std::string RecordDate(platform::DateTime t) {
    return platform::FormatCardDate(t);
}
std::string RecordTime(platform::DateTime t) {
    const std::string text = platform::FormatDateTime(t);  // yyyy-MM-dd hh:mm:ss
    return text.substr(11, 2) + text.substr(14, 2) + text.substr(17, 2);
}

}  // namespace

Record& Stamp(Record& record, platform::DateTime now) {
    return record.Add("DA", RecordDate(now)).Add("TI", RecordTime(now));
}

std::vector<Record> LinkStartAnswers(platform::DateTime now, const std::string& version) {
    std::vector<Record> records;
    Record description("LD");
    Stamp(description, now).Add("V#", version.substr(0, 10)).Add("IF", "DL");
    records.push_back(description);
    // The records this link takes or sends, each with exactly the fields it reads or writes.
    // KM is listed only because it is answered (refused: an off-line lock cannot change a card).
    const std::pair<const char*, const char*> uses[] = {
        {"KR", "KCKTRNWSGAGDDTG#GNIDK#"}, {"KD", "KCRNWSG#ID"},
        {"KZ", "KCWSASCTRNGDDTG#GNDATI"}, {"KM", "KCWSG#"},
        {"KA", "ASCTKCWSG#DATI"},
    };
    for (const auto& [id, fields] : uses) {
        Record use("LR");
        use.Add("RI", id).Add("FL", fields);
        records.push_back(use);
    }
    Record alive("LA");
    records.push_back(Stamp(alive, now));
    return records;
}

std::optional<platform::DateTime> DepartureTime(const std::string& date, const std::string& time) {
    if (!AllDigits(date, 6)) return std::nullopt;
    std::string hhmm;
    if (time.size() == 5 && time[2] == ':') {
        hhmm = time.substr(0, 2) + time.substr(3, 2);
    } else {
        hhmm = time;
    }
    if (!AllDigits(hhmm, 4)) return std::nullopt;
    return platform::ParseDateTime("20" + date.substr(0, 2) + "-" + date.substr(2, 2) + "-" +
                                   date.substr(4, 2) + " " + hhmm.substr(0, 2) + ":" + hhmm.substr(2, 2) +
                                   ":00");
}

Record KeyAnswer(const Record& request, const std::string& status, const std::string& text) {
    Record answer(request.Id() == "KZ" ? "KZ" : "KA");
    answer.Add("AS", status).Add("CT", text);
    answer.AddIf("KC", request.Get("KC")).AddIf("WS", request.Get("WS"));
    if (request.Id() != "KZ") answer.AddIf("G#", request.Get("G#"));
    return Stamp(answer, platform::Now());
}

KeyService::KeyService(const DoorlockServices& services, Settings settings)
    : services_(services), settings_(std::move(settings)) {}

bool KeyService::Handles(const std::string& recordId) {
    return recordId == "KR" || recordId == "KD" || recordId == "KZ" || recordId == "KM";
}

std::string KeyService::EncoderOf(const Record& request) const {
    if (const std::optional<std::string> id = request.Get("KC"); id && !id->empty()) return *id;
    return services_.encoders.FirstId();
}

std::optional<Record> KeyService::AnswerMalformed(std::string_view text) {
    if (text.size() < 2 || !Handles(std::string(text.substr(0, 2)))) return std::nullopt;
    Record request{std::string(text.substr(0, 2))};
    // Whatever reads as one of the echoed fields, each up to the next separator.
    std::size_t at = 2;
    while (at < text.size()) {
        std::size_t end = text.find('|', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view field = text.substr(at, end - at);
        for (const char* id : {"KC", "WS", "G#"}) {
            if (field.size() >= 2 && field.substr(0, 2) == id && !request.Get(id))
                request.Add(id, field.substr(2));
        }
        at = end + 1;
    }
    return KeyAnswer(request, kUnprocessable, "请求格式错误");
}

Record KeyService::Handle(const Record& request, Clock::time_point arrived) {
    Outcome outcome;
    const Record answer = Answer(request, arrived, outcome);
    RecordTrail(request, answer, outcome);
    return answer;
}

Record KeyService::Refuse(const Record& request, const std::string& status, const std::string& text) {
    const Record answer = KeyAnswer(request, status, text);
    RecordTrail(request, answer, Outcome{});
    return answer;
}

void KeyService::RecordTrail(const Record& request, const Record& answer, const Outcome& outcome) {
    const std::string& id = request.Id();
    if (id != "KR" && id != "KD" && id != "KZ") return;
    CardEvent event;
    event.EventTime = platform::Now();
    event.Peer = request.Value("WS");
    event.UserName = request.Value("ID");
    event.EncoderId = EncoderOf(request);
    event.RegisterId = request.Value("G#");
    event.RoomKey = outcome.roomKey.empty() ? request.Value("RN") : outcome.roomKey;
    event.Operation = id == "KR" ? "IssueCard" : id == "KD" ? "EraseCard" : "ReadCard";
    const std::string status = answer.Value("AS");
    const std::string reason = status != kOk ? answer.Value("CT") : std::string();
    // One row for each card a request wrote or read; the last one, or one without a card, carries
    // the answer when not every card was made.
    for (std::size_t i = 0; i < outcome.cards.size(); ++i) {
        const bool last = i + 1 == outcome.cards.size();
        event.CardNo =
            outcome.cards[i].cardNo != 0 ? std::optional<int64_t>(outcome.cards[i].cardNo) : std::nullopt;
        const bool done = outcome.cards[i].done && (id == "KR" || (last && status == kOk));
        event.ResultCode = done ? kOk : status;
        event.Reason = done ? std::string() : reason;
        RecordCardEvent(services_.records, event);
    }
    const bool shortOfCards = !outcome.cards.empty() && outcome.cards.back().done && status != kOk;
    if (outcome.cards.empty() || (id == "KR" && shortOfCards)) {
        event.CardNo.reset();
        event.ResultCode = status;
        event.Reason = reason;
        RecordCardEvent(services_.records, event);
    }
}

Record KeyService::Answer(const Record& request, Clock::time_point arrived, Outcome& outcome) {
    try {
        if (request.Id() == "KR") return IssueKey(request, arrived, outcome);
        if (request.Id() == "KD") return DeleteKey(request, arrived, outcome);
        if (request.Id() == "KZ") return ReadKey(request, arrived, outcome);
        // An off-line lock cannot change a card it cannot see: the PMS makes a new one instead.
        return KeyAnswer(request, kUnprocessable, "不支持修改卡");
    } catch (const std::exception& e) {
        WriteLog(std::string("FIAS 请求处理失败: ") + e.what());
    } catch (...) {
        WriteLog("FIAS 请求处理失败: 未知错误");
    }
    const char* text = request.Id() == "KR"   ? "发卡失败"
                       : request.Id() == "KD" ? "注销卡失败"
                       : request.Id() == "KZ" ? "读卡失败"
                                              : "请求处理失败";
    return KeyAnswer(request, kUnprocessable, text);
}

std::optional<std::pair<std::string, std::string>> KeyService::RunOnEncoder(const Record& request,
                                                                            Clock::time_point arrived,
                                                                            const EncoderPool::Work& work) {
    const std::string id = EncoderOf(request);
    // The bound counts from the record's arrival: time queued behind earlier records counts too.
    switch (services_.encoders.Run(id, EncoderPool::DeadlineAfter(settings_.answerWithinSeconds, arrived),
                                   work)) {
        case EncoderPool::RunResult::Ok:
            return std::nullopt;
        case EncoderPool::RunResult::Stopping:
            WriteLog("编码器(" + id + ")未执行: 接口正在停止");
            return std::make_pair(std::string(kRetry), std::string(kStoppingText));
        case EncoderPool::RunResult::Busy:
            WriteLog("编码器(" + id + ")忙，未执行");
            return std::make_pair(std::string(kBusy), std::string("编码器忙"));
        case EncoderPool::RunResult::UnknownEncoder:
            WriteLog("编码器(" + id + ")不存在");
            break;
    }
    return std::make_pair(std::string(kUnprocessable), std::string("编码器不存在"));
}

KeyService::LockRoom KeyService::FindLockRoom(const std::string& pmsRoom) {
    LockRoom room;
    std::optional<PmsRoom> row;
    try {
        row = services_.records.FindPmsRoom(pmsRoom);
    } catch (const std::exception& e) {
        WriteLog(std::string("房间表不可用: ") + e.what());
        room.refusal = std::make_pair(std::string(kRetry), std::string("房间表不可用"));
        return room;
    }
    if (row) {
        room.buildingCode = row->BuildingCode;
        room.floorCode = row->FloorCode;
        room.roomNo = row->RoomNo;
    } else if (AllDigits(pmsRoom, 6)) {
        // An RF lock number itself: building (1 digit), floor (2), room (3).
        room.roomNo = pmsRoom;
    } else {
        WriteLog("房间(" + pmsRoom + ")未配置");
        room.refusal = std::make_pair(std::string(kUnprocessable), std::string("房号未配置"));
    }
    return room;
}

Record KeyService::IssueKey(const Record& request, Clock::time_point arrived, Outcome& outcome) {
    const std::string keyType = request.Value("KT");
    if (keyType != "N" && keyType != "D") return KeyAnswer(request, kUnprocessable, "不支持的卡类型");
    int keys = 1;
    if (const std::optional<std::string> count = request.Get("K#"); count && !count->empty()) {
        if (!AllDigits(*count, 1) || *count == "0") return KeyAnswer(request, kUnprocessable, "卡数无效");
        keys = (*count)[0] - '0';
    }

    const platform::DateTime now = platform::Now();
    const int32_t delayMinutes = services_.options.DelayMinutes;
    platform::DateTime checkIn = platform::AddMinutes(now, -int64_t{delayMinutes});
    platform::DateTime stayBegins = now;
    if (const std::string arrival = request.Value("GA"); !arrival.empty()) {
        const std::optional<platform::DateTime> arrives = DepartureTime(arrival, settings_.arrivalTime);
        if (!arrives) return KeyAnswer(request, kUnprocessable, "到达日期无效");
        // A stay that begins on a later day begins then; an arrival of today or before is now.
        if (platform::FormatCardDate(*arrives) > platform::FormatCardDate(now)) {
            checkIn = *arrives;
            stayBegins = *arrives;
        }
    }
    const std::optional<std::string> departureTime = request.Get("DT");
    std::optional<platform::DateTime> departure = DepartureTime(
        request.Value("GD"),
        departureTime && !departureTime->empty() ? *departureTime : settings_.defaultCheckoutTime);
    // A key that ends before the stay begins, or has ended already, opens nothing.
    if (!departure || *departure <= stayBegins) return KeyAnswer(request, kUnprocessable, "离店时间无效");
    departure = platform::AddMinutes(*departure, services_.options.DelayMinutes2);
    if (!platform::InDateRange(*departure)) return KeyAnswer(request, kUnprocessable, "离店时间无效");

    const LockRoom room = FindLockRoom(request.Value("RN"));
    if (room.refusal) return KeyAnswer(request, room.refusal->first, room.refusal->second);
    outcome.roomKey = room.Key();

    GuestCardOrder order;
    order.registerId = request.Value("G#");
    order.buildingCode = room.buildingCode;
    order.floorCode = room.floorCode;
    order.roomNo = room.roomNo;
    order.guestName = request.Value("GN");
    order.checkIn = checkIn;
    order.checkOut = *departure;

    const auto refused = RunOnEncoder(request, arrived, [&](TBaseDoorlock* driver) {
        for (int i = 0; i < keys; ++i) {
            if (i > 0 && !WaitForNextCard(driver, outcome.cards)) return;
            // Every further key copies the first: the earlier ones stay valid.
            order.isCopy = keyType == "D" || i > 0;
            int64_t cardNo = 0;
            const bool written =
                IssueGuestCard(driver, &services_.options, &services_.records, order, cardNo);
            outcome.cards.push_back({cardNo, written});
            WriteLog("房间(" + room.Key() + (written ? ")发卡成功" : ")发卡失败"));
            if (!written) return;
        }
    });
    if (refused) return KeyAnswer(request, refused->first, refused->second);
    std::vector<int64_t> made;
    for (const Outcome::Card& card : outcome.cards) {
        if (card.done) made.push_back(card.cardNo);
    }
    if (made.empty()) return KeyAnswer(request, kUnprocessable, "发卡失败");
    if (static_cast<int>(made.size()) < keys) {
        return KeyAnswer(request, kUnprocessable,
                         "已制 " + std::to_string(made.size()) + " 张，共 " + std::to_string(keys) + " 张");
    }
    std::string text = "发卡成功 ";
    if (keys > 1) text += std::to_string(keys) + " 张 ";
    for (std::size_t i = 0; i < made.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(made[i]);
    return KeyAnswer(request, kOk, text);
}

bool KeyService::WaitForNextCard(TBaseDoorlock* driver, const std::vector<Outcome::Card>& written) {
    if (driver == nullptr) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(settings_.nextCardSeconds, 0));
    WriteLog("等待下一张空白卡，最多 " + std::to_string(settings_.nextCardSeconds) + " 秒");
    while (true) {
        if (settings_.stopping && settings_.stopping()) return false;
        int64_t cardNo = 0;
        const CardOnReader card = driver->LookAtReader(cardNo);
        bool madeHere = false;
        for (const Outcome::Card& done : written) madeHere = madeHere || done.cardNo == cardNo;
        if (card == CardOnReader::Blank || (card == CardOnReader::Written && !madeHere)) return true;
        if (Clock::now() >= deadline) {
            WriteLog("未放上下一张卡");
            return false;
        }
        std::this_thread::sleep_for(kCardPoll);
    }
}

Record KeyService::DeleteKey(const Record& request, Clock::time_point arrived, Outcome& outcome) {
    if (const std::string pmsRoom = request.Value("RN"); !pmsRoom.empty()) {
        const LockRoom room = FindLockRoom(pmsRoom);
        if (room.refusal) return KeyAnswer(request, room.refusal->first, room.refusal->second);
        outcome.roomKey = room.Key();
    }
    bool erased = false;
    const auto refused = RunOnEncoder(request, arrived, [&](TBaseDoorlock* driver) {
        erased = driver != nullptr && driver->EraseGuestCard();
    });
    if (refused) return KeyAnswer(request, refused->first, refused->second);
    WriteLog(erased ? "注销卡成功" : "注销卡失败");
    return KeyAnswer(request, erased ? kOk : kUnprocessable, erased ? "注销卡成功" : "注销卡失败");
}

Record KeyService::ReadKey(const Record& request, Clock::time_point arrived, Outcome& outcome) {
    bool read = false;
    CardContent card;
    const auto refused = RunOnEncoder(request, arrived, [&](TBaseDoorlock* driver) {
        read = driver != nullptr && driver->ReadCardContent(card);
    });

    Record answer("KZ");
    if (refused) {
        answer.Add("AS", refused->first).Add("CT", refused->second);
    } else if (!read) {
        WriteLog("读卡失败");
        answer.Add("AS", kUnprocessable).Add("CT", "读卡失败");
    } else if (card.otherHotel) {
        outcome.cards.push_back({card.cardNo, false});
        WriteLog("读卡成功，卡号为：" + std::to_string(card.cardNo) + "，不是本酒店的卡");
        answer.Add("AS", kUnprocessable).Add("CT", "不是本酒店的卡");
    } else if (!card.guestCard) {
        outcome.cards.push_back({card.cardNo, false});
        WriteLog("读卡成功，卡号为：" + std::to_string(card.cardNo) + "，不是客人卡");
        answer.Add("AS", kUnprocessable).Add("CT", "不是客人卡 " + std::to_string(card.cardNo));
    } else {
        outcome.cards.push_back({card.cardNo, true});
        WriteLog("读卡成功，卡号为：" + std::to_string(card.cardNo));
        // The PMS knows the room by its own number, where the table has one for the lock.
        const std::optional<PmsRoom> room = services_.records.FindPmsRoomByLock(card.lockNo);
        answer.Add("AS", kOk).Add("RN", room ? room->PmsRoomNo : card.lockNo);
        if (room) outcome.roomKey = room->BuildingCode + room->FloorCode + room->RoomNo;
        if (card.checkOut) {
            const std::string end = platform::FormatDateTime(*card.checkOut);
            answer.Add("GD", RecordDate(*card.checkOut)).Add("DT", end.substr(11, 5));
        }
        if (services_.options.SaveDoorlockRecord) {
            if (const auto issued = services_.records.GuestOfCard(card.cardNo)) {
                answer.Add("G#", issued->RegisterId).Add("GN", issued->GuestName);
            }
        }
        answer.Add("CT", "读卡成功 " + std::to_string(card.cardNo));
    }
    answer.AddIf("KC", request.Get("KC")).AddIf("WS", request.Get("WS"));
    return Stamp(answer, platform::Now());
}

}  // namespace fias
