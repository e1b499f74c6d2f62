#pragma once

#include "encoder/DoorlockTestActions.h"
#include "shell/MainFormUnit.h"

// The main window's commands and request handlers for every interface kind of this program.
TMainFormWiring MainFormWiring();

// The door-lock test dialog's card writer: the shared driver, system options and record store.
TestCardWriter SharedTestCardWriter();
