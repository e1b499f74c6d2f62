/*
 * Carries out the three card operations of the key API: issue, read and erase. Each builds a
 * CardOrder with NewOrder, lets CardPipeline run it, turns the CardOutcome into an ApiReply, and
 * passes order, outcome and reply to Finish. Unstarted supplies the answers for outcomes such as a
 * full queue or a busy encoder. Issue does more before the run: it works out the stay and the
 * lock, and can refuse without using the encoder. It also reports through cardsMade whether a card
 * was written.
 */
#include "api/KeyCalls.h"

#include <arpa/inet.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "platform/DateTime.h"
#include "shell/LogFileUnit.h"
#include "shell/SysOptionUnit.h"
#include "store/StoreRows.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A card takes a second or two to write: a key whose turn comes later than this before its
// answer is due is not started, so the caller's budget is kept either way.
constexpr auto kWriteAllowance = std::chrono::seconds(2);

std::optional<uint32_t> Ipv4(const std::string& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    return ntohl(parsed.s_addr);
}

// Compares with '0' and '9' directly, so neither the locale nor bytes outside ASCII can make a
// character count as a digit.
bool AllDigits(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Lists only the cards that were written, so its size is the number really made: three ordered and
// two written gives two entries. Issue relies on that.
Json CardsOf(const CardOutcome& outcome, const std::string& encoderId) {
    Json cards = Json::array();
    for (const CardOutcome::Card& card : outcome.cards) {
        if (card.written) cards.push_back({{"cardNo", card.cardNo}, {"encoder", encoderId}});
    }
    return cards;
}

}  // namespace

KeyCalls::KeyCalls(const DoorlockServices& services, Settings settings)
    : services_(services), settings_(std::move(settings)) {}

Clock::time_point KeyCalls::AnswerBy(const ApiCaller& caller) const {
    // Counted from the request's receipt, not from now, so repeated calls for the same caller give
    // the same moment.
    return caller.received + std::chrono::seconds(settings_.keySeconds);
}

// Sets what the three operations have in common; the caller adds its own parts before running the
// order.
CardOrder KeyCalls::NewOrder(const char* type, CardOrder::Operation operation, const std::string& encoderId,
                             const ApiCaller& caller) const {
    CardOrder order;
    order.frontEnd = "api";
    order.type = type;
    order.operation = operation;
    order.encoderId = encoderId;
    order.arrived = caller.received;
    // The later of two moments, so that a short budget still leaves a second to wait for a turn.
    // With keySeconds at 30 the deadline is 28 seconds after receipt; with 2 the subtraction would
    // leave nothing, and it is 1 second.
    order.deadline = std::max(AnswerBy(caller) - kWriteAllowance, caller.received + std::chrono::seconds(1));
    order.maxWaiting = settings_.maxQueued;
    order.stopping = settings_.stopping;
    order.nextCardSeconds = settings_.nextCardSeconds;
    order.trail.Peer = caller.peer;
    order.trail.UserName = "api:" + caller.tokenName;
    order.trail.Operation = type;
    return order;
}

// Needs the finished reply, since the code it hands to the pipeline is the reply's HTTP status.
// Call it once per order, after the answer is settled.
void KeyCalls::Finish(const CardOrder& order, const CardOutcome& outcome, const ApiReply& reply,
                      bool refusedAtOnce) {
    CardAnswer answer;
    answer.code = std::to_string(reply.status);
    // The status each operation answers on success: 201 from Issue, 200 from Read and Erase.
    answer.doneCode = order.operation == CardOrder::Operation::Issue ? "201" : "200";
    answer.resultLabel = answer.code;
    // The trail gives the reason's words, except where the answer's own say more: a refusal made
    // before any turn, and an error.
    if (reply.IsProblem() && (refusedAtOnce || outcome.status == CardOutcome::Status::Error)) {
        answer.reason = Json::parse(reply.body, nullptr, false).value("detail", std::string());
    }
    CardPipeline(services_).Finish(order, outcome, answer, true);
}

