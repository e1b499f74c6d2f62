/*
 * Turns hotel-system key records into card orders and card outcomes back into answer records.
 * Prepare either fills an order or refuses the record at once; an accepted order runs on the card
 * pipeline, and Translate words the outcome as an answer. Handle does this on the calling thread,
 * while Submit queues the order and completes it in a callback that uses this service, so the
 * service must outlive its queued orders. The answer is sent before Finish runs, because the trail
 * rows and the count depend on whether it went out. The order itself carries state between the
 * steps: its trail event and refusal reason are filled on the way and read at the end.
 */
#include "fias/FiasKeyService.h"

#include <cctype>
#include <cstdint>
#include <exception>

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

// The answer statuses as used below: UR refuses a request or reports a failed one, BY is given
// when the encoder is busy or its card was not changed, and RY when the program is stopping or the
// room table cannot be read.
constexpr const char* kOk = "OK";
constexpr const char* kUnprocessable = "UR";
constexpr const char* kBusy = "BY";
constexpr const char* kRetry = "RY";
constexpr const char* kStoppingText = "接口正在停止";
// The trail's words for an answer kept across a drop of the connection.
constexpr const char* kSentLater = "重新连接后送达";
constexpr const char* kNotSentExpired = "回复未能送达（已过期）";

// The clear text of a record that failed on the way.
const char* FailureText(const std::string& id) {
    // A KM, or any other id, gets the general wording.
    return id == "KR" ? "发卡失败" : id == "KD" ? "注销卡失败" : id == "KZ" ? "读卡失败" : "请求处理失败";
}

bool AllDigits(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        // The cast matters because isdigit is undefined for a negative char, which a byte of
        // non-ASCII text can be.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// "YYMMDD" and "HHMMSS" of a local time, as DA and TI carry them.
std::string RecordDate(platform::DateTime t) {
    return platform::FormatCardDate(t);
}
std::string RecordTime(platform::DateTime t) {
    // The offsets rely on this fixed layout: "2024-05-06 07:08:09" has its hour at 11, minute at
    // 14 and second at 17, which gives "070809".
    const std::string text = platform::FormatDateTime(t);  // yyyy-MM-dd hh:mm:ss
    return text.substr(11, 2) + text.substr(14, 2) + text.substr(17, 2);
}

}  // namespace

Record& Stamp(Record& record, platform::DateTime now) {
    return record.Add("DA", RecordDate(now)).Add("TI", RecordTime(now));
}

// Builds the whole reply to a link start in the order it must be sent; the caller only has to send
// the records one after another.
std::vector<Record> LinkStartAnswers(platform::DateTime now, const std::string& version) {
    std::vector<Record> records;
    Record description("LD");
    // The version is cut to ten characters; a shorter one goes out whole.
    Stamp(description, now).Add("V#", version.substr(0, 10)).Add("IF", "DL");
    records.push_back(description);
    // The records this link takes or sends, each with exactly the fields it reads or writes. KM is
    // not served (an off-line lock cannot change a card it cannot see), so it is not listed.
    const std::pair<const char*, const char*> uses[] = {
        {"KR", "KCKTRNWSGAGDDTG#GNIDK#"},
        {"KD", "KCRNWSG#ID"},
        {"KZ", "KCWSASCTRNGDDTG#GNDATI"},
        {"KA", "ASCTKCWSG#DATI"},
    };
    // Each field list is a run of two-character ids without separators, so "KCRNWSG#ID" means KC,
    // RN, WS, G# and ID. A field that the code starts to read or write has to be added to its list
    // here too.
    for (const auto& [id, fields] : uses) {
        Record use("LR");
        use.Add("RI", id).Add("FL", fields);
        records.push_back(use);
    }
    Record alive("LA");
    records.push_back(Stamp(alive, now));
    return records;
}

// Takes the time as "HH:MM" or "HHMM", although the first form is the documented one. For example
// "240229" with "12:00" or "1200" becomes "2024-02-29 12:00:00"; years are read as 2000 to 2099.
// Digits are checked before any substr, so the cuts below cannot run past the end.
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

// A KZ does not echo the request's G#, because in a KZ answer that field names the guest found on
// the card, which ReadAnswer adds itself.
Record KeyAnswer(const Record& request, const std::string& status, const std::string& text) {
    Record answer(request.Id() == "KZ" ? "KZ" : "KA");
    answer.Add("AS", status).Add("CT", text);
    answer.AddIf("KC", request.Get("KC")).AddIf("WS", request.Get("WS"));
    if (request.Id() != "KZ") answer.AddIf("G#", request.Get("G#"));
    return Stamp(answer, platform::Now());
}

