#include "doorlock/DoorlockMessageHandlerUnit.h"

#include <pugixml.hpp>

#include <cctype>
#include <exception>

#include "doorlock/GuestCardIssue.h"
#include "encoder/BaseDoorlockUnit.h"
#include "platform/Errors.h"
#include "platform/TcpServer.h"
#include "shell/LogFileUnit.h"
#include "shell/RequestXml.h"
#include "shell/SharedObjects.h"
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

bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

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
    if (EqualsIgnoringCase(text.c_str(), "True")) return true;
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
    for (const pugi::xml_node& child : root.children()) {
        if (child.type() == pugi::node_element) request.Children.push_back(ElementText(child));
    }
    return request;
}

TDoorlockMessageHandler::TDoorlockMessageHandler(IInfoMemo* memo) : TMessageHandler(memo) {}

void TDoorlockMessageHandler::HandleMessage(platform::Connection& connection, const std::string& text) {
    WriteLog("收到消息: \r\n" + text);
    try {
        std::string error;
        const std::optional<DoorlockRequest> request = ParseDoorlockRequest(text, error);
        if (!request) {
            LogUnanswered(error);
            return;
        }
        WriteLog("执行操作->");

        TResponse response;
        int64_t cardNo = 0;
        if (request->Type == "IssueCard") {
            const bool written = IssueGuestCard(*request, cardNo);
            response.ResultCode = written ? "200" : "500";
            response.ResultMessage = written ? "发卡成功" : "发卡失败";
            response.CardNo = cardNo;
            WriteLog("房间(" + request->Children[kRoomNo] + (written ? ")发卡成功" : ")发卡失败"));
            SendResponse(connection, response);
        } else if (request->Type == "ReadCard") {
            if (Doorlock != nullptr && Doorlock->ReadCardNo(cardNo)) {
                response.ResultCode = "200";
                response.ResultMessage = "读卡成功";
                response.CardNo = cardNo;
                WriteLog("读卡成功，卡号为：" + std::to_string(cardNo));
            } else {
                response.ResultCode = "500";
                response.ResultMessage = "读卡失败";
                WriteLog("读卡失败");
            }
            SendResponse(connection, response);
        } else if (request->Type == "EraseCard") {
            if (Doorlock != nullptr && Doorlock->EraseGuestCard()) {
                response.ResultCode = "200";
                response.ResultMessage = "注销卡成功 ";
                WriteLog("注销卡成功");
            } else {
                response.ResultCode = "500";
                response.ResultMessage = "注销卡失败 ";
                WriteLog("注销卡失败");
            }
            SendResponse(connection, response);
        }
        // Any other operation name: handled to its end, but nothing to answer.
        WriteLog("完成一次操作");
    } catch (const std::exception& e) {
        LogUnanswered(e.what());
    } catch (...) {
        LogUnanswered("未知错误");
    }
}

bool TDoorlockMessageHandler::IssueGuestCard(const DoorlockRequest& request, int64_t& cardNo) {
    // Read and convert everything first, so a request that cannot be read changes nothing.
    const std::vector<std::string>& child = request.Children;
    if (child.size() < kIssueChildren) {
        throw DoorlockRequestError("IssueCard 请求有 " + std::to_string(child.size()) +
                                   " 个子元素，至少需要 " + std::to_string(kIssueChildren) + " 个");
    }
    const int32_t delayMinutes = SysOption != nullptr ? SysOption->DelayMinutes : 0;
    const int32_t delayMinutes2 = SysOption != nullptr ? SysOption->DelayMinutes2 : 0;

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
    return ::IssueGuestCard(Doorlock, SysOption, DoorlockRecordManager, order, cardNo);
}

void TDoorlockMessageHandler::SendResponse(platform::Connection& connection, const TResponse& response) {
    // The peer may be gone; the listener closes the connection either way.
    connection.Write(ResponseBytes(response));
}
