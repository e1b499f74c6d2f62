// The windowless door-lock interface server: the services in their start-up order, the listener
// until SIGTERM, SIGINT or SIGHUP, and the shutdown in the reverse order. Links no window library.
#include "app/ConfigCheck.h"
#include "app/ProgramStart.h"
#include "app/ServiceMode.h"
#include "app/Services.h"

int main(int argc, char** argv) {
    RunOptions run;
    if (auto status = ReadCommandLine(argc, argv, "vorpaded", run)) return *status;
    if (run.checkConfig) return RunConfigCheck("vorpaded");
    PrepareProcess(true);
    Services services(run.kind, TSysOption::Program::Server);
    services.OpenEncoders();
    return RunService(services);
}
