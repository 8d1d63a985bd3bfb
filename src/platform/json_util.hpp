#pragma once
// The program's JSON: writing and reading, shared by every subsystem.
//  - `ordered_json` for records whose keys have a declared order, plain `json`
//    for free maps.
//  - 32-bit float fields are written in their shortest round-trip form
//    (0.1f -> 0.1, not 0.10000000149011612).
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

}  // namespace tv::platform
