#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/Services.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

// The program's services context, built as start-up builds it, on a temporary home (set as
// VORPADE_HOME while the object lives) whose Option.ini holds `optionIni`. Encoders are added
// (their ports still closed) for the door-lock kind when `withEncoders` is set.
class TestServices {
public:
    explicit TestServices(const std::string& optionIni, int kind = 1, bool withEncoders = false);
    ~TestServices();
    TestServices(const TestServices&) = delete;
    TestServices& operator=(const TestServices&) = delete;

    Services& operator*() { return *services_; }
    Services* operator->() { return services_.get(); }
    const TempDir& home() const { return home_; }

private:
    TempDir home_;
    std::optional<std::string> previousHome_;
    std::unique_ptr<Services> services_;
};

}  // namespace testsupport
