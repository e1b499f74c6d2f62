#pragma once

#include <memory>

#include "doorlock/CardPipeline.h"
#include "shell/MessageHandler.h"

namespace platform {
class FifoLock;
}
class TBasePolice;
class TBaseMember;

// What the request handlers of every kind are built with; all of it outlives the handlers.
struct HandlerServices {
    DoorlockServices doorlocks;
    // The providers of the police and member-card kinds (none: empty).
    TBasePolice* police = nullptr;
    TBaseMember* member = nullptr;
    // The first encoder's lock, under which the kinds without encoders run one request at a time.
    platform::FifoLock& operationLock;
};

// The request handler of an interface kind (1 door lock, 2 police, 3 member card), built with
// the main window's memo; empty for any other kind.
std::unique_ptr<MessageHandler> CreateMessageHandler(const HandlerServices& services, int kind,
                                                     IInfoMemo* memo);