// Gives the answer for an order that ended in one of the statuses below, and none for any other,
// which the caller must then judge itself. It writes the log line too. Issue passes onReader as
// false, Read and Erase as true; it affects only the status chosen for an unknown encoder.
std::optional<ApiReply> KeyCalls::Unstarted(const CardOrder& order, const CardOutcome& outcome,
                                            bool onReader) const {
    const std::string& id = order.encoderId;
    switch (outcome.status) {
        case CardOutcome::Status::Error:
            WriteLog("发卡接口请求处理失败: " + outcome.error);
            return Problem(500, CardReason::Error, "处理出错: " + outcome.error);
        case CardOutcome::Status::Stopping:
        case CardOutcome::Status::Withdrawn:
            WriteLog("编码器(" + id + ")未执行: 接口正在停止");
            return Problem(503, CardReason::Stopping, "接口正在停止，未执行；请稍后重试");
        case CardOutcome::Status::QueueFull:
            WriteLog("编码器(" + id + ")待处理请求已满 " + std::to_string(settings_.maxQueued) + " 个");
            return Problem(
                409, CardReason::QueueFull,
                "编码器 " + id + " 已有 " + std::to_string(settings_.maxQueued) + " 个请求在等待，未执行");
        case CardOutcome::Status::UnknownEncoder:
            WriteLog("编码器(" + id + ")不存在");
            return Problem(StatusOfReason(CardReason::UnknownEncoder, onReader), CardReason::UnknownEncoder,
                           "编码器 " + id + " 不存在");
        case CardOutcome::Status::Busy:
        case CardOutcome::Status::PeerGone:
            // The wait can also end because the last written card still lies on the encoder. That
            // gets 409 and asks for a new card, where an encoder that was merely occupied gives
            // 504.
            if (outcome.reason == CardReason::CardNotChanged) {
                WriteLog("编码器(" + id + ")上的卡未更换，未执行");
                return Problem(409, CardReason::CardNotChanged,
                               "编码器 " + id + " 上仍是上一个请求刚写好的卡，请取走后放上新卡再试；未执行");
            }
            WriteLog("编码器(" + id + ")忙，未执行");
            return Problem(
                504, CardReason::Busy,
                "编码器 " + id + " 在 " + std::to_string(settings_.keySeconds) + " 秒内没有空闲，未执行");
        default:
            return std::nullopt;
    }
}

