/*
 * Converts between JSON text and values along two paths: nlohmann documents, and a small
 * recursive-descent parser that keeps a number as its source text. That parser walks its input
 * with one forward-moving position, and an error from a nested step ends the whole parse. The
 * readers after it turn single parsed values into typed results and word their refusals through
 * the shared message builders. No state outlives a call.
 */
#include "platform/json_util.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/utf8.hpp"

namespace tv::platform {

std::string float_text(float v) {
    // JSON has no spelling for infinities and NaN.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest round-trip
    // to_chars writes no terminating zero, so the end comes from `res.ptr`. The shortest form of a
    // float fits the buffer with room to spare.
    return std::string(buf, res.ptr);
}

// Goes through the float's shortest decimal text instead of widening it: 0.1f becomes the double
// 0.1, where a plain cast would print as 0.10000000149011612.
double float_as_json_number(float v) {
    // Without this check the text would be "null", from_chars would fail on it and the result
    // would be a plausible 0. nlohmann writes a NaN as null.
    if (!std::isfinite(v)) return std::nan("");
    std::string t = float_text(v);
    double d = 0;
    std::from_chars(t.data(), t.data() + t.size(), d);
    return d;
}

// An indent of -1 keeps the output on one line. The `replace` handler puts U+FFFD in place of
// invalid UTF-8, where the default handler would throw.
std::string dump_compact(const ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Strips the library's bracketed exception id from the front, then everything from the "last read"
// part on. That part quotes the input, so the message does not repeat document content.
std::string describe_parse_error(const json::parse_error& e) {
    std::string s = e.what();
    if (s.starts_with("[json.exception.")) {
        auto close = s.find("] ");
        if (close != std::string::npos) s = s.substr(close + 2);
    }
    auto lr = s.find("; last read:");
    if (lr != std::string::npos) s.resize(lr);
    return s;
}

// Checks the document first, then the keys in the order given, so the first failing key decides
// the error. Members not listed in `string_keys` pass unchecked.
std::expected<json, std::string> read_object(std::string_view text, const std::string& record,
                                             std::initializer_list<const char*> string_keys) {
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        return std::unexpected(platform::describe_parse_error(e));
    }
    if (!doc.is_object()) return std::unexpected("invalid type: expected " + record);
    for (const char* k : string_keys) {
        auto it = doc.find(k);
        if (it == doc.end()) return std::unexpected("missing field `" + std::string(k) + "` in " + record);
        // A key that is present with null lands here as a wrong type, not as a missing field.
        if (!it->is_string())
            return std::unexpected("invalid type for field `" + std::string(k) + "` in " + record +
                                   ": expected a string");
    }
    return doc;
}

namespace json_read {

namespace {

// Bounds the recursion of value(), so deep nesting ends in an error instead of exhausting the
// stack. The outermost value has depth 0: 129 nested arrays still pass, a 130th fails.
constexpr int kMaxDepth = 128;

// Reads one document from the start of its view; the position is not reset, so a parser serves a
// single call of document(). Each successful step leaves `pos_` just behind what it consumed.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::expected<Value, std::string> document() {
        skip_ws();
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        // Exactly one value is allowed: `1 2` stops here with "trailing characters at byte 2".
        if (pos_ != s_.size()) return fail("trailing characters");
        return v;
    }

private:
    // The offset is zero-based and is wherever `pos_` stands now, so advancing before or after a
    // check changes the reported byte.
    std::unexpected<std::string> fail(std::string_view what) const {
        return std::unexpected(std::string(what) + " at byte " + std::to_string(pos_));
    }
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool literal(std::string_view word) {
        // substr shortens itself near the end of the input, so a cut-off word such as `nul`
        // compares unequal without reading past the view.
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Chooses the kind of value by its first byte. The caller skips whitespace beforehand and
    // deals with whatever follows the value.
    std::expected<Value, std::string> value(int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (pos_ >= s_.size()) return fail("unexpected end of input");
        Value v;
        char c = s_[pos_];
        if (c == 'n') {
            if (!literal("null")) return fail("expected value");
            v.kind = Value::Kind::Null;
        } else if (c == 't') {
            if (!literal("true")) return fail("expected value");
            v.kind = Value::Kind::Boolean;
            v.boolean = true;
        } else if (c == 'f') {
            if (!literal("false")) return fail("expected value");
            v.kind = Value::Kind::Boolean;
        } else if (c == '"') {
            auto s = string();
            if (!s) return std::unexpected(s.error());
            v.kind = Value::Kind::String;
            v.text = std::move(*s);
        } else if (c == '[') {
            ++pos_;
            v.kind = Value::Kind::Array;
            skip_ws();
            // The empty array is settled before the loop, which insists on an item each time
            // round. That is why `[1,]` is refused: after the comma, `]` is no value.
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return v;
            }
            for (;;) {
                skip_ws();
                auto item = value(depth + 1);
                if (!item) return item;
                v.items.push_back(std::move(*item));
                skip_ws();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == ']') {
                    ++pos_;
                    break;
                }
                return fail("expected `,` or `]`");
            }
        } else if (c == '{') {
            ++pos_;
            v.kind = Value::Kind::Object;
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return v;
            }
            for (;;) {
                skip_ws();
                // Also refuses a trailing comma, since `}` cannot start a key.
                if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected object key");
                auto key = string();
                if (!key) return std::unexpected(key.error());
                skip_ws();
                if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected `:`");
                ++pos_;
                skip_ws();
                auto item = value(depth + 1);
                if (!item) return item;
                // Members stay in document order and repeated keys are all kept; noticing a
                // duplicate is left to whoever reads the object.
                v.members.emplace_back(std::move(*key), std::move(*item));
                skip_ws();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == '}') {
                    ++pos_;
                    break;
                }
                return fail("expected `,` or `}`");
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t start = pos_;
            if (s_[pos_] == '-') ++pos_;
            if (pos_ >= s_.size() || !isdigit(s_[pos_])) return fail("invalid number");
            // A leading zero is the whole integer part. In `01` the number ends after the 0, and
            // the leftover 1 is refused by the caller.
            if (s_[pos_] == '0') {
                ++pos_;
            } else {
                while (pos_ < s_.size() && isdigit(s_[pos_])) ++pos_;
            }
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                if (pos_ >= s_.size() || !isdigit(s_[pos_])) return fail("invalid number");
                while (pos_ < s_.size() && isdigit(s_[pos_])) ++pos_;
            }
            if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
                ++pos_;
                if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
                if (pos_ >= s_.size() || !isdigit(s_[pos_])) return fail("invalid number");
                while (pos_ < s_.size() && isdigit(s_[pos_])) ++pos_;
            }
            v.kind = Value::Kind::Number;
            // The number is checked but not converted, so large integers lose no digits, and `1`,
            // `1.0` and `-0` stay distinguishable for the readers below.
            v.text = std::string(s_.substr(start, pos_ - start));
        } else {
            return fail("expected value");
        }
        return v;
    }

    // Takes ASCII digits only, independent of locale, and is defined for negative chars, which the
    // C library's isdigit is not.
    static bool isdigit(char c) { return c >= '0' && c <= '9'; }

    // Reads four hex digits, shifting the earlier ones up by four bits each time: `00e9` gives
    // 0xE9. The length is checked first, so the loop needs no bounds test.
    std::expected<uint32_t, std::string> hex4() {
        if (pos_ + 4 > s_.size()) return fail("invalid escape");
        uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
            char h = s_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
            else return fail("invalid escape");
        }
        return cp;
    }

    // Expects `pos_` on the opening quote and returns the unescaped content. Bytes from 0x80 up
    // are copied as they come, without a UTF-8 check.
    std::expected<std::string, std::string> string() {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) return fail("unterminated string");
            // Must be unsigned: as a negative char, a byte of a multi-byte UTF-8 character would
            // fall below 0x20 and be refused as a control character.
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= s_.size()) return fail("unterminated string");
            char e = s_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return std::unexpected(cp.error());
                    uint32_t code = *cp;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
                        pos_ += 2;
                        auto lo = hex4();
                        if (!lo) return std::unexpected(lo.error());
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone surrogate");
                        code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        return fail("lone surrogate");
                    }
                    // Here `code` is no surrogate and at most 0x10FFFF.
                    platform::append_utf8(out, code);
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

