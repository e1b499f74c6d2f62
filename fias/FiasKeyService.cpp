#include "fias/FiasKeyService.h"

#include <cctype>
#include <cstdint>
#include <exception>

#include "doorlock/DoorlockMessageHandlerUnit.h"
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

Record& Stamp(Record& record, platform::DateTime now) {
    return record.Add("DA", RecordDate(now)).Add("TI", RecordTime(now));
}

}  // namespace

std::vector<Record> LinkStartAnswers(platform::DateTime now, const std::string& version) {
    std::vector<Record> records;
    Record description("LD");
    Stamp(description, now).Add("V#", version.substr(0, 10)).Add("IF", "DL");
    records.push_back(description);
    // The records this link sends or expects, each with the fields it reads or writes.
    const std::pair<const char*, const char*> uses[] = {
        {"KR", "KCKTRNWSGAGDDTG#GNIDDATI"}, {"KD", "KCRNWSG#IDDATI"}, {"KZ", "KCWSASCTRNGDDTDATI"},
        {"KM", "KCKTRNWSGDDTG#DATI"},       {"KA", "ASCTKCWSG#DATI"},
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

KeyService::KeyService(const DoorlockServices& services, Settings settings)
    : services_(services), settings_(std::move(settings)) {}

bool KeyService::Handles(const std::string& recordId) {
    return recordId == "KR" || recordId == "KD" || recordId == "KZ" || recordId == "KM";
}

std::string KeyService::EncoderOf(const Record& request) const {
    if (const std::optional<std::string> id = request.Get("KC"); id && !id->empty()) return *id;
    return services_.encoders.FirstId();
}

Record KeyService::Handle(const Record& request, Clock::time_point arrived) {
    CardEvent event;
    event.EventTime = platform::Now();
    event.Peer = request.Value("WS");
    event.UserName = request.Value("ID");
    event.EncoderId = EncoderOf(request);
    event.RegisterId = request.Value("G#");
    event.RoomKey = request.Value("RN");
    const Record answer = Answer(request, arrived, event);
    const std::string& id = request.Id();
    if (id == "KR" || id == "KD" || id == "KZ") {
        event.Operation = id == "KR" ? "IssueCard" : id == "KD" ? "EraseCard" : "ReadCard";
        event.ResultCode = answer.Value("AS");
        if (event.ResultCode != kOk) event.Reason = answer.Value("CT");
        RecordCardEvent(services_.records, event);
    }
    return answer;
}

Record KeyService::Answer(const Record& request, Clock::time_point arrived, CardEvent& event) {
    try {
        if (request.Id() == "KR") return IssueKey(request, arrived, event);
        if (request.Id() == "KD") return DeleteKey(request, arrived);
        if (request.Id() == "KZ") return ReadKey(request, arrived, event);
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
    if (request.Id() == "KZ") {
        Record answer("KZ");
        answer.Add("AS", kUnprocessable)
            .Add("CT", text)
            .AddIf("KC", request.Get("KC"))
            .AddIf("WS", request.Get("WS"));
        return Stamp(answer, platform::Now());
    }
    return KeyAnswer(request, kUnprocessable, text);
}

std::optional<std::pair<std::string, std::string>> KeyService::RunOnEncoder(const Record& request,
                                                                            Clock::time_point arrived,
                                                                            const EncoderPool::Work& work) {
    const std::string id = EncoderOf(request);
    // The bound counts from the record's arrival: time queued behind earlier records counts too.
    switch (
        services_.encoders.Run(id, EncoderPool::DeadlineAfter(settings_.encoderWaitSeconds, arrived), work)) {
        case EncoderPool::RunResult::Ok:
            return std::nullopt;
        case EncoderPool::RunResult::Stopping:
        case EncoderPool::RunResult::Busy:
            WriteLog("编码器(" + id + ")忙，未执行");
            return std::make_pair(std::string(kBusy), std::string("编码器忙"));
        case EncoderPool::RunResult::UnknownEncoder:
            WriteLog("编码器(" + id + ")不存在");
            break;
    }
    return std::make_pair(std::string(kUnprocessable), std::string("编码器不存在"));
}

Record KeyService::IssueKey(const Record& request, Clock::time_point arrived, CardEvent& event) {
    const std::string keyType = request.Value("KT");
    const std::string room = request.Value("RN");
    if (keyType != "N" && keyType != "D") return KeyAnswer(request, kUnprocessable, "不支持的卡类型");
    // An RF lock number: building (1 digit), floor (2), room (3).
    if (!AllDigits(room, 6)) return KeyAnswer(request, kUnprocessable, "房号无效");
    const std::optional<std::string> departureTime = request.Get("DT");
    std::optional<platform::DateTime> departure = DepartureTime(
        request.Value("GD"),
        departureTime && !departureTime->empty() ? *departureTime : settings_.defaultCheckoutTime);
    const int32_t delayMinutes = services_.options.DelayMinutes;
    const int32_t delayMinutes2 = services_.options.DelayMinutes2;
    if (departure) departure = platform::AddMinutes(*departure, delayMinutes2);
    if (!departure || !platform::InDateRange(*departure)) {
        return KeyAnswer(request, kUnprocessable, "离店时间无效");
    }

    GuestCardOrder order;
    order.registerId = request.Value("G#");
    order.roomNo = room;
    order.guestName = request.Value("GN");
    order.checkIn = platform::AddMinutes(platform::Now(), -int64_t{delayMinutes});
    order.checkOut = *departure;
    order.isCopy = keyType == "D";

    bool written = false;
    int64_t cardNo = 0;
    const auto refused = RunOnEncoder(request, arrived, [&](TBaseDoorlock* driver) {
        written = IssueGuestCard(driver, &services_.options, &services_.records, order, cardNo);
    });
    if (refused) return KeyAnswer(request, refused->first, refused->second);
    if (cardNo != 0) event.CardNo = cardNo;
    WriteLog("房间(" + room + (written ? ")发卡成功" : ")发卡失败"));
    if (!written) return KeyAnswer(request, kUnprocessable, "发卡失败");
    return KeyAnswer(request, kOk, "发卡成功 " + std::to_string(cardNo));
}

Record KeyService::DeleteKey(const Record& request, Clock::time_point arrived) {
    bool erased = false;
    const auto refused = RunOnEncoder(request, arrived, [&](TBaseDoorlock* driver) {
        erased = driver != nullptr && driver->EraseGuestCard();
    });
    if (refused) return KeyAnswer(request, refused->first, refused->second);
    WriteLog(erased ? "注销卡成功" : "注销卡失败");
    return KeyAnswer(request, erased ? kOk : kUnprocessable, erased ? "注销卡成功" : "注销卡失败");
}

Record KeyService::ReadKey(const Record& request, Clock::time_point arrived, CardEvent& event) {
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
    } else if (!card.guestCard) {
        event.CardNo = card.cardNo;
        WriteLog("读卡成功，卡号为：" + std::to_string(card.cardNo) + "，不是客人卡");
        answer.Add("AS", kUnprocessable).Add("CT", "不是客人卡 " + std::to_string(card.cardNo));
    } else {
        event.CardNo = card.cardNo;
        WriteLog("读卡成功，卡号为：" + std::to_string(card.cardNo));
        answer.Add("AS", kOk).Add("RN", card.lockNo);
        if (card.checkOut) {
            const std::string end = platform::FormatDateTime(*card.checkOut);
            answer.Add("GD", RecordDate(*card.checkOut)).Add("DT", end.substr(11, 5));
        }
        answer.Add("CT", "读卡成功 " + std::to_string(card.cardNo));
    }
    answer.AddIf("KC", request.Get("KC")).AddIf("WS", request.Get("WS"));
    return Stamp(answer, platform::Now());
}

Record KeyService::KeyAnswer(const Record& request, const std::string& status,
                             const std::string& text) const {
    Record answer("KA");
    answer.Add("AS", status).Add("CT", text);
    answer.AddIf("KC", request.Get("KC")).AddIf("WS", request.Get("WS")).AddIf("G#", request.Get("G#"));
    return Stamp(answer, platform::Now());
}

}  // namespace fias
