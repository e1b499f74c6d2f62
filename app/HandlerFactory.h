#pragma once

#include <memory>

#include "shell/MessageHandler.h"

// The request handler of an interface kind (1 door lock, 2 police, 3 member card), built with
// the main window's memo; empty for any other kind or a kind this build has no handler for.
std::unique_ptr<TMessageHandler> CreateMessageHandler(int kind, IInfoMemo* memo);
