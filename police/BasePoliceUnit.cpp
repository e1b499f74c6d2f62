/*
 * Default provider behaviour: no options dialog and no guest record.
 */
#include "police/BasePoliceUnit.h"

void TBasePolice::ShowSettings() {}

const TPoliceGuest* TBasePolice::GetGuest() {
    return nullptr;
}
