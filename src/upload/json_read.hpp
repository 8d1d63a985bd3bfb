#pragma once
// Reading the service's JSON answers.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/json_util.hpp"

namespace tv::upload {

// Parses `text` as a JSON object that holds each of `string_keys` as a string
// (other members are ignored). The error text names `record` and never quotes
// the answer's contents.
std::expected<platform::json, std::string> read_object(std::string_view text, const std::string& record,
                                                       std::initializer_list<const char*> string_keys);

}  // namespace tv::upload
