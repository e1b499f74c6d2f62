#pragma once

#include <string>

#include "shell/MessageHandler.h"

namespace member {

// The member-card response: the door-lock response's fields plus four from a card read.
// All texts; a new one starts with every text empty.
class TResponse {
public:
    std::string RequestID;  // never set
    std::string ResultCode;
    std::string ResultMessage;
    std::string CardNo;
    std::string Password;
    std::string ExpireDate;
    std::string GuestName;
    std::string Score;
};

// The reply text. Every element is always present; each value is escaped for element
// content (&, <, >), since read results come from a card and may hold any character.
std::string ResponseToXml(const TResponse& response);

// Keeps only the ASCII digits and letters of a card number, in their order.
std::string CleanCardNo(const std::string& cardNo);

}  // namespace member

class TBaseMember;
namespace platform {
class FifoLock;
}

// Serves "WriteMemberCard" and "ReadMemberCard" through the member-card provider (none: every
// operation fails), one request at a time under `lock`; both outlive the handler.
// A request that does not parse or lacks its data gets no reply; any other type neither.
class TMemberMessageHandler : public MessageHandler {
public:
    TMemberMessageHandler(IInfoMemo* memo, TBaseMember* provider, platform::FifoLock& lock);

    HandlerReply Serve(const HandlerRequest& request) override;
    // The reply bytes: UTF-8 text + NUL.
    static HandlerReply ResponseFor(const std::string& type, const member::TResponse& response);

private:
    TBaseMember* provider_;
    platform::FifoLock& lock_;
};
