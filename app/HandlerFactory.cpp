#include "app/HandlerFactory.h"

#include "app/Services.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "fias/FiasLink.h"
#include "fias/FiasOptions.h"
#include "member/MemberMessageHandlerUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "shell/SharedObjects.h"

std::unique_ptr<MessageHandler> CreateMessageHandler(Services& services, int kind, IInfoMemo* memo) {
    switch (kind) {
        case kDoorlockKind:
            return std::make_unique<TDoorlockMessageHandler>(memo, services.Doorlocks());
        case kPoliceKind:
            return std::make_unique<TPoliceMessageHandler>(memo, services.Police(),
                                                           services.Encoders().OperationLock());
        case kMemberKind:
            return std::make_unique<TMemberMessageHandler>(memo, services.Member(),
                                                           services.Encoders().OperationLock());
        default:
            return nullptr;
    }
}

std::unique_ptr<SideService> StartSideService(Services& services, int kind, IInfoMemo* memo) {
    if (kind != kDoorlockKind) return nullptr;
    FiasOptions options(DataDirectory() + "Option.ini");
    options.Load();
    return fias::StartFiasLink(options, services.Doorlocks(), memo, services.Metrics(),
                               &services.StoreInUse());
}
