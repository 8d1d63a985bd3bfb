#pragma once
// The service's API base and the stored credentials (device token and user).
// Nothing is cached: every call resolves the base and reads or writes the file anew.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_util.hpp"

namespace tv::auth {

struct AuthUser {
    std::string id;
    std::optional<std::string> name;
    std::string email;
    std::optional<std::string> image;
};

struct StoredCredentials {
    std::string token;
    AuthUser user;
};

// {"id","name","email","image"} in this order, absent ones as null.
platform::ordered_json user_json(const AuthUser& u);

// Strict readers of the JSON records: unknown keys are ignored; a missing
// required key, a duplicate key, a value of the wrong type, or text after the
// object is refused. The error text never quotes the document's contents.
std::expected<StoredCredentials, std::string> parse_stored_credentials(std::string_view text);
// The code exchange's answer {"token", "user"} (named "struct ExchangeResponse").
std::expected<StoredCredentials, std::string> parse_exchange_response(std::string_view text);

// The pretty file form of the credentials (no trailing line break). Throws
// nlohmann's type_error for text that is not valid UTF-8.
std::string credentials_file_text(const StoredCredentials& c);

// TOLLIVANCE_API_URL as the environment holds it, else the built-in base.
std::string api_base();

// {config}/com.tollivance.recorder/credentials.json; the folder is created
// (owner-only) when missing. Without a determinable configuration folder the
// current working folder takes its place. A folder that exists but is not a
// private folder of ours (another user's, a link) is an error naming it.
std::expected<std::filesystem::path, std::string> credentials_path();

// A file exists and reads: credentials; no file: nullopt; otherwise the error text.
std::expected<std::optional<StoredCredentials>, std::string> read_credentials();
std::expected<void, std::string> store_credentials(const StoredCredentials& c);
std::expected<void, std::string> delete_credentials();

// "[auth][pid=N] " — the prefix of this module's diagnostic lines.
std::string auth_line_prefix();

}  // namespace tv::auth