ApiReply KeyCalls::Issue(const KeyRequest& request, const ApiCaller& caller, bool& cardsMade) {
    // Cleared first, so each refusal below leaves it false and the idempotency key is given back
    // for a retry.
    cardsMade = false;
    // An encoder named in the request wins; otherwise one is chosen by the caller's IPv4 address.
    const std::string encoderId =
        request.encoder ? *request.encoder : services_.encoders.EncoderFor(Ipv4(caller.peer));
    CardOrder order = NewOrder("IssueCard", CardOrder::Operation::Issue, encoderId, caller);
    order.trail.RegisterId = request.registration;
    // The room as asked for, so that a refusal before the lock is known still has one in the
    // trail; the lock key replaces it below.
    order.trail.RoomKey = request.room;
    WriteLog("发卡接口请求发卡（" + caller.tokenName + "，" + caller.peer + "）: 房间 " + request.room +
             "，" + std::to_string(request.copies) + " 张，编码器 " + encoderId);

    // The stay: it begins at its arrival when that is still to come, else now.
    const platform::DateTime now = platform::Now();
    // An arrival already past is replaced by now.
    const platform::DateTime begins = request.arrival && *request.arrival > now ? *request.arrival : now;
    // The options widen the stay at both ends. With DelayMinutes 10 and DelayMinutes2 30, a stay
    // from 14:00 to 12:00 the next day is written as 13:50 to 12:30. The check of the departure
    // uses begins, without these margins, so they cannot turn an empty stay into a valid one.
    const platform::DateTime checkIn = platform::AddMinutes(begins, -int64_t{services_.options.DelayMinutes});
    const platform::DateTime checkOut =
        platform::AddMinutes(request.departure, int64_t{services_.options.DelayMinutes2});
    // Ends the call before the pipeline runs. The empty outcome and the last argument make Finish
    // take the reason's words from the reply, so the refusal is still recorded.
    const auto refuse = [&](int status, CardReason reason, const std::string& detail) {
        WriteLog("发卡接口拒绝发卡: " + detail);
        order.refused = reason;
        ApiReply reply = Problem(status, reason, detail);
        Finish(order, CardOutcome{}, reply, true);
        return reply;
    };
    // A key that ends before the stay begins, or has ended already, opens nothing.
    if (request.departure <= begins)
        return refuse(422, CardReason::StayInvalid,
                      "离店时间 " + FormatApiTime(request.departure) + " 不晚于入住开始");
    // Checked after the margins are added, because these are the times that go onto the card.
    if (!platform::InDateRange(checkIn) || !platform::InDateRange(checkOut))
        return refuse(422, CardReason::StayInvalid, "入住或离店时间超出可写入卡片的范围");

    GuestCardOrder& guest = order.guest;
    std::optional<PmsRoom> row;
    try {
        // The room table is asked first, so a six-digit name listed there means that room and is
        // not read as a lock number.
        row = services_.records.FindPmsRoom(request.room);
    } catch (const std::exception& e) {
        WriteLog(std::string("房间表不可用: ") + e.what());
        return refuse(503, CardReason::DatabaseUnavailable, "房间表不可用，未执行");
    }
    if (row) {
        guest.buildingCode = row->BuildingCode;
        guest.floorCode = row->FloorCode;
        guest.roomNo = row->RoomNo;
    } else if (AllDigits(request.room, 6)) {
        // An RF lock number itself: building (1 digit), floor (2), room (3).
        guest.roomNo = request.room;
    } else {
        return refuse(422, CardReason::RoomNotConfigured,
                      "房间 " + request.room + " 不在房间表中，也不是六位锁号");
    }
    // With a table row this joins its three codes. For a bare lock number such as 102305 both
    // codes are empty and roomNo holds all six digits, so the key is the number itself.
    const std::string lockKey = guest.buildingCode + guest.floorCode + guest.roomNo;
    order.trail.RoomKey = lockKey;
    guest.registerId = request.registration;
    guest.guestName = request.guest;
    guest.checkIn = checkIn;
    guest.checkOut = checkOut;
    // A duplicate copies the room's current card; every further key copies the first.
    guest.isCopy = request.duplicate;
    order.keys = request.copies;
    // Holds its own copy of lockKey, so the callback does not depend on a local of this method.
    order.onCard = [lockKey](int64_t, bool written, CardReason why) {
        WriteLog("房间(" + lockKey + (written ? ")发卡成功" : ")发卡失败: " + std::string(ReasonText(why))));
    };

    const CardOutcome outcome = CardPipeline(services_).Run(order);
    const Json cards = CardsOf(outcome, encoderId);
    // Decided by the cards written, not by the outcome's status: an order that failed after its
    // first card has still made one, and its answer must be kept so that a retry does not make it
    // again.
    cardsMade = !cards.empty();
    ApiReply reply;
    if (std::optional<ApiReply> unstarted = Unstarted(order, outcome, false); unstarted && !cardsMade) {
        // Taken only when no card was made. If one of three was written before the wait ran out,
        // an answer saying nothing was done would be untrue, so that case goes to the last branch,
        // which reports 1 of 3.
        reply = std::move(*unstarted);
    } else if (static_cast<int>(cards.size()) == request.copies) {
        reply = JsonReply(201, {{"cards", cards},
                                {"room", request.room},
                                {"lock", guest.roomNo},
                                {"arrival", FormatApiTime(checkIn)},
                                {"departure", FormatApiTime(checkOut)},
                                {"encoder", encoderId}});
    } else {
        CardReason why = ReasonOf(order, outcome);
        // A problem has to name a reason, so an outcome that gives none is reported as a general
        // error.
        if (why == CardReason::None) why = CardReason::Error;
        std::string detail = cardsMade ? "已制 " + std::to_string(cards.size()) + " 张，共 " +
                                             std::to_string(request.copies) + " 张: "
                                       : "发卡失败: ";
        detail += std::string(ReasonText(why));
        // A partly filled order carries the cards already made, so the caller knows their numbers
        // although the status is an error.
        reply = cardsMade ? Problem(StatusOfReason(why), why, detail, Json{{"cards", cards}})
                          : Problem(StatusOfReason(why), why, detail);
    }
    Finish(order, outcome, reply);
    return reply;
}

