#include "police/PoliceMessageHandlerUnit.h"

#include <cstdint>

#include "platform/Errors.h"
#include "platform/TcpServer.h"
#include "police/BasePoliceUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"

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

TPoliceMessageHandler::TPoliceMessageHandler(IInfoMemo* memo) : TMessageHandler(memo) {}

void TPoliceMessageHandler::HandleMessage(platform::Connection& connection, const std::string& text) {
    WriteLog("收到消息: \r\n" + text);
    // The request's content is not interpreted: every request gets the current record.
    TBasePolice* provider = Police.load();
    const TPoliceGuest* guest = provider != nullptr ? provider->GetGuest() : nullptr;
    SendResponse(connection, guest);
}

void TPoliceMessageHandler::SendResponse(platform::Connection& connection, const TPoliceGuest* guest) {
    const std::string response = PoliceResponseText(guest);
    WriteLog("返回结果: \r\n" + response);
    std::string bytes = response;
    bytes += '\0';
    connection.Write(bytes);  // a peer that has gone is not an error of the request
}
