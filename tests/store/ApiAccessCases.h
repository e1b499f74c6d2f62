#pragma once

#include <functional>
#include <memory>

class RecordStore;

namespace storetest {

// Checks the HTTP key API's tokens and idempotency keys on an empty store: `open` gives a new
// connection to it each call (two of them race for keys). Both store kinds must answer alike.
void CheckApiAccess(const std::function<std::unique_ptr<RecordStore>()>& open);

}  // namespace storetest
