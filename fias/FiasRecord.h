#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The key-card link's records: framing on the byte stream and the record text inside a frame.
// No socket here, so both are tested on their own.
namespace fias {

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';

// Cuts a byte stream into the texts between STX and ETX. Bytes outside a frame are dropped; an
// STX inside a frame starts the frame again (the partial one is dropped); a frame growing past
// `maxFrame` bytes is dropped whole up to its ETX. What is left of a frame waits for the next Feed.
class Framer {
public:
    explicit Framer(std::size_t maxFrame = 65536) : maxFrame_(maxFrame) {}

    // The frames that `bytes` completes, in stream order (without STX and ETX).
    std::vector<std::string> Feed(std::string_view bytes);
    // How many frames were dropped for their length since the start.
    std::size_t Dropped() const { return dropped_; }

private:
    std::size_t maxFrame_;
    std::string current_;
    bool inFrame_ = false;
    bool overflow_ = false;
    std::size_t dropped_ = 0;
};

// One record: its two-letter id and its fields in the order they came (or are to be sent).
class Record {
public:
    Record() = default;
    explicit Record(std::string id) : id_(std::move(id)) {}

    const std::string& Id() const { return id_; }
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
    // The first field with this id, or nullopt.
    std::optional<std::string> Get(std::string_view field) const;
    // The first field's value, or the empty text.
    std::string Value(std::string_view field) const;
    // Appends a field. The value loses '|' and control bytes, which would end or break the record.
    Record& Add(std::string field, std::string_view value);
    // Appends the field only when `value` holds one.
    Record& AddIf(std::string field, const std::optional<std::string>& value);

    // "ID|F1value|F2value|"
    std::string Text() const;

private:
    std::string id_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads a record text ("ID|F1value|F2value|"). Gives nullopt, with `error` set, when the text is
// not a record: an id that is not two capitals, no '|' after it, a control byte, a field shorter
// than its two-character id. A last field without its closing '|' is taken as it is.
std::optional<Record> ParseRecord(std::string_view text, std::string& error);

// STX + text + ETX.
std::string Frame(std::string_view text);

}  // namespace fias
