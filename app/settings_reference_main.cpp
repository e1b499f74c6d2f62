// vorpade-settings-reference [--check FILE]
// Writes the settings reference (Markdown) made from the settings tables to stdout, or, with
// --check, compares FILE with it: the build's test that the committed reference is current.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/SettingsCatalog.h"

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 1 && !check) {
        std::fprintf(stderr, "用法: %s [--check 文件]\n", argv[0]);
        return 2;
    }
    const SettingsCatalog catalog = BuildSettingsCatalog();
    bool complete = true;
    for (const std::string& key : catalog.withoutMeaning) {
        std::fprintf(stderr, "设置 %s 没有说明: 在 app/SettingsCatalog.cpp 的说明表中加一行\n", key.c_str());
        complete = false;
    }
    for (const std::string& key : catalog.meaningWithoutSetting) {
        std::fprintf(stderr, "说明表中的 %s 不在任何设置表中\n", key.c_str());
        complete = false;
    }
    if (!complete) return 1;
    const std::string reference = SettingsReference(catalog);
    if (!check) {
        std::cout << reference;
        return std::cout.flush() ? 0 : 1;
    }
    std::ifstream file(argv[2], std::ios::binary);
    std::ostringstream committed;
    committed << file.rdbuf();
    if (!file || committed.str() != reference) {
        std::fprintf(stderr, "%s 与设置表不符: 运行 bash scripts/settings-reference.sh 重新生成\n", argv[2]);
        return 1;
    }
    return 0;
}
