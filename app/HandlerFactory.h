#pragma once

#include <memory>

#include "shell/MessageHandler.h"

class Services;

// The request handler of an interface kind (1 door lock, 2 police, 3 member card), built with
// the main window's memo on the program's services; empty for any other kind.
std::unique_ptr<MessageHandler> CreateMessageHandler(Services& services, int kind, IInfoMemo* memo);

// What runs beside the listener of an interface kind: the key-card link of the door-lock kind when
// Option.ini enables it; nothing otherwise. Throws when the link's settings cannot work.
std::unique_ptr<SideService> StartSideService(Services& services, int kind, IInfoMemo* memo);
