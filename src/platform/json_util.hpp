#pragma once
// The program's JSON: writing and reading, shared by every subsystem.
//  - `ordered_json` for records whose keys have a declared order, plain `json`
//    for free maps.
//  - `json_read`, for command arguments read strictly, keeps what the common
//    reader throws away: the order of object members and repeated keys.
//  - 32-bit float fields are written in their shortest round-trip form
//    (0.1f -> 0.1, not 0.10000000149011612).
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::platform {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Shortest decimal text that reads back as exactly `v` when parsed as a float.
// NaN and infinities have no JSON form and give "null".
std::string float_text(float v);

// A JSON number holding `v` such that dump() prints float_text(v).
// (The value is the double nearest to the shortest decimal form.)
double float_as_json_number(float v);

// Compact dump used for every record the program writes (no spaces, UTF-8 kept,
// invalid UTF-8 replaced rather than thrown).
std::string dump_compact(const ordered_json& j);
std::string dump_compact(const json& j);

// The reader's description of a syntax fault: the text of `e` without its
// exception tag and without the excerpt of the document ("; last read: ..."),
// which could hold a secret.
std::string describe_parse_error(const json::parse_error& e);

// Parses `text` as a JSON object that holds each of `string_keys` as a string
// (other members are ignored), as the service's answers are read. The error text
// names `record` and never quotes the answer's contents.
std::expected<json, std::string> read_object(std::string_view text, const std::string& record,
                                             std::initializer_list<const char*> string_keys);

// A small reader for command arguments that keeps the order of object members and
// repeated keys, so that the argument readers of the system-audio commands can
// answer the exact errors of a strict, field-by-field reader (duplicate fields,
// wrong kinds, wrong lengths).
namespace json_read {

struct Value;
using Member = std::pair<std::string, Value>;

struct Value {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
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

}  // namespace json_read

}  // namespace tv::platform
