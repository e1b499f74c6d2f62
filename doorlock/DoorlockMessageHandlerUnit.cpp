#include "doorlock/DoorlockMessageHandlerUnit.h"

#include <pugixml.hpp>

#include <exception>

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "doorlock/GuestCardIssue.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/EncoderPool.h"
#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "platform/TcpServer.h"
#include "platform/Text.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "shell/RequestXml.h"
#include "shell/SysOptionUnit.h"

namespace {

// Children of an "IssueCard" request, by position.
constexpr std::size_t kRegisterId = 1;
constexpr std::size_t kBuildingCode = 2;
constexpr std::size_t kFloorCode = 3;
constexpr std::size_t kRoomNo = 4;
constexpr std::size_t kGuestName = 5;
constexpr std::size_t kCheckInDate = 6;
constexpr std::size_t kCheckInTime = 7;
constexpr std::size_t kCheckOutDate = 8;
constexpr std::size_t kCheckOutTime = 9;
constexpr std::size_t kCopyFlag = 10;
constexpr std::size_t kIssueChildren = 11;
constexpr std::size_t kRequestIdCharacters = 64;

// A decimal number as a floating-point reader takes it, blanks around it allowed:
// [sign] digits [. digits] [e [sign] digits], at least one mantissa digit. Sets `nonZero`
// when a mantissa digit other than 0 occurs, so no rounding decides the flag.
bool ReadsAsNumber(const std::string& text, bool& nonZero) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto digit = [&](std::size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
    while (i < n && text[i] == ' ') ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    bool anyDigit = false;
    nonZero = false;
    while (digit(i)) {
        anyDigit = true;
        if (text[i] != '0') nonZero = true;
        ++i;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (digit(i)) {
            anyDigit = true;
            if (text[i] != '0') nonZero = true;
            ++i;
        }
    }
    if (!anyDigit) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    while (i < n && text[i] == ' ') ++i;
    return i == n;
}

// A request time moved by the configured minutes. A time the move takes outside the years
// 1 to 9999 could not be stored and read back, so it counts as a date that does not convert.
platform::DateTime ShiftedRequestTime(const std::string& text, int64_t minutes) {
    const platform::DateTime shifted = platform::AddMinutes(platform::StrToDateTime(text), minutes);
    if (!platform::InDateRange(shifted)) throw platform::InvalidDateTime(text);
    return shifted;
}

// A request that ends without a reply leaves one line saying why, so the desk can tell a
// closed connection from a lost one.
void LogUnanswered(const std::string& reason) {
    WriteLog("请求未完成，未发送回复: " + reason);
}

// Throws DoorlockRequestError for fewer than eleven children and platform::ConvertError for a
// date/time that does not convert.
GuestCardOrder ReadIssueRequest(const DoorlockRequest& request, const TSysOption& options) {
    const std::vector<std::string>& child = request.Children;
    if (child.size() < kIssueChildren) {
        throw DoorlockRequestError("IssueCard 请求有 " + std::to_string(child.size()) +
                                   " 个子元素，至少需要 " + std::to_string(kIssueChildren) + " 个");
    }
    const int32_t delayMinutes = options.DelayMinutes;
    const int32_t delayMinutes2 = options.DelayMinutes2;
    GuestCardOrder order;
    order.registerId = child[kRegisterId];
    order.buildingCode = child[kBuildingCode];
    order.floorCode = child[kFloorCode];
    order.roomNo = child[kRoomNo];
    order.guestName = child[kGuestName];
    order.checkIn =
        ShiftedRequestTime(child[kCheckInDate] + " " + child[kCheckInTime], -int64_t{delayMinutes});
    order.checkOut =
        ShiftedRequestTime(child[kCheckOutDate] + " " + child[kCheckOutTime], int64_t{delayMinutes2});
    order.isCopy = CopyFlagToBool(child[kCopyFlag]);
    return order;
}

// The operations the card trail records.
bool IsCardOperation(const std::string& type) {
    return type == "IssueCard" || type == "ReadCard" || type == "EraseCard";
}

std::optional<std::string> EncoderAttribute(pugi::xml_node root) {
    for (pugi::xml_attribute attribute = root.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        if (platform::EqualsIgnoringCase(attribute.name(), "encoder"))
            return platform::Trim(attribute.value());
    }
    return std::nullopt;
}

}  // namespace

