#include "app/scrubbing.hpp"

#include <utility>
#include <vector>

#include "platform/percent.hpp"
#include "platform/text.hpp"

#ifndef TV_DESKTOP_TOKEN_PREFIX
#error "TV_DESKTOP_TOKEN_PREFIX must be set by the build"
#endif

namespace tv::app::reporting {

using platform::ascii_lower;
using platform::json;

namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(unsigned char c) { return is_letter(c) || (c >= '0' && c <= '9'); }
// Bytes of non-ASCII characters count as letters in addresses (international
// domains and local parts).
bool is_non_ascii(unsigned char c) { return c >= 0x80; }
bool is_local_char(unsigned char c) {
    return is_alnum(c) || is_non_ascii(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_label_char(unsigned char c) { return is_alnum(c) || is_non_ascii(c) || c == '-'; }
bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether a quoted local part ends just before `at`: "...", not empty, its
// opening quote at the start or after a character that is neither a local part
// character nor a quote (so that in `"to": "@x.example"` the ": " between two
// strings is no local part).
bool quoted_local_part_before(std::string_view s, size_t at) {
    if (at < 3 || s[at - 1] != '"') return false;
    size_t open = s.rfind('"', at - 2);
    if (open == std::string_view::npos || open + 2 >= at) return false;
    if (open == 0) return true;
    unsigned char before = static_cast<unsigned char>(s[open - 1]);
    return !is_local_char(before) && before != '"';
}

// An e-mail address: a local part character or a quoted local part, "@", one
// or more domain labels each followed by ".", then two ASCII letters or a
// non-ASCII character.
bool holds_email(std::string_view s) {
    for (size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
        if (at == 0) continue;
        if (!is_local_char(static_cast<unsigned char>(s[at - 1])) && !quoted_local_part_before(s, at)) continue;
        size_t label = 0;
        for (size_t i = at + 1; i < s.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (is_label_char(c)) {
                ++label;
                continue;
            }
            if (c != '.' || label == 0) break;
            if (i + 1 < s.size() && is_non_ascii(static_cast<unsigned char>(s[i + 1]))) return true;
            if (i + 2 < s.size() && is_letter(static_cast<unsigned char>(s[i + 1])) &&
                is_letter(static_cast<unsigned char>(s[i + 2]))) {
                return true;
            }
            label = 0;
        }
    }
    return false;
}

// A payment intent's client secret ("pi_..._secret_...", "seti_..._secret_..."):
// letters, "_", letters and digits, "_secret_", a letter or digit; in small letters.
bool holds_client_secret(std::string_view lower) {
    constexpr std::string_view mark = "_secret_";
    for (size_t m = lower.find(mark); m != std::string_view::npos; m = lower.find(mark, m + 1)) {
        size_t after = m + mark.size();
        if (after >= lower.size() || !is_alnum(static_cast<unsigned char>(lower[after]))) continue;
        size_t i = m;
        while (i > 0 && is_alnum(static_cast<unsigned char>(lower[i - 1]))) --i;
        if (i == m || i == 0 || lower[i - 1] != '_') continue;
        size_t id = --i;
        while (i > 0 && is_letter(static_cast<unsigned char>(lower[i - 1]))) --i;
        if (i == id) continue;
        if (i == 0) return true;
        unsigned char before = static_cast<unsigned char>(lower[i - 1]);
        if (!is_alnum(before) && before != '_') return true;
    }
    return false;
}

// A character that may start a pair's value.
bool is_value_char(unsigned char c) {
    return !is_ascii_space(c) && c != '&' && c != '"' && c != '\'' && c != ',' && c != ';' && c != '}' && c != ']' &&
           c != ')';
}

// A payment provider's secret or restricted key ("sk_live_...", "rk_test_..."),
// in small letters; not inside a longer word.
bool holds_payment_key(std::string_view lower) {
    for (std::string_view mark : {"sk_live_", "sk_test_", "rk_live_", "rk_test_"}) {
        for (size_t p = lower.find(mark); p != std::string_view::npos; p = lower.find(mark, p + 1)) {
            if (p > 0) {
                unsigned char b = static_cast<unsigned char>(lower[p - 1]);
                if (is_alnum(b) || b == '_') continue;
            }
            size_t after = p + mark.size();
            if (after < lower.size() && is_alnum(static_cast<unsigned char>(lower[after]))) return true;
        }
    }
    return false;
}

// An address with a password in its user part ("https://user:pass@host/"): a
// scheme character, "://", then up to "@" characters that are neither "/", "?",
// "#", "@" nor white space, with a ":" that is not the last of them (an empty
// password, "user:@host", is none). The user part ends at the next "/", so each
// "://" of a text is read on only up to the next one: one pass in all.
bool holds_password_in_address(std::string_view s) {
    for (size_t p = s.find("://"); p != std::string_view::npos; p = s.find("://", p + 1)) {
        if (p == 0) continue;
        unsigned char b = static_cast<unsigned char>(s[p - 1]);
        if (!is_alnum(b) && b != '+' && b != '-' && b != '.') continue;
        size_t colon = std::string_view::npos;
        size_t i = p + 3;
        for (; i < s.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '/' || c == '?' || c == '#' || c == '@' || is_ascii_space(c)) break;
            if (c == ':' && colon == std::string_view::npos) colon = i;
        }
        if (i < s.size() && s[i] == '@' && colon != std::string_view::npos && colon + 1 < i) return true;
    }
    return false;
}

// The longest cookie name a cookie pair is looked for with.
constexpr size_t kMaxCookieName = 256;

// What makes the value of a pair secret.
enum class SecretValue {
    any,                // any value that is not empty
    basic_credentials,  // "Basic" and credentials (a bearer token of another form stays)
    cookie,             // a cookie: a name, "=", a value
};

// Whether the value that begins at `i` is secret as `kind` says.
bool is_secret_value(std::string_view lower, size_t i, SecretValue kind) {
    auto value_char_at = [&](size_t j) {
        return j < lower.size() && is_value_char(static_cast<unsigned char>(lower[j]));
    };
    switch (kind) {
        case SecretValue::any: return value_char_at(i);
        case SecretValue::basic_credentials: {
            if (lower.substr(i, 5) != "basic") return false;
            size_t j = i + 5;
            if (j >= lower.size() || (lower[j] != ' ' && lower[j] != '\t')) return false;
            while (j < lower.size() && (lower[j] == ' ' || lower[j] == '\t')) ++j;
            return value_char_at(j);
        }
        case SecretValue::cookie: {
            // A cookie's name is short; the bound keeps a long text with many
            // "cookie:" in it from being read again from each of them.
            size_t j = i;
            while (j - i < kMaxCookieName && value_char_at(j) && lower[j] != '=') ++j;
            return j > i && j < lower.size() && lower[j] == '=' && value_char_at(j + 1);
        }
    }
    return false;
}

// A name=value or "name": value pair whose value is a secret (a password, a
// client secret, a PKCE verifier, a signature, an OAuth or API token, Basic
// credentials, a cookie), in small letters; and a sign-in code or a signed
// URL's signature in a query ("code=" or "signature=" after "?" or "&" or at
// the start).
bool holds_secret_pair(std::string_view lower) {
    struct Pair {
        std::string_view name;
        SecretValue value;
    };
    static constexpr Pair pairs[] = {
        {"password", SecretValue::any},
        {"passwd", SecretValue::any},
        {"client_secret", SecretValue::any},
        {"code_verifier", SecretValue::any},
        {"sig", SecretValue::any},
        {"access_token", SecretValue::any},
        {"refresh_token", SecretValue::any},
        {"id_token", SecretValue::any},
        {"api_key", SecretValue::any},
        {"authorization", SecretValue::basic_credentials},
        {"proxy-authorization", SecretValue::basic_credentials},
        {"cookie", SecretValue::cookie},
        {"set-cookie", SecretValue::cookie},
    };
    for (const auto& [name, value] : pairs) {
        for (size_t p = lower.find(name); p != std::string_view::npos; p = lower.find(name, p + 1)) {
            if (p > 0) {
                unsigned char b = static_cast<unsigned char>(lower[p - 1]);
                if (is_alnum(b) || b == '_' || b == '.' || b == '-') continue;
            }
            size_t i = p + name.size();
            if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) ++i;
            while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
            if (i >= lower.size() || (lower[i] != '=' && lower[i] != ':')) continue;
            ++i;
            while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
            if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) ++i;
            if (is_secret_value(lower, i, value)) return true;
        }
    }
    for (std::string_view name : {"code=", "signature="}) {
        for (size_t p = lower.find(name); p != std::string_view::npos; p = lower.find(name, p + 1)) {
            if (p > 0 && lower[p - 1] != '?' && lower[p - 1] != '&') continue;
            size_t i = p + name.size();
            if (i < lower.size() && is_value_char(static_cast<unsigned char>(lower[i]))) return true;
        }
    }
    return false;
}

