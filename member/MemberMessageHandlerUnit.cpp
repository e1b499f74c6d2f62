/*
 * Turns a member-card request into one provider call and an XML reply ending in NUL. Serve takes
 * the lock, parses the text, reads its data by child position and branches on the request type.
 * Both branches fill a TResponse, which ResponseFor serializes through ResponseToXml. An empty
 * HandlerReply stands for no reply, and it is returned before the provider is touched.
 */
#include "member/MemberMessageHandlerUnit.h"

#include <cstdint>
#include <mutex>
#include <pugixml.hpp>

#include "member/BaseMemberUnit.h"
#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "platform/FifoLock.h"
#include "platform/TcpServer.h"
#include "shell/LogFileUnit.h"
#include "shell/RequestXml.h"

namespace member {

namespace {

// Escapes the value only; the name goes out as it is, so it must be a valid element name.
void AppendElement(std::string& out, const char* name, const std::string& value) {
    out += '<';
    out += name;
    out += '>';
    out += platform::XmlEscape(value);
    out += "</";
    out += name;
    out += '>';
}

// Compares fixed ranges instead of using isalnum, so the locale has no say and the bytes of
// multi-byte UTF-8 characters, negative or above 127, fail each range.
bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Clients see the elements in this order, which differs from the field order of TResponse:
// Password comes last. An unset field still gives an empty pair such as <RequestID></RequestID>.
std::string ResponseToXml(const TResponse& response) {
    std::string out = "<DoorResponse>";
    AppendElement(out, "RequestID", response.RequestID);
    AppendElement(out, "ResultCode", response.ResultCode);
    AppendElement(out, "ResultMessage", response.ResultMessage);
    AppendElement(out, "CardNo", response.CardNo);
    AppendElement(out, "ExpireDate", response.ExpireDate);
    AppendElement(out, "GuestName", response.GuestName);
    AppendElement(out, "Score", response.Score);
    AppendElement(out, "Password", response.Password);
    out += "</DoorResponse>";
    return out;
}

// Works byte by byte: "12-34 AB" becomes "1234AB", and a number without ASCII letters or digits
// becomes empty.
std::string CleanCardNo(const std::string& cardNo) {
    std::string cleaned;
    for (char c : cardNo) {
        if (IsAsciiAlnum(c)) cleaned += c;
    }
    return cleaned;
}

}  // namespace member

namespace {

// Positions of the data under the request's root element.
constexpr int kCardNoPosition = 1;
// A write has four required texts at 1 to 4, so its optional channel follows at 5; a read has only
// its flag at 1, so its channel is at 2.
constexpr int kWriteChannelPosition = 5;
constexpr int kReadFlagPosition = 1;
constexpr int kReadChannelPosition = 2;

// The channel as a whole number at `position`; the hotel card's channel when the child is
// missing or its text is not a whole number.
int32_t ChannelAt(pugi::xml_node root, int position) {
    const pugi::xml_node child = ChildAt(root, position);
    if (!child) return kHotelMemberChannel;
    return platform::StrToIntDef(ElementText(child), kHotelMemberChannel);
}

}  // namespace

TMemberMessageHandler::TMemberMessageHandler(IInfoMemo* memo, TBaseMember* provider, platform::FifoLock& lock)
    : MessageHandler(memo), provider_(provider), lock_(lock) {}

HandlerReply TMemberMessageHandler::Serve(const HandlerRequest& request) {
    // Held until the reply is built, so requests sharing this lock, and the test dialog when given
    // the same one, take turns at the provider.
    std::lock_guard hold(lock_);
    const std::string& text = request.text;
    WriteLog("收到消息: \r\n" + text);

    // Owns the nodes used below, so it must live as long as root and the children taken from it.
    pugi::xml_document document;
    if (!ParseRequest(text, document)) return {};
    const pugi::xml_node root = RequestRoot(document);
    const std::string type = RequestType(root);
    member::TResponse response;

    if (type == "WriteMemberCard") {
        // Checking the last required child is enough to refuse a short request before the card is
        // written.
        const pugi::xml_node last = ChildAt(root, 4);
        if (!last) return {};
        const std::string cardNo = ElementText(ChildAt(root, kCardNoPosition));
        const std::string text2 = ElementText(ChildAt(root, 2));
        const std::string text3 = ElementText(ChildAt(root, 3));
        const std::string text4 = ElementText(ChildAt(root, 4));
        // A write names its channel in the optional child at position 5; position 2 stays
        // a plain text for the provider.
        const int32_t channel = ChannelAt(root, kWriteChannelPosition);

        TBaseMember* provider = provider_;
        // Without a provider the && skips the call, and the request is answered with 500 rather
        // than dropped.
        const bool written = provider != nullptr && provider->WriteCard(cardNo, text2, text3, text4, channel);
        // A write echoes the number exactly as requested, on failure too; only a read cleans it.
        response.CardNo = cardNo;
        if (written) {
            response.ResultCode = "200";
            response.ResultMessage = "写卡成功";
            WriteLog("写卡成功,卡号为:" + cardNo);
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "写卡失败";
            WriteLog("写卡失败,卡号为:" + cardNo);
        }
        return ResponseFor(type, response);
    } else if (type == "ReadMemberCard") {
        const pugi::xml_node flagChild = ChildAt(root, kReadFlagPosition);
        if (!flagChild) return {};
        bool readFlag = false;
        try {
            // Only the value 1 sets the flag: "0" and "2" both give false, while "x" raises
            // ConvertError and ends the request.
            readFlag = platform::StrToInt(ElementText(flagChild)) == 1;
        } catch (const platform::ConvertError&) {
            return {};  // not a whole number: the request ends without a reply
        }
        const int32_t channel = ChannelAt(root, kReadChannelPosition);

        std::string cardNo, password, expireDate, guestName, score;
        TBaseMember* provider = provider_;
        const bool read = provider != nullptr && provider->ReadCard(readFlag, cardNo, password, expireDate,
                                                                    guestName, score, channel);
        // Outputs are copied only on success, so whatever a failed read left in them stays out of
        // the reply.
        if (read) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            // The cleaned number goes into both the reply and the log line; the other texts are
            // passed on unchanged and escaped later by ResponseToXml.
            response.CardNo = member::CleanCardNo(cardNo);
            response.ExpireDate = expireDate;
            response.GuestName = guestName;
            response.Score = score;
            response.Password = password;
            WriteLog("读卡成功，卡号为：" + response.CardNo);
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败";
            WriteLog("读卡失败");
        }
        return ResponseFor(type, response);
    }
    // Any other type, including an empty one, ends here without a reply.
    return {};
}

HandlerReply TMemberMessageHandler::ResponseFor(const std::string& type, const member::TResponse& response) {
    HandlerReply reply;
    reply.bytes = member::ResponseToXml(response);
    // The assignment above gives bytes a value, which this access through -> needs. The NUL marks
    // the end of the message.
    reply.bytes->push_back('\0');
    reply.type = type;
    reply.resultCode = response.ResultCode;
    return reply;
}
