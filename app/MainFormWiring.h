#pragma once

#include "encoder/DoorlockTestActions.h"
#include "shell/MainFormUnit.h"

class Services;

// The main window's commands and request handlers for every interface kind of this program, on
// the program's services (which outlive the window).
MainFormWiring WireMainForm(Services& services);

// The door-lock test dialog's card writer: the program's system options and record store.
TestCardWriter TestCardWriterOf(Services& services);
