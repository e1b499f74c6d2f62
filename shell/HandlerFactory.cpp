/*
 * Creates the message handler for an interface kind. Which kinds are built in is settled at
 * compile time: a header that is found defines its macro, and the macro adds its case.
 */
#include "shell/HandlerFactory.h"

#include "shell/SharedObjects.h"

#if __has_include("doorlock/DoorlockMessageHandlerUnit.h")
#include "doorlock/DoorlockMessageHandlerUnit.h"
#define VORPADE_HAS_DOORLOCK_HANDLER 1
#endif
#if __has_include("police/PoliceMessageHandlerUnit.h")
#include "police/PoliceMessageHandlerUnit.h"
#define VORPADE_HAS_POLICE_HANDLER 1
#endif
#if __has_include("member/MemberMessageHandlerUnit.h")
#include "member/MemberMessageHandlerUnit.h"
#define VORPADE_HAS_MEMBER_HANDLER 1
#endif

std::unique_ptr<TMessageHandler> CreateMessageHandler(int kind, IInfoMemo* memo) {
    switch (kind) {
#ifdef VORPADE_HAS_DOORLOCK_HANDLER
        case kDoorlockKind: return std::make_unique<TDoorlockMessageHandler>(memo);
#endif
#ifdef VORPADE_HAS_POLICE_HANDLER
        case kPoliceKind: return std::make_unique<TPoliceMessageHandler>(memo);
#endif
#ifdef VORPADE_HAS_MEMBER_HANDLER
        case kMemberKind: return std::make_unique<TMemberMessageHandler>(memo);
#endif
        // A kind that is unknown or not built in gives null, which the caller must test for. The
        // cast keeps memo used when no case is compiled in.
        default: (void)memo; return nullptr;
    }
}
