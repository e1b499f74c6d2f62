#pragma once

class RecordStore;

namespace storetest {

// Fills an empty `store` (with a card trail) and checks what the console's searches and its day
// summary find there. Both store kinds must answer alike.
void CheckConsoleSearches(RecordStore& store);

}  // namespace storetest
