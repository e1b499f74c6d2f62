// vorpade-admin: the command-line tool of the person who looks after the system.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "admintool/AdminTool.h"

int main(int argc, char** argv) {
    try {
        return RunAdminTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "vorpade-admin: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "vorpade-admin: 未知错误\n";
    }
    return 1;
}
