#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// vorpade-admin: lists and checks what the record store holds and copies an embedded store
// into PostgreSQL. `args` are the command-line arguments after the program name. Output goes
// to `out`; every error is one line on `err`. Gives the exit status: 0 done, 1 failed or
// problems found, 2 wrong usage.
int RunAdminTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