// Judges the spelling, not the value: `1.0` and `1e3` are not integers here.
bool Value::is_integer() const { return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos; }

// Looks at the sign alone, so `-0` counts as negative.
bool Value::is_negative() const { return kind == Kind::Number && !text.empty() && text[0] == '-'; }

std::optional<uint64_t> Value::as_u64() const {
    if (!is_integer() || is_negative()) return std::nullopt;
    uint64_t out = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Digits beyond 64 bits end here: 18446744073709551615 still converts, one more does not.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return out;
}

// The returned values hold their own copies of the text, so the input need not outlive them.
std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

std::string describe_unexpected(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Value::Kind::Number:
            if (v.is_integer()) return "integer `" + v.text + "`";
            return "floating point `" + v.text + "`";
        case Value::Kind::String: return "string \"" + v.text + "\"";
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

// For a value of the wrong kind; invalid_value below is for the right kind with an unacceptable
// content, such as -1 where a u64 is wanted.
std::string invalid_type(const Value& v, std::string_view expected) {
    return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}
std::string invalid_value(const Value& v, std::string_view expected) {
    return "invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected);
}
std::string invalid_length(size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// The wording follows the number of choices, in the order given: "`a` or `b`" for two, "one of
// `a`, `b`, `c`" for more.
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected ";
    if (expected.empty()) return out + "there are no variants";
    if (expected.size() == 1) return out + "`" + std::string(expected[0]) + "`";
    if (expected.size() == 2) return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
    out += "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(expected[i]) + "`";
    }
    return out;
}

std::expected<std::string, std::string> read_string(const Value& v) {
    if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return v.text;
}

std::expected<uint64_t, std::string> read_u64(const Value& v) {
    if (v.kind == Value::Kind::Number && v.is_integer()) {
        if (v.is_negative()) {
            // A negative zero reads as 0, like any reader of unsigned integers.
            if (v.text == "-0") return 0;
            return std::unexpected(invalid_value(v, "u64"));
        }
        // Kind and sign are settled by now, so a failure can only mean overflow.
        if (auto n = v.as_u64()) return *n;
        // Too large for 64 bits: such readers see it as a floating-point number.
        Value f = v;
        // The added fraction makes is_integer() false on the copy, so 18446744073709551616 is
        // described as "floating point `18446744073709551616.0`".
        f.text += ".0";
        return std::unexpected(invalid_type(f, "u64"));
    }
    return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::optional<uint64_t>, std::string> read_opt_u64(const Value& v) {
    // Null is a success holding an empty optional, distinct from the error a wrong type gives.
    if (v.kind == Value::Kind::Null) return std::optional<uint64_t>();
    auto n = read_u64(v);
    if (!n) return std::unexpected(n.error());
    return std::optional<uint64_t>(*n);
}

// Searches from the front, so the first of several equal keys wins. The pointer leads into `doc`
// and is usable only while `doc` lives unchanged; null means either no such key or not an object.
const Value* member(const Value& doc, std::string_view key) {
    if (doc.kind != Value::Kind::Object) return nullptr;
    for (const auto& [k, v] : doc.members)
        if (k == key) return &v;
    return nullptr;
}

}  // namespace json_read

}  // namespace tv::platform
