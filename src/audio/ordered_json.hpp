#pragma once
// A small JSON reader for command arguments that keeps what common readers throw
// away: the order of object members and repeated keys. The argument readers of the
// system-audio commands use it to answer the exact errors of a strict,
// field-by-field reader (duplicate fields, wrong kinds, wrong lengths).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::audio::json_read {

struct Value;
using Member = std::pair<std::string, Value>;

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // String: the decoded text; Number: the literal as written
    std::vector<Value> items;
    std::vector<Member> members;

    // Numbers: an integer literal (no fraction, no exponent).
    bool is_integer() const;
    bool is_negative() const;
    std::optional<uint64_t> as_u64() const;  // a non-negative integer that fits 64 bits
};

// Parses one JSON document (surrounding whitespace allowed). Error: a short text.
std::expected<Value, std::string> parse(std::string_view text);

// Errors worded like the field-by-field reader's.
std::string describe_unexpected(const Value& v);  // "string \"x\"", "integer `5`", "map", ...
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
std::string invalid_length(size_t len, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);

// Field readers.
std::expected<std::string, std::string> read_string(const Value& v);
std::expected<uint64_t, std::string> read_u64(const Value& v);
std::expected<std::optional<uint64_t>, std::string> read_opt_u64(const Value& v);

// The first top-level member `key` of the object `doc`, or nullptr.
const Value* member(const Value& doc, std::string_view key);

}  // namespace tv::audio::json_read
