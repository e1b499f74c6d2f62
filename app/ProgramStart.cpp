// The start of both programs of the interface server: one command line and one process set-up.
#include "app/ProgramStart.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/TcpServer.h"
#include "shell/DataDirectory.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"
#include "shell/ShutdownSignals.h"

namespace {

// A file-size limit (ulimit -f) makes a write that passes it fail, and every write here handles
// failure; without this the process would be killed instead.
void KeepRunningAtTheFileSizeLimit() {
    ::signal(SIGXFSZ, SIG_IGN);
}

// A reader that went away (the journal's pipe, a PMS that closed) makes a write fail with EPIPE,
// which every write here handles; the signal would end the process instead.
void KeepRunningWhenAReaderGoes() {
    ::signal(SIGPIPE, SIG_IGN);
}

const std::vector<platform::CommandLineOption> kOptions = {
    {"kind", '\0', "<类型>", "接口类型: doorlock (门锁, 默认)、police (公安)、member (会员卡)"},
    {"service", '\0', "", "作为系统服务运行: 不开窗口, 信息和日志写到标准错误输出"},
    {"data", '\0', "<目录>", "数据目录 (Option.ini、日志、Client.db), 优先于 VORPADE_HOME"},
    {"check-config", '\0', "",
     "检查 Option.ini 和 Install.ini, 每个问题一行; 没有问题时退出状态为 0, 否则为 1"},
};

}  // namespace

std::optional<int> ReadCommandLine(int argc, char** argv, const char* program, RunOptions& run) {
    platform::CommandLine commandLine;
    if (auto status = platform::HandleStandardOptions(
            argc, argv, program, "澄岚Orvix门锁、公安和会员卡接口服务器。", kOptions, commandLine))
        return status;
    if (commandLine.IsSet("kind")) {
        const std::optional<int> kind = KindFromName(commandLine.Value("kind"));
        if (!kind) {
            std::fprintf(stderr, "%s: 未知的接口类型: %s (可选 doorlock、police、member)\n", program,
                         commandLine.Value("kind").c_str());
            return 2;
        }
        run.kind = *kind;
    }
    run.service = commandLine.IsSet("service");
    run.checkConfig = commandLine.IsSet("check-config");
    if (commandLine.IsSet("data")) {
        if (commandLine.Value("data").empty()) {
            std::fprintf(stderr, "%s: 选项 --data 缺少值\n", program);
            return 2;
        }
        SetDataDirectoryOption(commandLine.Value("data"));
        // A check looks at the settings as they are and makes nothing.
        if (run.checkConfig) return std::nullopt;
        std::error_code ec;
        std::filesystem::create_directories(DataDirectory(), ec);
        if (ec) {
            std::fprintf(stderr, "%s: 数据目录无法创建: %s (%s)\n", program, DataDirectory().c_str(),
                         ec.message().c_str());
            return 1;
        }
    }
    return std::nullopt;
}

void PrepareProcess(bool service) {
    EchoLogToStderr(service);
    InstallShutdownSignals();
    // Every connection holds a socket while it waits for its request: take the whole file-handle
    // allowance the system grants, not the default 1024 (the listener says when it is too small).
    platform::RaiseOpenFileLimit();
    KeepRunningAtTheFileSizeLimit();
    KeepRunningWhenAReaderGoes();
}
