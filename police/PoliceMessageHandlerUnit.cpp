/*
 * Turns the provider's current guest record into an XML reply ending in a NUL byte. Serve takes
 * the lock, logs the request, asks the provider for the record and passes it to ResponseFor, which
 * renders, logs and packs the answer. A null provider and a null record both lead to the empty
 * response.
 */
#include "police/PoliceMessageHandlerUnit.h"

#include <cstdint>
#include <mutex>

#include "platform/Errors.h"
#include "platform/FifoLock.h"
#include "platform/TcpServer.h"
#include "police/BasePoliceUnit.h"
#include "shell/LogFileUnit.h"

namespace {

void AppendElement(std::string& out, const char* name, const std::string& value) {
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += '>';
}

}  // namespace

std::string RenderGuest(const TPoliceGuest& guest) {
    // Widened so that the largest GenderID does not overflow when one is added.
    const int64_t salutation = static_cast<int64_t>(platform::StrToInt(guest.GenderID)) + 1;
    std::string out = "<Guest>";
    AppendElement(out, "RoomNo", guest.RoomNo);
    AppendElement(out, "EnterTime", guest.EnterTime);
    out += "<IdCardTypeID>11</IdCardTypeID>";
    AppendElement(out, "IdCardNo", guest.IdCardNo);
    AppendElement(out, "Name", guest.Name);
    AppendElement(out, "Nationality", guest.Nationality);
    AppendElement(out, "GenderID", guest.GenderID);
    // One more than GenderID: "1" gives 2. GenderID itself goes out as the provider's own text,
    // not the parsed number.
    AppendElement(out, "SalutationID", std::to_string(salutation));
    AppendElement(out, "CountryCode", guest.CountryCode);
    AppendElement(out, "ProvinceCode", guest.ProvinceCode);
    AppendElement(out, "Address", guest.Address);
    AppendElement(out, "Birthday", guest.Birthday);
    out += "</Guest>";
    return out;
}

std::string PoliceResponseText(const TPoliceGuest* guest) {
    if (guest == nullptr) return "<PoliceResponse></PoliceResponse>";
    return "<PoliceResponse>" + RenderGuest(*guest) + "</PoliceResponse>";
}

TPoliceMessageHandler::TPoliceMessageHandler(IInfoMemo* memo, TBasePolice* provider, platform::FifoLock& lock)
    : MessageHandler(memo), provider_(provider), lock_(lock) {}

HandlerReply TPoliceMessageHandler::Serve(const HandlerRequest& request) {
    // Held until the reply is built, so the record is fetched and rendered, and both log entries
    // written, before the next request under this lock starts.
    std::lock_guard hold(lock_);
    WriteLog("收到消息: \r\n" + request.text);
    // The request's content is not interpreted: every request gets the current record.
    const TPoliceGuest* guest = provider_ != nullptr ? provider_->GetGuest() : nullptr;
    return ResponseFor(guest);
}

HandlerReply TPoliceMessageHandler::ResponseFor(const TPoliceGuest* guest) {
    const std::string response = PoliceResponseText(guest);
    WriteLog("返回结果: \r\n" + response);
    HandlerReply reply;
    reply.bytes = response;
    // Added after logging, so the logged text lacks the terminator; the empty response gets one
    // too.
    reply.bytes->push_back('\0');
    return reply;
}
