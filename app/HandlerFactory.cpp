/*
 * Picks the handler class for an interface kind and gives the caller sole ownership of a new one,
 * built with the memo and its kind's services.
 */
#include "app/HandlerFactory.h"

#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "member/MemberMessageHandlerUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "shell/SharedObjects.h"

std::unique_ptr<MessageHandler> CreateMessageHandler(const HandlerServices& services, int kind,
                                                     IInfoMemo* memo) {
    switch (kind) {
        case kDoorlockKind:
            return std::make_unique<TDoorlockMessageHandler>(memo, services.doorlocks);
        case kPoliceKind:
            // The provider pointer goes in unchecked, so it is null when none is configured.
            return std::make_unique<TPoliceMessageHandler>(memo, services.police, services.operationLock);
        case kMemberKind:
            return std::make_unique<TMemberMessageHandler>(memo, services.member, services.operationLock);
        default:
            return nullptr;
    }
}
