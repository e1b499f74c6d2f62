#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/IniFile.h"

namespace platform {

// What a settings table says of one setting, for the settings reference and the configuration
// check: where it stands, what kind of value it takes and its defaults as text.
struct SettingInfo {
    enum class Type { Integer, Boolean, Text };
    std::string section;
    std::string key;
    Type type = Type::Text;
    std::string deskDefault;
    std::string serverDefault;  // the windowless server's, where it has one of its own; else empty
    bool saved = true;          // false: read, never written back
    // The values that make sense for a number (a switch: 0 and 1); `ranged` false: any.
    bool ranged = false;
    int64_t minimum = 0;
    int64_t maximum = 0;
};

// One setting of an options object: its section and key in the INI file, its default and the
// member that holds it. A table of these is the one place a setting is declared; the object's
// constructor, Load and Save all go through it.
// Integers are 32-bit in the file: a 64-bit member is read widened with its sign and written as
// its low 32 bits. Booleans are written as "1" and "0"; texts as they are.
template <class Owner>
class IniSetting {
public:
    constexpr IniSetting(const char* section, const char* key, int32_t Owner::*member, int32_t fallback)
        : section_(section), key_(key), member_(member), number_(fallback) {}
    constexpr IniSetting(const char* section, const char* key, int64_t Owner::*member, int32_t fallback)
        : section_(section), key_(key), member_(member), number_(fallback) {}
    constexpr IniSetting(const char* section, const char* key, bool Owner::*member, bool fallback)
        : section_(section), key_(key), member_(member), number_(fallback ? 1 : 0) {}
    constexpr IniSetting(const char* section, const char* key, std::string Owner::*member,
                         const char* fallback)
        : section_(section), key_(key), member_(member), text_(fallback) {}

    // The same setting, read by Load but never written by Save: the file keeps what its owner put
    // there.
    constexpr IniSetting ReadOnly() const {
        IniSetting copy = *this;
        copy.saved_ = false;
        return copy;
    }

    // The same number setting with another default for a windowless server, which must hold
    // bounds a desk program has no need of.
    constexpr IniSetting WithServerDefault(int32_t fallback) const {
        IniSetting copy = *this;
        copy.serverNumber_ = fallback;
        copy.hasServerDefault_ = true;
        return copy;
    }

    // The same number setting with the values that make sense for it, which the configuration
    // check holds the file's value to; the program itself reads any number as it always has.
    constexpr IniSetting Within(int32_t minimum, int32_t maximum) const {
        IniSetting copy = *this;
        copy.minimum_ = minimum;
        copy.maximum_ = maximum;
        copy.ranged_ = true;
        return copy;
    }

    SettingInfo Describe() const {
        SettingInfo info{section_, key_, SettingInfo::Type::Text, text_, "", saved_};
        info.ranged = ranged_;
        info.minimum = minimum_;
        info.maximum = maximum_;
        std::visit(
            [&](auto member) {
                using Field = std::decay_t<decltype(std::declval<Owner&>().*member)>;
                if constexpr (std::is_same_v<Field, bool>) {
                    info.type = SettingInfo::Type::Boolean;
                    info.deskDefault = number_ != 0 ? "1" : "0";
                    info.ranged = true;
                    info.minimum = 0;
                    info.maximum = 1;
                } else if constexpr (!std::is_same_v<Field, std::string>) {
                    info.type = SettingInfo::Type::Integer;
                    info.deskDefault = std::to_string(number_);
                }
            },
            member_);
        if (hasServerDefault_) info.serverDefault = std::to_string(serverNumber_);
        return info;
    }

    const char* Section() const { return section_; }
    const char* Key() const { return key_; }
    bool Saved() const { return saved_; }

    // `server`: the default of a windowless server applies, where the setting has one of its own.
    void ApplyDefault(Owner& owner, bool server = false) const {
        const int64_t number = Number(server);
        std::visit([&](auto member) { Assign(owner.*member, number, text_); }, member_);
    }

    void Read(const IniFile& ini, Owner& owner, bool server = false) const {
        const int64_t number = Number(server);
        std::visit(
            [&](auto member) {
                auto& field = owner.*member;
                using Field = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<Field, std::string>) {
                    field = ini.ReadString(section_, key_, text_);
                } else if constexpr (std::is_same_v<Field, bool>) {
                    field = ini.ReadBool(section_, key_, number != 0);
                } else {
                    field = ini.ReadInteger(section_, key_, static_cast<int32_t>(number));
                }
            },
            member_);
    }

    IniFile::Entry Entry(const Owner& owner) const {
        return std::visit(
            [&](auto member) {
                const auto& field = owner.*member;
                using Field = std::decay_t<decltype(field)>;
                std::string value;
                if constexpr (std::is_same_v<Field, std::string>) {
                    value = field;
                } else if constexpr (std::is_same_v<Field, bool>) {
                    value = field ? "1" : "0";
                } else {
                    value = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(field)));
                }
                return IniFile::Entry{section_, key_, value};
            },
            member_);
    }

private:
    int64_t Number(bool server) const { return server && hasServerDefault_ ? serverNumber_ : number_; }
    static void Assign(std::string& field, int64_t, const char* text) { field = text; }
    static void Assign(bool& field, int64_t number, const char*) { field = number != 0; }
    static void Assign(int32_t& field, int64_t number, const char*) { field = static_cast<int32_t>(number); }
    static void Assign(int64_t& field, int64_t number, const char*) { field = number; }

    const char* section_;
    const char* key_;
    std::variant<int32_t Owner::*, int64_t Owner::*, bool Owner::*, std::string Owner::*> member_;
    int64_t number_ = 0;
    const char* text_ = "";
    bool saved_ = true;
    int64_t serverNumber_ = 0;
    bool hasServerDefault_ = false;
    bool ranged_ = false;
    int32_t minimum_ = 0;
    int32_t maximum_ = 0;
};

// Every setting of a table, in its order.
template <class Owner, std::size_t N>
std::vector<SettingInfo> Describe(const IniSetting<Owner> (&table)[N]) {
    std::vector<SettingInfo> settings;
    for (const auto& setting : table) settings.push_back(setting.Describe());
    return settings;
}

}  // namespace platform
