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
constexpr const char* kReplyNotDelivered = "回复未能送达";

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

HandlerReply TDoorlockMessageHandler::Serve(const HandlerRequest& request) {
    const Parsed parsed = Parse(request.text);
    EncoderPool& pool = services_.encoders;
    std::string id;
    if (parsed.request && parsed.request->Encoder && !parsed.request->Encoder->empty()) {
        id = *parsed.request->Encoder;
    } else {
        id = pool.EncoderFor(request.peer, request.peerName);
    }
    const int waitSeconds = services_.options.EncoderWaitSeconds;
    HandlerReply reply;
    const EncoderPool::RunResult result =
        pool.Run(id, EncoderPool::DeadlineAfter(waitSeconds), [&](TBaseDoorlock* driver) {
            // A PMS that gave up while the request waited gets no card it would never hear of.
            if (request.PeerGone()) {
                reply = NotStarted(request, parsed, id, "对方已关闭连接，请求未执行");
                WriteLog("来自 " + request.Workstation() + " 的请求未执行: 对方已关闭连接");
            } else {
                reply = Execute(request, parsed, driver, id, nullptr);
            }
        });
    if (result == EncoderPool::RunResult::Stopping) {
        // The server stops: a request that has not started makes no card; its connection is closed.
        reply = NotStarted(request, parsed, id, "服务正在停止，请求未执行");
        WriteLog("编码器 " + id + ": " + reply.noReplyReason + "，连接已关闭");
    } else if (result == EncoderPool::RunResult::UnknownEncoder) {
        reply = Execute(request, parsed, nullptr, id, &id);
    } else if (result == EncoderPool::RunResult::Busy) {
        WriteLog("编码器 " + id + " 忙，" + std::to_string(waitSeconds) + " 秒内未能开始，已回复编码器忙");
        TResponse response;
        if (ExtendedReplies() && parsed.request) response.RequestID = ReplyRequestId(*parsed.request);
        response.ResultCode = "409";
        response.ResultMessage = "编码器忙";
        // A card operation answered busy leaves its trail row like any other that was answered.
        std::optional<CardEvent> event;
        if (parsed.request && IsCardOperation(parsed.request->Type)) {
            event = CardEventFor(request, *parsed.request);
            event->EncoderId = id;
            event->ResultCode = response.ResultCode;
        }
        reply = Answer(response, parsed, std::move(event));
    }
    return reply;
}