std::string ResponseToXml(const TResponse& response) {
    std::string xml;
    xml += "<DoorResponse><RequestID>";
    xml += response.RequestID;
    xml += "</RequestID>";
    xml += "<ResultCode>";
    xml += response.ResultCode;
    xml += "</ResultCode>";
    xml += "<ResultMessage>";
    xml += response.ResultMessage;
    xml += "</ResultMessage>";
    xml += "<CardNo>";
    xml += std::to_string(response.CardNo);
    xml += "</CardNo>";
    xml += "</DoorResponse>";
    return xml;
}

std::string ResponseBytes(const TResponse& response) {
    std::string bytes = ResponseToXml(response);
    bytes.push_back('\0');
    return bytes;
}

bool CopyFlagToBool(const std::string& text) {
    bool nonZero = false;
    if (ReadsAsNumber(text, nonZero)) return nonZero;
    if (platform::EqualsIgnoringCase(text, "True")) return true;
    return false;  // "False" in any case, and every other text
}

std::optional<DoorlockRequest> ParseDoorlockRequest(const std::string& text, std::string& error) {
    pugi::xml_document document;
    std::string reason;
    if (!ParseRequest(text, document, &reason)) {
        error = "XML 无法解析: " + reason;
        return std::nullopt;
    }
    const pugi::xml_node root = RequestRoot(document);
    DoorlockRequest request;
    request.Type = RequestType(root);
    request.Encoder = EncoderAttribute(root);
    for (const pugi::xml_node& child : root.children()) {
        if (child.type() == pugi::node_element) request.Children.push_back(ElementText(child));
    }
    return request;
}

std::string ReplyRequestId(const DoorlockRequest& request) {
    if (request.Children.empty()) return {};
    return platform::XmlEscape(
        platform::FirstCharacters(platform::Trim(request.Children.front()), kRequestIdCharacters),
        platform::XmlQuotes::Escaped);
}

TDoorlockMessageHandler::TDoorlockMessageHandler(IInfoMemo* memo, const DoorlockServices& services)
    : MessageHandler(memo), services_(services) {}

bool TDoorlockMessageHandler::ExtendedReplies() const {
    return services_.options.ExtendedReplies;
}

TDoorlockMessageHandler::Parsed TDoorlockMessageHandler::Parse(const std::string& text) {
    Parsed parsed;
    parsed.request = ParseDoorlockRequest(text, parsed.error);
    return parsed;
}

struct TDoorlockMessageHandler::Exchange {
    TResponse response;
    // Set when the turn ended the request itself (a request that cannot be read).
    std::optional<HandlerReply> reply;
    // False for an operation name that is handled but not answered.
    bool answered = true;
    // The trail row's code and reason; the code of a card made is 200.
    std::string trailCode;
    std::string trailReason;
};

CardOrder TDoorlockMessageHandler::OrderFor(const HandlerRequest& incoming, const Parsed& parsed,
                                            Exchange& exchange) {
    CardOrder order;
    order.frontEnd = MetricsRegistry::kXmlFrontEnd;
    order.type = "other";
    if (parsed.request && parsed.request->Encoder && !parsed.request->Encoder->empty()) {
        order.encoderId = *parsed.request->Encoder;
    } else {
        order.encoderId = services_.encoders.EncoderFor(incoming.peer, incoming.peerName);
    }
    order.deadline = EncoderPool::DeadlineAfter(services_.options.EncoderWaitSeconds, order.arrived);
    // A PMS that gave up while the request waited gets no card it would never hear of.
    order.peerGone = [&incoming] { return incoming.PeerGone(); };
    if (parsed.request && IsCardOperation(parsed.request->Type)) {
        const DoorlockRequest& request = *parsed.request;
        order.type = request.Type;
        order.trail = CardEventFor(incoming, request);
        order.operation = request.Type == "IssueCard"  ? CardOrder::Operation::Issue
                          : request.Type == "ReadCard" ? CardOrder::Operation::ReadNumber
                                                       : CardOrder::Operation::Erase;
    }
    order.beginTurn = [this, &incoming, &parsed, &exchange](CardOrder& order, const CardOutcome& outcome) {
        return BeginTurn(incoming, parsed, order, outcome, exchange);
    };
    order.endTurn = [this, &parsed, &exchange](CardOrder&, CardOutcome& outcome) {
        EndTurn(*parsed.request, outcome, exchange);
    };
    return order;
}

