/*
 * Turns received bytes into records and records back into bytes to send. Incoming bytes pass
 * through Framer::Feed, which keeps an unfinished frame between calls, and a completed text goes
 * to ParseRecord; outgoing records go through Text and then Frame. The framer works on raw bytes,
 * so the link decodes between Feed and ParseRecord and encodes between Text and Frame.
 */
#include "fias/FiasRecord.h"

namespace fias {

namespace {

// Without the cast, a signed char of 0xC4 would be -60, below 0x20, and non-ASCII text would count
// as control bytes.
bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::vector<std::string> Framer::Feed(std::string_view bytes) {
    std::vector<std::string> frames;
    for (char c : bytes) {
        if (c == kStx) {
            inFrame_ = true;
            overflow_ = false;
            current_.clear();
        } else if (!inFrame_) {
            continue;
        } else if (c == kEtx) {
            if (overflow_) {
                ++dropped_;
            } else {
                frames.push_back(std::move(current_));
            }
            current_.clear();
            inFrame_ = false;
            overflow_ = false;
        } else if (!overflow_) {
            // A frame of exactly maxFrame_ bytes still passes. With a limit of 4, "ABCD" is kept
            // and a fifth byte marks the frame for dropping; its memory is freed at once, but
            // dropped_ rises only at the ETX.
            if (current_.size() >= maxFrame_) {
                overflow_ = true;
                current_.clear();
                current_.shrink_to_fit();
            } else {
                current_.push_back(c);
            }
        }
    }
    return frames;
}

std::optional<std::string> Record::Get(std::string_view field) const {
    for (const auto& [id, value] : fields_) {
        if (id == field) return value;
    }
    return std::nullopt;
}

std::string Record::Value(std::string_view field) const {
    return Get(field).value_or(std::string());
}

Record& Record::Add(std::string field, std::string_view value) {
    std::string clean;
    clean.reserve(value.size());
    for (char c : value) {
        if (c != '|' && !IsControl(c)) clean.push_back(c);
    }
    fields_.emplace_back(std::move(field), std::move(clean));
    return *this;
}

// An empty text still adds the field, as a bare id; nullopt leaves it out.
Record& Record::AddIf(std::string field, const std::optional<std::string>& value) {
    if (value) Add(std::move(field), *value);
    return *this;
}

std::string Record::Text() const {
    std::string text = id_ + "|";
    for (const auto& [id, value] : fields_) {
        text += id;
        text += value;
        text += '|';
    }
    return text;
}

std::optional<Record> ParseRecord(std::string_view text, std::string& error) {
    for (char c : text) {
        if (IsControl(c)) {
            error = "记录中有控制字符";
            return std::nullopt;
        }
    }
    if (text.size() < 2 || text[0] < 'A' || text[0] > 'Z' || text[1] < 'A' || text[1] > 'Z') {
        error = "记录类型无效";
        return std::nullopt;
    }
    Record record{std::string(text.substr(0, 2))};
    if (text.size() == 2) return record;  // a record with no fields and no separator
    if (text[2] != '|') {
        error = "记录类型后缺少分隔符";
        return std::nullopt;
    }
    std::size_t at = 3;
    // "XY|AB12||CD|" gives AB with "12" and CD with an empty value. The empty stretch between two
    // separators is skipped, while a single character there is an error.
    while (at < text.size()) {
        std::size_t end = text.find('|', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view field = text.substr(at, end - at);
        if (!field.empty()) {
            if (field.size() < 2) {
                error = "字段过短: " + std::string(field);
                return std::nullopt;
            }
            record.Add(std::string(field.substr(0, 2)), field.substr(2));
        }
        at = end + 1;
    }
    return record;
}

// Nothing is escaped: an STX or ETX within the text would break the frame, which Record::Add
// prevents for field values.
std::string Frame(std::string_view text) {
    std::string frame;
    frame.reserve(text.size() + 2);
    frame.push_back(kStx);
    frame.append(text);
    frame.push_back(kEtx);
    return frame;
}

}  // namespace fias
