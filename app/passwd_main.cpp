// vorpade-passwd [--data DIR]
//   Sets the administrator password in the data directory's Option.ini ([SysOption] Password,
//   stored hashed), asked twice without echo. Until it is set, the installation's initial
//   password applies, which the web console does not accept.
// vorpade-passwd --write-install FILE PASSWORD
//   Writes the installation's setting file with the initial administrator password in its
//   hashed form (the build does this), so the password itself is stored nowhere beside the program.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "platform/CommandLine.h"
#include "platform/IniFile.h"
#include "shell/DataDirectory.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"

namespace {

// A password is at least this long.
constexpr std::size_t kShortestPassword = 8;

int Usage(const char* program, FILE* to, int status) {
    std::fprintf(
        to,
        "用法: %s [--data 目录]\n"
        "      %s --write-install 文件 密码\n"
        "设置管理员密码（询问两次，写入数据目录中 Option.ini 的 [SysOption] Password，只存散列）。\n",
        program, program);
    return status;
}

// Reads one line from standard input; without echo when it is a terminal. False at its end.
bool ReadSecret(const char* prompt, std::string& line) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return read;
}

// The data directory the servers use: --data, $VORPADE_HOME, $STATE_DIRECTORY, else the packaged
// service's (an administrator's shell has no $STATE_DIRECTORY), else beside the program.
std::string DataDirectoryOf(const std::string& option) {
    if (!option.empty()) SetDataDirectoryOption(option);
    const char* home = std::getenv("VORPADE_HOME");
    const char* state = std::getenv("STATE_DIRECTORY");
    if (option.empty() && (home == nullptr || *home == '\0') && (state == nullptr || *state == '\0') &&
        ExecutableDirectory() == "/usr/bin/")
        return "/var/lib/vorpade/";
    return DataDirectory();
}

int SetAdministratorPassword(const std::string& dataOption) {
    const std::string file = DataDirectoryOf(dataOption) + "Option.ini";
    std::string first, second;
    if (!ReadSecret("新的管理员密码: ", first) || !ReadSecret("再输入一次: ", second)) {
        std::fprintf(stderr, "没有读到密码，未修改\n");
        return 1;
    }
    if (first != second) {
        std::fprintf(stderr, "两次输入的密码不同，未修改\n");
        return 1;
    }
    if (first.size() < kShortestPassword) {
        std::fprintf(stderr, "密码至少需要 %zu 个字符，未修改\n", kShortestPassword);
        return 1;
    }
    // The published initial password is no new password.
    if (const std::string initial = InitialPasswordSetting();
        !initial.empty() && PasswordMatches(initial, first)) {
        std::fprintf(stderr, "新密码不能是安装时的初始密码，未修改\n");
        return 1;
    }
    platform::IniFile(file).WriteString("SysOption", "Password", HashPassword(first));
    std::printf("已修改 %s 中的管理员密码。正在运行的服务在下次登录网页控制台时即使用新密码。\n",
                file.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "vorpade-passwd";
    try {
        if (argc == 4 && std::string(argv[1]) == "--write-install") {
            platform::IniFile(argv[2]).WriteString("Install", "InitialPassword", HashPassword(argv[3]));
            return 0;
        }
        if (argc == 1) return SetAdministratorPassword("");
        if (argc == 3 && std::string(argv[1]) == "--data") return SetAdministratorPassword(argv[2]);
        if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h"))
            return Usage(program, stdout, 0);
        if (argc == 2 && std::string(argv[1]) == "--version") {
            std::fputs(platform::VersionText("vorpade-passwd").c_str(), stdout);
            return 0;
        }
        return Usage(program, stderr, 2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