bool TDoorlockMessageHandler::BeginTurn(const HandlerRequest& incoming, const Parsed& parsed,
                                        CardOrder& order, const CardOutcome& outcome, Exchange& exchange) {
    WriteLog("收到消息: \r\n" + incoming.text);
    if (!parsed.request) {
        exchange.reply = Unreadable(parsed.error, exchange.response);
        return false;
    }
    const DoorlockRequest& request = *parsed.request;
    if (ExtendedReplies()) exchange.response.RequestID = ReplyRequestId(request);
    WriteLog("执行操作->");
    if (outcome.status == CardOutcome::Status::UnknownEncoder)
        WriteLog("编码器 " + order.encoderId + " 不存在，操作失败");
    if (request.Type != "IssueCard") return true;
    try {
        // Read and convert everything first, so a request that cannot be read changes nothing.
        order.guest = ReadIssueRequest(request, services_.options);
        return true;
    } catch (const DoorlockRequestError& e) {
        exchange.reply = Unreadable(e.what(), exchange.response);
        exchange.trailReason = e.what();
        order.refused = CardReason::Malformed;
    } catch (const platform::ConvertError& e) {
        exchange.reply = Unreadable(e.what(), exchange.response);
        exchange.trailReason = e.what();
        order.refused = CardReason::StayInvalid;
    }
    return false;
}

void TDoorlockMessageHandler::EndTurn(const DoorlockRequest& request, const CardOutcome& outcome,
                                      Exchange& exchange) {
    TResponse& response = exchange.response;
    // The card on the reader was not changed: answered busy as the turn is given up.
    if (outcome.status == CardOutcome::Status::Busy) return;
    const bool done = outcome.status == CardOutcome::Status::Done;
    // Why it failed, for the log line that says so.
    const std::string why = done ? std::string() : ": " + std::string(ReasonText(outcome.reason));
    if (request.Type == "IssueCard") {
        const int64_t cardNo = outcome.cards.empty() ? 0 : outcome.cards.back().cardNo;
        response.ResultCode = done ? "200" : "500";
        response.ResultMessage = done ? "发卡成功" : "发卡失败";
        response.CardNo = cardNo;
        WriteLog("房间(" + request.Children[kRoomNo] + (done ? ")发卡成功" : ")发卡失败" + why));
        // With a shared store the number was taken there: the desk's log keeps it too.
        if (done && services_.records.KeepsCardCounter()) WriteLog("发卡卡号: " + std::to_string(cardNo));
    } else if (request.Type == "ReadCard") {
        if (done) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            response.CardNo = outcome.cards.back().cardNo;
            WriteLog("读卡成功，卡号为：" + std::to_string(response.CardNo));
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败";
            WriteLog("读卡失败" + why);
        }
    } else if (request.Type == "EraseCard") {
        response.ResultCode = done ? "200" : "500";
        response.ResultMessage = done ? "注销卡成功 " : "注销卡失败 ";
        WriteLog(done ? "注销卡成功" : "注销卡失败" + why);
    } else {
        // Any other operation name: handled to its end, but nothing to answer.
        exchange.answered = false;
    }
    exchange.trailCode = response.ResultCode;
    WriteLog("完成一次操作");
}

HandlerReply TDoorlockMessageHandler::Serve(const HandlerRequest& request) {
    const Parsed parsed = Parse(request.text);
    Exchange exchange;
    CardOrder order = OrderFor(request, parsed, exchange);
    const CardOutcome outcome = CardPipeline(services_).Run(order);
    HandlerReply reply = Reply(request, parsed, order, outcome, exchange);
    if (parsed.request && IsCardOperation(parsed.request->Type)) reply.type = parsed.request->Type;
    const CardAnswer answer{exchange.trailCode, "200", exchange.trailReason, reply.ResultLabel(), ""};
    // Once the reply is out (or could not go): the trail row and the request's count. The turn's
    // steps refer to this call's locals and go no further.
    order.beginTurn = {};
    order.endTurn = {};
    order.peerGone = {};
    reply.countedWhenDone = true;
    reply.done = [services = services_, order = std::move(order), outcome, answer](bool sent) {
        CardPipeline(services).Finish(order, outcome, answer, sent);
    };
    return reply;
}

