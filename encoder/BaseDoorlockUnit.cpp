/*
 * Fallbacks for drivers that do not override these calls: both report failure and leave cardNo
 * untouched, so callers keep their initial value.
 */
#include "encoder/BaseDoorlockUnit.h"

bool TBaseDoorlock::WriteGuestCard(const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, platform::DateTime,
                                   platform::DateTime, platform::DateTime, platform::DateTime, bool,
                                   int64_t&) {
    return false;
}

bool TBaseDoorlock::ReadCardNo(int64_t&) {
    return false;
}
