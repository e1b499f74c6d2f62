/*
 * Answers the shell's questions about an interface kind: title, start line, port and short name.
 * The port is read from the options at the time of the call; the other answers are constants. The
 * lookup by name goes through the name function, so the two directions cannot disagree.
 */
#include "shell/InterfaceKindUnit.h"

#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"

std::string KindTitle(int kind) {
    switch (kind) {
        case kDoorlockKind:
            return "澄岚Orvix门锁接口";
        case kPoliceKind:
            return "澄岚Orvix公安接口";
        case kMemberKind:
            return "澄岚Orvix会员卡接口";
        default:
            return {};
    }
}

std::string KindStartLine(int kind) {
    switch (kind) {
        case kDoorlockKind:
            return "门锁接口监听服务器已经启动...";
        case kPoliceKind:
            return "公安接口监听服务器已经启动...";
        case kMemberKind:
            return "会员卡接口监听服务器已经启动...";
        default:
            return {};
    }
}

int32_t KindPort(const TSysOption& options, int kind) {
    switch (kind) {
        case kDoorlockKind:
            return options.DoorlockPortNo;
        case kPoliceKind:
            return options.PolicePortNo;
        case kMemberKind:
            return options.MemberPortNo;
        default:
            return 0;
    }
}

std::string KindName(int kind) {
    switch (kind) {
        case kDoorlockKind:
            return "doorlock";
        case kPoliceKind:
            return "police";
        case kMemberKind:
            return "member";
        default:
            return {};
    }
}

std::optional<int> KindFromName(const std::string& name) {
    // A new kind must be added to this list as well as to the switches, or its name is not
    // recognised. An empty name matches nothing, as the three kinds listed have names.
    for (int kind : {kDoorlockKind, kPoliceKind, kMemberKind}) {
        if (KindName(kind) == name) return kind;
    }
    return std::nullopt;
}
