#pragma once

#include <cstdint>
#include <vector>

#include "store/StoreRows.h"

// The card counter, for a store that keeps it (a shared store): the card counter of the services
// context and the administration tool's check. Every call throws StoreError on failure.
class CardNumbers {
public:
    virtual ~CardNumbers() = default;

    // True when the card counter lives in this store rather than in Option.ini.
    virtual bool KeepsCardCounter() const = 0;
    // Takes the next card serial of a hotel flag in one transaction and gives it; a flag used
    // for the first time starts from `seed` (the serial last given). Throws StoreError.
    virtual int64_t TakeCardNo(int32_t hotelFlag, int64_t seed) = 0;
    // Every hotel flag's counter, by flag.
    virtual std::vector<CounterRow> Counters() = 0;
    // Asks a store on a server one short question, so its state is known without traffic; a
    // store in a file has nothing to ask. Throws StoreError when it does not answer.
    virtual void CheckReachable() {}
};