KeyService::KeyService(const DoorlockServices& services, Settings settings)
    : services_(services), settings_(std::move(settings)) {}

// KM is included although it cannot be carried out: it then reaches Prepare and gets a proper
// refusal.
bool KeyService::Handles(const std::string& recordId) {
    return recordId == "KR" || recordId == "KD" || recordId == "KZ" || recordId == "KM";
}

// An empty KC counts as absent. Prepare stores the result in the order, and the log lines about an
// encoder use that stored id.
std::string KeyService::EncoderOf(const Record& request) const {
    if (const std::optional<std::string> id = request.Get("KC"); id && !id->empty()) return *id;
    return services_.encoders.FirstId();
}

std::optional<Record> KeyService::AnswerMalformed(std::string_view text) {
    // The record's id is everything before its first field: "KRX" or "KR1" is no key record.
    if (!Handles(std::string(text.substr(0, std::min(text.find('|'), text.size()))))) return std::nullopt;
    // Handles has accepted the id, so it is exactly two characters long and the fields start at
    // offset 2.
    Record request{std::string(text.substr(0, 2))};
    // Whatever reads as one of the echoed fields, each up to the next separator.
    std::size_t at = 2;
    // Walks the text separator by separator. In "KR|KC1|WSA|KC2" the first piece is empty and
    // skipped, KC becomes 1, WS becomes A, and the second KC is ignored because the first one
    // found is kept. After the last field the position passes the end of the text, which stops the
    // loop.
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

// A set answer after Prepare means the record was refused and must not reach the encoder. Both
// paths report the answer as sent, since the caller receives it directly and no send result exists
// here.
Record KeyService::Handle(const Record& request, Clock::time_point arrived) {
    Prepared prepared = Prepare(request, arrived);
    if (!prepared.answer) {
        const CardOutcome outcome = CardPipeline(services_).Run(prepared.order);
        prepared.answer = Translate(request, prepared.order, outcome);
        Finish(prepared.order, outcome, *prepared.answer, true);
        return *prepared.answer;
    }
    Finish(prepared.order, CardOutcome{}, *prepared.answer, true, true);
    return *prepared.answer;
}

// The callback holds copies of the request and the three functions, because it can run after this
// call has returned and the caller's objects are gone.
void KeyService::Submit(const Record& request, Clock::time_point arrived, uint64_t tag, Sender send,
                        std::function<void()> finished, Keeper keep) {
    Prepared prepared = Prepare(request, arrived);
    if (prepared.answer) {
        // The send happens while the arguments are evaluated, so its result is known before the
        // trail is written. A refused record never enters the queue and therefore needs no tag.
        Finish(prepared.order, CardOutcome{}, *prepared.answer, send(*prepared.answer), true);
        if (finished) finished();
        return;
    }
    prepared.order.tag = tag;
    CardPipeline(services_).Submit(
        std::move(prepared.order), [this, request, send = std::move(send), finished = std::move(finished),
                                    keep = std::move(keep)](CardOrder& order, CardOutcome& outcome) {
            // The destructor runs `finished` on every way out of the callback: sent, kept, dropped
            // or left by an exception. Being declared first, it runs after the rest. For a kept
            // answer `finished` therefore runs although the trail rows are still to be written by
            // `later`.
            struct Finished {
                const std::function<void()>& finished;
                ~Finished() {
                    if (finished) finished();
                }
            } atEnd{finished};
            if (const std::optional<Record> answer = Translate(request, order, outcome)) {
                const bool sent = send(*answer);
                // A card made or erased is news the PMS must get, on its next connection if need be.
                if (!sent && keep && ChangedCard(order, outcome)) {
                    // Order, outcome and answer are captured by value because this function may be
                    // called long after the callback's references have ended.
                    const auto later = [this, order, outcome, answer = *answer](bool sentLater) {
                        FinishKept(order, outcome, answer, sentLater);
                    };
                    // When the answer is kept, Finish must not run here as well, or the order
                    // would be counted twice. When `keep` declines, the code goes on to Finish and
                    // records the answer as not sent.
                    if (keep(*answer, later)) return;
                }
                Finish(order, outcome, *answer, sent);
            } else {
                // Dropped with its connection: counted, and no trail row.
                order.trail.Operation.clear();
                CardPipeline(services_).Finish(order, outcome, CardAnswer{"", kOk, "", "none", ""}, false);
            }
        });
}

// Judges by the cards and not by the answer's status: with one of three keys written the answer is
// UR, yet a card exists and the answer is worth keeping. A read changes nothing on the card, so
// its answer is not kept.
bool KeyService::ChangedCard(const CardOrder& order, const CardOutcome& outcome) {
    if (order.operation == CardOrder::Operation::Erase) return outcome.status == CardOutcome::Status::Done;
    if (order.operation != CardOrder::Operation::Issue) return false;
    for (const CardOutcome::Card& card : outcome.cards) {
        if (card.written) return true;
    }
    return false;
}

CardAnswer KeyService::AnswerOf(const CardOutcome& outcome, const Record& answer, bool refusedAtOnce) {
    const std::string status = answer.Value("AS");
    // The trail gives the reason's words, except where the answer's own say more: a refusal made
    // before any turn, and an error.
    std::string reason;
    // The second condition overrides the first, so an error's own text wins over the answer's
    // clear text. For an OK answer, and for a failure that came out of an ordinary turn, the
    // reason stays empty here.
    if (status != kOk && refusedAtOnce) reason = answer.Value("CT");
    if (status != kOk && outcome.status == CardOutcome::Status::Error) reason = outcome.error;
    return CardAnswer{status, kOk, reason, status, ""};
}

void KeyService::Finish(const CardOrder& order, const CardOutcome& outcome, const Record& answer, bool sent,
                        bool refusedAtOnce) {
    CardPipeline(services_).Finish(order, outcome, AnswerOf(outcome, answer, refusedAtOnce), sent);
}

// Only an answer whose order changed a card gets here, so the order did run and the
// refused-at-once flag is false.
void KeyService::FinishKept(const CardOrder& order, const CardOutcome& outcome, const Record& answer,
                            bool sentLater) {
    CardAnswer card = AnswerOf(outcome, answer, false);
    card.deliveryNote = sentLater ? kSentLater : kNotSentExpired;
    CardPipeline(services_).Finish(order, outcome, card, sentLater);
}

// Fills what all records share first, so that even a refused order carries its type, encoder and
// arrival when Finish reports it. A KZ needs no checks and only gets its operation.
KeyService::Prepared KeyService::Prepare(const Record& request, Clock::time_point arrived) {
    Prepared prepared;
    CardOrder& order = prepared.order;
    const std::string& id = request.Id();
    order.frontEnd = "fias";
    order.type = id;
    order.encoderId = EncoderOf(request);
    order.arrived = arrived;
    // The bound counts from the record's arrival: time queued behind earlier records counts too.
    order.deadline = EncoderPool::DeadlineAfter(settings_.answerWithinSeconds, arrived);
    order.maxWaiting = settings_.maxQueued;
    order.stopping = settings_.stopping;
    order.nextCardSeconds = settings_.nextCardSeconds;
    // A KM fills no trail event, so its operation stays unset, the same state Submit produces to
    // leave a dropped record without a row.
    if (id == "KR" || id == "KD" || id == "KZ") {
        CardEvent& event = order.trail;
        event.Peer = request.Value("WS");
        event.UserName = request.Value("ID");
        event.RegisterId = request.Value("G#");
        // This is the room as the PMS sent it. PrepareIssue and PrepareDelete replace it with the
        // lock room once found, so a row for a refused room still shows what was asked for.
        event.RoomKey = request.Value("RN");
        event.Operation = id == "KR" ? "IssueCard" : id == "KD" ? "EraseCard" : "ReadCard";
    }
    try {
        if (id == "KR") {
            prepared.answer = PrepareIssue(request, order);
        } else if (id == "KD") {
            prepared.answer = PrepareDelete(request, order);
        } else if (id == "KZ") {
            order.operation = CardOrder::Operation::ReadContent;
        } else {
            // An off-line lock cannot change a card it cannot see: the PMS makes a new one instead.
            order.refused = CardReason::NotSupported;
            prepared.answer = KeyAnswer(request, kUnprocessable, "不支持修改卡");
        }
    } catch (const std::exception& e) {
        WriteLog(std::string("FIAS 请求处理失败: ") + e.what());
        // Replaces whatever reason the interrupted preparation had left in the order, so the trail
        // shows an error and not, say, a malformed request.
        order.refused = CardReason::Error;
        prepared.answer = KeyAnswer(request, kUnprocessable, FailureText(id));
    }
    return prepared;
}

// Only an order dropped with its connection gives no answer. An error outcome passes through the
// chain to the general failure at the end, and so does an exception from building an answer, such
// as a failed store lookup during a read.
std::optional<Record> KeyService::Translate(const Record& request, CardOrder& order,
                                            const CardOutcome& outcome) {
    try {
        if (outcome.status == CardOutcome::Status::Error) {
            WriteLog("FIAS 请求处理失败: " + outcome.error);
        } else if (!outcome.Ran()) {
            return Unstarted(request, order, outcome);
        } else if (request.Id() == "KR") {
            return IssueAnswer(request, order, outcome);
        } else if (request.Id() == "KD") {
            return DeleteAnswer(request, outcome);
        } else {
            return ReadAnswer(request, order, outcome);
        }
    } catch (const std::exception& e) {
        WriteLog(std::string("FIAS 请求处理失败: ") + e.what());
    } catch (...) {
        WriteLog("FIAS 请求处理失败: 未知错误");
    }
    return KeyAnswer(request, kUnprocessable, FailureText(request.Id()));
}

std::optional<Record> KeyService::Unstarted(const Record& request, const CardOrder& order,
                                            const CardOutcome& outcome) {
    const std::string& id = order.encoderId;
    switch (outcome.status) {
        case CardOutcome::Status::Withdrawn:
            // The test for an empty function comes first because calling an empty std::function
            // throws. Without a stop in progress the withdrawal means the connection has gone, and
            // the empty result tells Submit to send nothing.
            if (!settings_.stopping || !settings_.stopping()) return std::nullopt;
            return KeyAnswer(request, kRetry, kStoppingText);
        case CardOutcome::Status::Stopping:
            WriteLog("编码器(" + id + ")未执行: 接口正在停止");
            return KeyAnswer(request, kRetry, kStoppingText);
        case CardOutcome::Status::QueueFull:
            WriteLog("编码器(" + id + ")待处理记录已满 " + std::to_string(settings_.maxQueued) + " 条");
            return KeyAnswer(request, kBusy, "编码器忙");
        case CardOutcome::Status::UnknownEncoder:
            WriteLog("编码器(" + id + ")不存在");
            return KeyAnswer(request, kUnprocessable, "编码器不存在");
        // The remaining ways of not running are answered as busy; the unchanged card is told apart
        // by its reason, since the guest desk has to act on it rather than wait.
        default:
            if (outcome.reason == CardReason::CardNotChanged) {
                WriteLog("编码器(" + id + ")上的卡未更换，未执行");
                return KeyAnswer(request, kBusy, std::string(ReasonText(CardReason::CardNotChanged)));
            }
            WriteLog("编码器(" + id + ")忙，未执行");
            return KeyAnswer(request, kBusy, "编码器忙");
    }
}

// The table is asked first, so a six-digit PMS number with a row of its own is mapped and not
// taken as a lock number. Without a row, "101203" is used whole as the room number (building 1,
// floor 01, room 203) with empty building and floor codes, so its key is also "101203"; "1203" is
// refused. A table that cannot be read gives RY, as the request itself may be valid.
KeyService::LockRoom KeyService::FindLockRoom(const std::string& pmsRoom) {
    LockRoom room;
    std::optional<PmsRoom> row;
    try {
        row = services_.records.FindPmsRoom(pmsRoom);
    } catch (const std::exception& e) {
        WriteLog(std::string("房间表不可用: ") + e.what());
        room.refusal = std::make_pair(std::string(kRetry), std::string("房间表不可用"));
        room.why = CardReason::DatabaseUnavailable;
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
        room.why = CardReason::RoomNotConfigured;
    }
    return room;
}

// Checks come in stages, and `order.refused` is set ahead of each one so that a return in between
// already carries the right reason. The guest order is filled only after the last refusal.
std::optional<Record> KeyService::PrepareIssue(const Record& request, CardOrder& order) {
    const std::string keyType = request.Value("KT");
    // Every refusal below is a request that cannot be read as a key, unless it says otherwise.
    order.refused = CardReason::Malformed;
    if (keyType != "N" && keyType != "D") return KeyAnswer(request, kUnprocessable, "不支持的卡类型");
    int keys = 1;
    if (const std::optional<std::string> count = request.Get("K#"); count && !count->empty()) {
        // Exactly one digit from 1 to 9 is accepted: "3" gives 3 keys, while "0" and "12" are
        // refused. A missing or empty count means one key.
        if (!AllDigits(*count, 1) || *count == "0") return KeyAnswer(request, kUnprocessable, "卡数无效");
        keys = (*count)[0] - '0';
    }
    order.refused = CardReason::StayInvalid;

    const platform::DateTime now = platform::Now();
    const int32_t delayMinutes = services_.options.DelayMinutes;
    // The start on the card is set back by the delay: at 10:00 with 10 minutes it becomes 09:50.
    // The value is widened before the minus sign because the smallest 32-bit number has no 32-bit
    // negative.
    platform::DateTime checkIn = platform::AddMinutes(now, -int64_t{delayMinutes});
    // Kept apart from the check-in, so the departure is compared with the real beginning of the
    // stay and not with the set-back one.
    platform::DateTime stayBegins = now;
    if (const std::string arrival = request.Value("GA"); !arrival.empty()) {
        const std::optional<platform::DateTime> arrives = DepartureTime(arrival, settings_.arrivalTime);
        if (!arrives) return KeyAnswer(request, kUnprocessable, "到达日期无效");
        // A stay that begins on a later day begins then; an arrival of today or before is now.
        if (platform::FormatCardDate(*arrives) > platform::FormatCardDate(now)) {
            // A later arrival takes the configured arrival time as it is, without the delay being
            // subtracted. The dates are compared as YYMMDD text, where "240601" sorts after
            // "240531" just as the days do.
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
    // Checked after the addition, because the extra minutes can push a date near the limit out of
    // the supported range.
    if (!platform::InDateRange(*departure)) return KeyAnswer(request, kUnprocessable, "离店时间无效");

    const LockRoom room = FindLockRoom(request.Value("RN"));
    // Also clears the earlier reason: a room that was found has None here, so an accepted order no
    // longer carries StayInvalid.
    order.refused = room.why;
    if (room.refusal) return KeyAnswer(request, room.refusal->first, room.refusal->second);
    order.trail.RoomKey = room.Key();

    order.operation = CardOrder::Operation::Issue;
    order.keys = keys;
    GuestCardOrder& guest = order.guest;
    guest.registerId = request.Value("G#");
    guest.buildingCode = room.buildingCode;
    guest.floorCode = room.floorCode;
    guest.roomNo = room.roomNo;
    guest.guestName = request.Value("GN");
    guest.checkIn = checkIn;
    guest.checkOut = *departure;
    // A duplicate copies the room's current card; every further key copies the first.
    guest.isCopy = keyType == "D";
    // The key is captured by value because the local room is gone by the time cards are written.
    order.onCard = [key = room.Key()](int64_t, bool written, CardReason why) {
        WriteLog("房间(" + key + (written ? ")发卡成功" : ")发卡失败: " + std::string(ReasonText(why))));
    };
    return std::nullopt;
}

// Success needs all the keys. With 2 of 3 made the answer is UR with "已制 2 张，共 3 张"; with none
// made it is the plain failure. Two of two, numbered 41 and 42, give "发卡成功 2 张 41,42", and a
// single key gives "发卡成功 41".
Record KeyService::IssueAnswer(const Record& request, const CardOrder& order, const CardOutcome& outcome) {
    std::vector<int64_t> made;
    for (const CardOutcome::Card& card : outcome.cards) {
        if (card.written) made.push_back(card.cardNo);
    }
    const int keys = order.keys;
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

// Without an RN the lock number stays empty, which switches off the room comparison in the check
// below; the hotel comparison still applies.
std::optional<Record> KeyService::PrepareDelete(const Record& request, CardOrder& order) {
    std::string lockNo;
    if (const std::string pmsRoom = request.Value("RN"); !pmsRoom.empty()) {
        const LockRoom room = FindLockRoom(pmsRoom);
        order.refused = room.why;
        if (room.refusal) return KeyAnswer(request, room.refusal->first, room.refusal->second);
        order.trail.RoomKey = room.Key();
        // Only the room number goes into the comparison with the card, without the building and
        // floor codes that the trail key includes.
        lockNo = room.roomNo;
    }
    order.operation = CardOrder::Operation::Erase;
    // Only this hotel's card is erased, and with a room named only a card of that room.
    order.beforeErase = [lockNo](const CardContent& card) {
        if (card.otherHotel) return CardReason::OtherHotel;
        if (!lockNo.empty() && card.guestCard && card.lockNo != lockNo) return CardReason::OtherRoom;
        return CardReason::None;
    };
    return std::nullopt;
}

// The two reasons that beforeErase can give are passed on to the PMS in words. Other failures go
// out as a general text, and their reason is written to the log only.
Record KeyService::DeleteAnswer(const Record& request, const CardOutcome& outcome) {
    const bool erased = outcome.status == CardOutcome::Status::Done;
    if (!erased && (outcome.reason == CardReason::OtherHotel || outcome.reason == CardReason::OtherRoom)) {
        const std::string why(ReasonText(outcome.reason));
        WriteLog("注销卡失败: " + why);
        return KeyAnswer(request, kUnprocessable, why);
    }
    WriteLog(erased ? "注销卡成功" : "注销卡失败: " + std::string(ReasonText(outcome.reason)));
    return KeyAnswer(request, erased ? kOk : kUnprocessable, erased ? "注销卡成功" : "注销卡失败");
}

// Builds its own KZ instead of using KeyAnswer, because the card's fields go between the status
// and the echoed ones. A card can be read successfully and still be answered UR; those branches
// set `order.refused`, since the outcome itself holds no failure for the trail to report.
Record KeyService::ReadAnswer(const Record& request, CardOrder& order, const CardOutcome& outcome) {
    const CardContent& card = outcome.content;
    Record answer("KZ");
    if (outcome.status != CardOutcome::Status::Done) {
        WriteLog("读卡失败: " + std::string(ReasonText(outcome.reason)));
        answer.Add("AS", kUnprocessable).Add("CT", "读卡失败");
    } else if (card.otherHotel) {
        WriteLog("读卡成功，卡号为：" + std::to_string(card.cardNo) + "，不是本酒店的卡");
        order.refused = CardReason::OtherHotel;
        answer.Add("AS", kUnprocessable).Add("CT", "不是本酒店的卡");
    } else if (!card.guestCard) {
        WriteLog("读卡成功，卡号为：" + std::to_string(card.cardNo) + "，不是客人卡");
        order.refused = CardReason::NotGuestCard;
        answer.Add("AS", kUnprocessable).Add("CT", "不是客人卡 " + std::to_string(card.cardNo));
    } else {
        WriteLog("读卡成功，卡号为：" + std::to_string(card.cardNo));
        // The card's own issue record: its number, its lock and the minute its stay ends, so a
        // number used again (another hotel flag, a counter set back) never gives another guest.
        std::optional<CardGuest> issued;
        // A card without an end of stay cannot be matched to its issue record, so its answer has
        // no guest and no departure, but still a room and a card number.
        if (services_.options.SaveDoorlockRecord && card.checkOut)
            issued = services_.records.GuestOfCard(card.cardNo, card.lockNo, *card.checkOut);
        // The PMS knows the room by its own number, where the table has one for the lock: the one
        // the card was made for when its record says.
        const std::optional<PmsRoom> room =
            services_.records.FindPmsRoomByLock(card.lockNo, issued ? issued->RoomKey : std::string());
        // Where the table has no room for the lock, the PMS gets the lock number itself, a form
        // FindLockRoom accepts when it has six digits and no row of its own.
        answer.Add("AS", kOk).Add("RN", room ? room->PmsRoomNo : card.lockNo);
        order.trail.RoomKey =
            room ? room->BuildingCode + room->FloorCode + room->RoomNo : request.Value("RN");
        if (card.checkOut) {
            const std::string end = platform::FormatDateTime(*card.checkOut);
            // Characters 11 to 15 of the formatted time are hour and minute with the colon, so an
            // end of 12:00:00 is sent as "12:00".
            answer.Add("GD", RecordDate(*card.checkOut)).Add("DT", end.substr(11, 5));
        }
        if (issued) answer.Add("G#", issued->RegisterId).Add("GN", issued->GuestName);
        answer.Add("CT", "读卡成功 " + std::to_string(card.cardNo));
    }
    answer.AddIf("KC", request.Get("KC")).AddIf("WS", request.Get("WS"));
    return Stamp(answer, platform::Now());
}

}  // namespace fias