HandlerReply TDoorlockMessageHandler::Reply(const HandlerRequest& incoming, const Parsed& parsed,
                                            const CardOrder& order, const CardOutcome& outcome,
                                            Exchange& exchange) {
    using Status = CardOutcome::Status;
    HandlerReply reply;
    switch (outcome.status) {
        case Status::Done:
        case Status::Failed:
        case Status::UnknownEncoder:
            return exchange.answered ? Answer(exchange.response) : HandlerReply{};
        case Status::Declined:
            return exchange.reply.value_or(HandlerReply{});
        case Status::Error:
            LogUnanswered(outcome.error);
            exchange.trailCode.clear();
            exchange.trailReason = outcome.error;
            reply.noReplyReason = outcome.error;
            return reply;
        case Status::PeerGone:
            reply.noReplyReason = "对方已关闭连接，请求未执行";
            WriteLog("来自 " + incoming.Workstation() + " 的请求未执行: 对方已关闭连接");
            break;
        case Status::Stopping:
        case Status::Withdrawn:
            // The server stops: a request that has not started makes no card; its connection is closed.
            reply.noReplyReason = "服务正在停止，请求未执行";
            WriteLog("编码器 " + order.encoderId + ": " + reply.noReplyReason + "，连接已关闭");
            break;
        case Status::Busy:
        case Status::QueueFull: {
            if (outcome.reason == CardReason::CardNotChanged) {
                WriteLog("编码器 " + order.encoderId + " 上的卡未更换，已回复编码器忙");
            } else {
                WriteLog("编码器 " + order.encoderId + " 忙，" +
                         std::to_string(services_.options.EncoderWaitSeconds) +
                         " 秒内未能开始，已回复编码器忙");
            }
            TResponse& response = exchange.response;
            if (ExtendedReplies() && parsed.request) response.RequestID = ReplyRequestId(*parsed.request);
            response.ResultCode = "409";
            response.ResultMessage = outcome.reason == CardReason::CardNotChanged ? "请更换卡片" : "编码器忙";
            // A card operation answered busy leaves its trail row like any other that was answered.
            exchange.trailCode = response.ResultCode;
            return Answer(response);
        }
    }
    exchange.trailReason = reply.noReplyReason;
    return reply;
}

HandlerReply TDoorlockMessageHandler::RequestTooLong(const HandlerRequest&) {
    if (!ExtendedReplies()) return {};
    TResponse response;
    return Unreadable("请求超过 " + std::to_string(platform::kMaxRequestLength) + " 字节", response);
}

HandlerReply TDoorlockMessageHandler::Unreadable(const std::string& reason, TResponse& response) {
    HandlerReply reply;
    if (!ExtendedReplies()) {
        LogUnanswered(reason);
        reply.noReplyReason = reason;
        return reply;
    }
    WriteLog("请求格式错误，已回复: " + reason);
    response.ResultCode = "400";
    response.ResultMessage = "请求格式错误";
    response.CardNo = 0;
    reply.bytes = ResponseBytes(response);
    reply.resultCode = response.ResultCode;
    return reply;
}

HandlerReply TDoorlockMessageHandler::Answer(const TResponse& response) {
    HandlerReply reply;
    reply.bytes = ResponseBytes(response);
    reply.resultCode = response.ResultCode;
    return reply;
}

CardEvent CardEventFor(const HandlerRequest& incoming, const DoorlockRequest& request) {
    CardEvent event;
    event.EventTime = platform::Now();
    if (incoming.peer || !incoming.peerName.empty()) event.Peer = incoming.Workstation();
    event.Operation = request.Type;
    event.EncoderId = "1";
    if (request.Type == "IssueCard" && request.Children.size() >= kIssueChildren) {
        event.RegisterId = request.Children[kRegisterId];
        event.RoomKey =
            request.Children[kBuildingCode] + request.Children[kFloorCode] + request.Children[kRoomNo];
    }
    return event;
}
