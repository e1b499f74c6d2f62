#pragma once

#include <string>

namespace storetest {

// Writes into `home` a Client.db as an earlier version left it (one room, three issue records,
// two of them equal) and an Option.ini with hotel flag 12 at card number 77.
void WriteOldStore(const std::string& home);

// Runs `sql` (several statements) on the Client.db in `home`.
void ChangeStore(const std::string& home, const std::string& sql);

}  // namespace storetest