bool holds_secret_as_is(std::string_view text, std::string_view prefix) {
    const std::string lower = ascii_lower(text);
    return lower.find(prefix) != std::string::npos || lower.find("op://tollivance") != std::string::npos ||
           lower.find("x-amz-signature") != std::string::npos || lower.find("x-goog-signature") != std::string::npos ||
           lower.find("x-amz-security-token") != std::string::npos || holds_email(text) || holds_client_secret(lower) ||
           holds_payment_key(lower) || holds_secret_pair(lower) || holds_password_in_address(text);
}

// How many rounds of decoding a text is read through. Nothing we write is
// encoded this deep: a text that still decodes further is redacted whole
// rather than read on, so no depth of encoding slips past and no text costs
// more than this many passes.
constexpr int kMaxDecodes = 8;

// The value of the digits of `s` from `i` in `base` (at most `most` of them),
// and where they end.
std::pair<unsigned long, size_t> digits_at(std::string_view s, size_t i, int base, size_t most) {
    unsigned long v = 0;
    size_t j = i;
    for (; j < s.size() && j - i < most; ++j) {
        int d = platform::percent_detail::hex_value(s[j]);
        if (d < 0 || d >= base) break;
        v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    return {v, j};
}

// ASCII characters written as the escapes of scripts and pages, "\u0040",
// "&#64;" and "&#x40;", as themselves; escapes of other characters stay.
std::string ascii_unescaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned long code = 0x80;  // none
        size_t last = i;
        if (s.substr(i, 2) == "\\u") {
            auto [value, end] = digits_at(s, i + 2, 16, 4);
            if (end == i + 6) {
                code = value;
                last = end - 1;
            }
        } else if (s.substr(i, 2) == "&#") {
            const bool hex = i + 2 < s.size() && (s[i + 2] == 'x' || s[i + 2] == 'X');
            const size_t from = i + (hex ? 3 : 2);
            auto [value, end] = digits_at(s, from, hex ? 16 : 10, 8);
            if (end > from && end < s.size() && s[end] == ';') {
                code = value;
                last = end;
            }
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
            i = last;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Names whose values are secrets wherever they appear (headers, query pairs,
// data maps), compared in small letters.
bool is_secret_name(std::string_view name) {
    static const char* const names[] = {"authorization",
                                        "proxy-authorization",
                                        "cookie",
                                        "cookies",
                                        "set-cookie",
                                        "x-api-key",
                                        "x-amz-signature",
                                        "x-goog-signature",
                                        "x-amz-security-token",
                                        "password",
                                        "passwd",
                                        "client_secret",
                                        "code_verifier",
                                        "sig",
                                        "access_token",
                                        "refresh_token",
                                        "id_token",
                                        "api_key"};
    std::string n = ascii_lower(name);
    for (const char* s : names) {
        if (n == s) return true;
    }
    return false;
}

// In a query, the sign-in code and a signed URL's signature too.
bool is_secret_query_name(std::string_view name) {
    const std::string n = ascii_lower(name);
    return is_secret_name(name) || n == "code" || n == "signature";
}

// Every string of `v`, at any depth; values under secret names are redacted,
// and a key that itself holds a secret is renamed "[REDACTED]" ("[REDACTED] 2", ...).
void scrub_all(json& v) {
    if (v.is_string()) {
        if (auto r = telemetry_scrub_str(v.get_ref<const std::string&>())) v = *r;
    } else if (v.is_object()) {
        std::vector<std::string> secret_keys;
        for (auto& [k, x] : v.items()) {
            if (is_secret_name(k) && !x.is_null()) x = std::string(kRedacted);
            else scrub_all(x);
            if (telemetry_scrub_str(k)) secret_keys.push_back(k);
        }
        for (const auto& k : secret_keys) {
            std::string name(kRedacted);
            for (int n = 2; v.contains(name); ++n) name = std::string(kRedacted) + " " + std::to_string(n);
            json moved = std::move(v[k]);
            v.erase(k);
            v[name] = std::move(moved);
        }
    } else if (v.is_array()) {
        for (auto& x : v) scrub_all(x);
    }
}

// A query given as an object or as [name, value] pairs: the values of secret
// names are redacted (a query given as text is scrubbed as a text).
void scrub_query(json& query) {
    if (query.is_array()) {
        for (auto& pair : query) {
            if (pair.is_array() && pair.size() >= 2 && pair[0].is_string() &&
                is_secret_query_name(pair[0].get_ref<const std::string&>())) {
                pair[1] = std::string(kRedacted);
            }
        }
    } else if (query.is_object()) {
        for (auto& [k, x] : query.items()) {
            if (is_secret_query_name(k)) x = std::string(kRedacted);
        }
    }
}

}  // namespace

std::string_view desktop_token_prefix() { return TV_DESKTOP_TOKEN_PREFIX; }

std::optional<std::string> telemetry_scrub_str(std::string_view text) {
    static const std::string prefix = ascii_lower(TV_DESKTOP_TOKEN_PREFIX);
    // As written, then decoded round by round (percent escapes, then escaped
    // ASCII characters) until nothing changes.
    std::string form(text);
    for (int round = 0;; ++round) {
        if (holds_secret_as_is(form, prefix)) return std::string(kRedacted);
        std::string next = ascii_unescaped(platform::percent_decode(form));
        if (next == form) return std::nullopt;
        if (round == kMaxDecodes) return std::string(kRedacted);
        form = std::move(next);
    }
}

void scrub_event(json& event) {
    if (!event.is_object()) return;
    if (auto it = event.find("user"); it != event.end() && it->is_object()) {
        it->erase("email");
        it->erase("username");
        it->erase("name");
        it->erase("ip_address");
    }
    if (auto it = event.find("request"); it != event.end() && it->is_object()) {
        // Secret request headers and the cookies leave no trace, not even their names.
        if (auto h = it->find("headers"); h != it->end() && h->is_object()) {
            for (auto k = h->begin(); k != h->end();) {
                if (is_secret_name(k.key())) k = h->erase(k);
                else ++k;
            }
        }
        it->erase("cookies");
        if (auto q = it->find("query_string"); q != it->end()) scrub_query(*q);
    }
    // Then every string of the event by the same rules: message, log entry and
    // its parameters, exceptions with their frames' variables, threads, extra,
    // tags, contexts, breadcrumbs, spans, the request's URL, query and body.
    scrub_all(event);
}

}  // namespace tv::app::reporting
