#include "app/HandlerFactory.h"

#include "shell/SharedObjects.h"

#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "member/MemberMessageHandlerUnit.h"
#include "police/PoliceMessageHandlerUnit.h"

std::unique_ptr<TMessageHandler> CreateMessageHandler(int kind, IInfoMemo* memo) {
    switch (kind) {
        case kDoorlockKind:
            return std::make_unique<TDoorlockMessageHandler>(memo);
        case kPoliceKind:
            return std::make_unique<TPoliceMessageHandler>(memo);
        case kMemberKind:
            return std::make_unique<TMemberMessageHandler>(memo);
        default:
            (void)memo;
            return nullptr;
    }
}
