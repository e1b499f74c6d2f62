/*
 * Points VORPADE_HOME at a temporary directory, builds the services on it and undoes both in
 * reverse order.
 */
#include "tests/support/TestServices.h"

#include <cstdlib>

namespace testsupport {

TestServices::TestServices(const std::string& optionIni, int kind, bool withEncoders) {
    // The value is copied because the setenv below may invalidate the pointer from getenv.
    if (const char* previous = std::getenv("VORPADE_HOME")) previousHome_ = previous;
    setenv("VORPADE_HOME", home_.path().c_str(), 1);
    WriteFile(home_.file("Option.ini"), optionIni);
    services_ = std::make_unique<Services>(kind);
    if (withEncoders) services_->AddEncoders();
}

TestServices::~TestServices() {
    // The services end while their directory and VORPADE_HOME are still in place.
    services_.reset();
    if (previousHome_) {
        setenv("VORPADE_HOME", previousHome_->c_str(), 1);
    } else {
        unsetenv("VORPADE_HOME");
    }
}

}  // namespace testsupport
