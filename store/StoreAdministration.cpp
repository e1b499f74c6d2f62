/*
 * A store that does not override SchemaVersion reports version 0.
 */
#include "store/StoreAdministration.h"

int StoreAdministration::SchemaVersion() {
    return 0;
}