ApiReply KeyCalls::Read(const std::string& encoderId, const ApiCaller& caller) {
    CardOrder order = NewOrder("ReadCard", CardOrder::Operation::ReadContent, encoderId, caller);
    const CardOutcome outcome = CardPipeline(services_).Run(order);
    ApiReply reply;
    if (std::optional<ApiReply> unstarted = Unstarted(order, outcome, true)) {
        reply = std::move(*unstarted);
    } else if (outcome.status != CardOutcome::Status::Done && outcome.reason == CardReason::BlankCard) {
        // A blank card does not end as Done, yet it is a valid result of a read. It has to be
        // caught before the general failure branch.
        WriteLog("读卡成功: 空白卡");
        reply = JsonReply(200, {{"encoder", encoderId}, {"blank", true}});
    } else if (outcome.status != CardOutcome::Status::Done) {
        CardReason why = ReasonOf(order, outcome);
        if (why == CardReason::None) why = CardReason::Error;
        WriteLog("读卡失败: " + std::string(ReasonText(why)));
        reply = Problem(StatusOfReason(why, true), why, "读卡失败: " + std::string(ReasonText(why)));
    } else {
        const CardContent& card = outcome.content;
        WriteLog("读卡成功，卡号为：" + std::to_string(card.cardNo));
        Json body = {{"encoder", encoderId},
                     {"blank", false},
                     {"cardNo", card.cardNo},
                     {"thisHotel", !card.otherHotel},
                     {"guestCard", card.guestCard}};
        if (card.hotelFlag) body["hotelFlag"] = *card.hotelFlag;
        // Three levels of detail: a guest card of this hotel gets room, guest and registration
        // where known; another hotel's guest card gets only lock and departure, and only if it has
        // an end time; other cards get just the fields above.
        if (card.guestCard && !card.otherHotel) {
            body["lock"] = card.lockNo;
            // The card's own issue record: its number, its lock and the minute its stay ends.
            std::optional<CardGuest> issued;
            // The lookup needs the end of the stay as part of its key, so a card without one is
            // not searched for, nor is any when records are not saved.
            if (services_.options.SaveDoorlockRecord && card.checkOut)
                issued = services_.records.GuestOfCard(card.cardNo, card.lockNo, *card.checkOut);
            // The room key of the issue record, when one was found, goes along with the lock
            // number to help pick the room.
            const std::optional<PmsRoom> room =
                services_.records.FindPmsRoomByLock(card.lockNo, issued ? issued->RoomKey : std::string());
            // A lock with no room in the table is shown by its own number, so the field is present
            // either way.
            body["room"] = room ? room->PmsRoomNo : card.lockNo;
            if (card.checkOut) body["departure"] = FormatApiTime(*card.checkOut);
            if (issued) {
                body["guest"] = issued->GuestName;
                body["registration"] = issued->RegisterId;
            }
            // Set before Finish below, which passes the order on with its trail.
            order.trail.RoomKey = room ? room->BuildingCode + room->FloorCode + room->RoomNo : card.lockNo;
        } else if (card.guestCard && card.checkOut) {
            body["lock"] = card.lockNo;
            body["departure"] = FormatApiTime(*card.checkOut);
        }
        reply = JsonReply(200, body);
    }
    Finish(order, outcome, reply);
    return reply;
}

ApiReply KeyCalls::Erase(const std::string& encoderId, const ApiCaller& caller) {
    CardOrder order = NewOrder("EraseCard", CardOrder::Operation::Erase, encoderId, caller);
    // What the card carried before it was erased: its number for the answer.
    auto seen = std::make_shared<std::optional<int64_t>>();
    // The number is noted before the hotel is judged, and the shared pointer lets the callback and
    // this method reach the same value. OtherHotel is the reason given against erasing a card of
    // another hotel.
    order.beforeErase = [seen](const CardContent& card) {
        *seen = card.cardNo;
        return card.otherHotel ? CardReason::OtherHotel : CardReason::None;
    };
    const CardOutcome outcome = CardPipeline(services_).Run(order);
    ApiReply reply;
    if (std::optional<ApiReply> unstarted = Unstarted(order, outcome, true)) {
        reply = std::move(*unstarted);
    } else if (outcome.status == CardOutcome::Status::Done) {
        WriteLog("注销卡成功");
        Json body = {{"encoder", encoderId}, {"erased", true}};
        // Left out when the callback did not run, as no number was seen then.
        if (*seen) body["cardNo"] = **seen;
        reply = JsonReply(200, body);
    } else {
        CardReason why = ReasonOf(order, outcome);
        if (why == CardReason::None) why = CardReason::Error;
        WriteLog("注销卡失败: " + std::string(ReasonText(why)));
        // As in Read, true is passed for the reader operations, so the status may differ from the
        // one Issue gives for the same reason.
        reply = Problem(StatusOfReason(why, true), why, "注销卡失败: " + std::string(ReasonText(why)));
    }
    Finish(order, outcome, reply);
    return reply;
}