HandlerReply TDoorlockMessageHandler::NotStarted(const HandlerRequest& request, const Parsed& parsed,
                                                 const std::string& encoderId, const std::string& reason) {
    HandlerReply reply;
    reply.noReplyReason = reason;
    if (parsed.request && IsCardOperation(parsed.request->Type)) {
        reply.type = parsed.request->Type;
        CardEvent event = CardEventFor(request, *parsed.request);
        event.EncoderId = encoderId;
        event.Reason = reason;
        reply.done = TrailRowOnceWritten(std::move(event));
    }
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

HandlerReply TDoorlockMessageHandler::Answer(const TResponse& response, const Parsed& parsed,
                                             std::optional<CardEvent> event) {
    HandlerReply reply;
    reply.bytes = ResponseBytes(response);
    reply.resultCode = response.ResultCode;
    if (parsed.request && IsCardOperation(parsed.request->Type)) reply.type = parsed.request->Type;
    if (event) {
        reply.done = TrailRowOnceWritten(std::move(*event));
    }
    return reply;
}

HandlerReply TDoorlockMessageHandler::Execute(const HandlerRequest& incoming, const Parsed& parsed,
                                              TBaseDoorlock* driver, const std::string& encoderId,
                                              const std::string* unknownEncoder) {
    WriteLog("收到消息: \r\n" + incoming.text);
    TResponse response;
    HandlerReply reply;
    // The trail row of a card operation, written once the request has ended, reply or not.
    std::optional<CardEvent> event;
    try {
        if (!parsed.request) return Unreadable(parsed.error, response);
        const DoorlockRequest& request = *parsed.request;
        if (ExtendedReplies()) response.RequestID = ReplyRequestId(request);
        WriteLog("执行操作->");
        if (IsCardOperation(request.Type)) {
            event = CardEventFor(incoming, request);
            event->EncoderId = encoderId;
        }
        if (unknownEncoder != nullptr) {
            WriteLog("编码器 " + *unknownEncoder + " 不存在，操作失败");
            driver = nullptr;
        }

        int64_t cardNo = 0;
        bool answered = true;
        if (request.Type == "IssueCard") {
            bool written = false;
            if (unknownEncoder != nullptr) {
                ReadIssueRequest(request, services_.options);  // an unreadable request still ends as one
            } else {
                written = IssueGuestCard(request, cardNo, driver);
            }
            response.ResultCode = written ? "200" : "500";
            response.ResultMessage = written ? "发卡成功" : "发卡失败";
            response.CardNo = cardNo;
            WriteLog("房间(" + request.Children[kRoomNo] + (written ? ")发卡成功" : ")发卡失败"));
            // With a shared store the number was taken there: the desk's log keeps it too.
            if (written && services_.records.KeepsCardCounter())
                WriteLog("发卡卡号: " + std::to_string(cardNo));
        } else if (request.Type == "ReadCard") {
            if (driver != nullptr && driver->ReadCardNo(cardNo)) {
                response.ResultCode = "200";
                response.ResultMessage = "读卡成功";
                response.CardNo = cardNo;
                WriteLog("读卡成功，卡号为：" + std::to_string(cardNo));
            } else {
                response.ResultCode = "500";
                response.ResultMessage = "读卡失败";
                WriteLog("读卡失败");
            }
        } else if (request.Type == "EraseCard") {
            if (driver != nullptr && driver->EraseGuestCard()) {
                response.ResultCode = "200";
                response.ResultMessage = "注销卡成功 ";
                WriteLog("注销卡成功");
            } else {
                response.ResultCode = "500";
                response.ResultMessage = "注销卡失败 ";
                WriteLog("注销卡失败");
            }
        } else {
            // Any other operation name: handled to its end, but nothing to answer.
            answered = false;
        }
        if (event) {
            event->ResultCode = response.ResultCode;
            if (response.CardNo != 0) event->CardNo = response.CardNo;
        }
        WriteLog("完成一次操作");
        return answered ? Answer(response, parsed, std::move(event)) : HandlerReply{};
    } catch (const DoorlockRequestError& e) {
        reply = Unreadable(e.what(), response);
        if (event) event->Reason = e.what();
    } catch (const platform::ConvertError& e) {
        reply = Unreadable(e.what(), response);
        if (event) event->Reason = e.what();
    } catch (const std::exception& e) {
        LogUnanswered(e.what());
        reply.noReplyReason = e.what();
        if (event) event->Reason = e.what();
    } catch (...) {
        LogUnanswered("未知错误");
        reply.noReplyReason = "未知错误";
        if (event) event->Reason = "未知错误";
    }
    if (parsed.request && IsCardOperation(parsed.request->Type)) reply.type = parsed.request->Type;
    if (event) {
        // A request that ended in an error keeps the reason, also when the format-error reply went out.
        reply.done = TrailRowOnceWritten(std::move(*event));
    }
    return reply;
}

std::function<void(bool)> TDoorlockMessageHandler::TrailRowOnceWritten(CardEvent event) {
    return [records = &services_.records, event = std::move(event)](bool sent) mutable {
        // The operation was made and answered, but the PMS never got the answer.
        if (!sent && !event.ResultCode.empty() && event.Reason.empty()) event.Reason = kReplyNotDelivered;
        RecordCardEvent(*records, event);
    };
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

void RecordCardEvent(TDoorlockRecordManager& records, const CardEvent& event) noexcept {
    try {
        records.AddCardEvent(event);
    } catch (...) {
        // The trail never changes how a request ends; the store has logged its own failure.
    }
}

bool TDoorlockMessageHandler::IssueGuestCard(const DoorlockRequest& request, int64_t& cardNo,
                                             TBaseDoorlock* driver) {
    // Read and convert everything first, so a request that cannot be read changes nothing.
    const GuestCardOrder order = ReadIssueRequest(request, services_.options);
    return ::IssueGuestCard(driver, &services_.options, &services_.records, order, cardNo);
}
