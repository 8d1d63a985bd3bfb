/*
 * Reads a command's arguments out of JSON and passes on its single answer. A reader looks up its
 * key through `required` or `optional`, which hand the value to a converter; the converter
 * describes only what is wrong, and the helper adds the key and the command name. Failures come
 * back as return values, so no reader answers the call itself. Answers pass through one atomic
 * flag in the resolver's state: the first reaches the sink, later ones are turned down, and a
 * resolver destroyed or overwritten while unanswered rejects its call.
 */
#include "framework/invocation.hpp"

#include <atomic>
#include <charconv>
#include <mutex>
#include "framework/text.hpp"

namespace tv::framework {

using platform::json;

std::string not_found_message(std::string_view command) { return detail::fmt("Command {} not found", command); }

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view description) {
    return detail::fmt("invalid args `{}` for command `{}`: {}", key, command, description);
}

// Only the description part of an argument error. For key `id` of command `open` the whole text
// becomes "invalid args `id` for command `open`: command open missing required key id".
std::string missing_key_description(std::string_view command, std::string_view key) {
    return detail::fmt("command {} missing required key {}", command, key);
}

// ---- Resolver ----

struct Resolver::State {
    // Kept for the message that is sent when the call is dropped.
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};

    bool answer(bool ok, std::string text) {
        // The exchange picks one winner even when two threads answer at the same moment, so the
        // sink needs no guard against a second call.
        if (answered.exchange(true)) return false;
        // An exception from the sink must not escape, since this also runs from the destructor.
        // The flag is already set by then, so true means that this call took the answer, not that
        // the sink delivered it.
        try {
            if (sink) sink(ok, std::move(text));
        } catch (...) {
        }
        return true;
    }
};

Resolver::Resolver(std::string command, Sink sink) : state_(std::make_unique<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}
// Defaulted here because `State` is complete only in this file. A default-built or moved-from
// resolver holds no state and sends nothing when destroyed.
Resolver::Resolver() noexcept = default;
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&& o) noexcept {
    // Without this test, assigning a resolver to itself would reject its own open call.
    if (this != &o) {
        // The call being replaced must be answered before its state goes, because destroying a
        // `State` does not answer by itself.
        if (state_ && !state_->answered.load())
            state_->answer(false, detail::fmt("command {} was dropped without an answer", state_->command));
        state_ = std::move(o.state_);
    }
    return *this;
}
Resolver::~Resolver() {
    if (state_ && !state_->answered.load())
        state_->answer(false, detail::fmt("command {} was dropped without an answer", state_->command));
}

// The value is turned into text before the flag is tested, so a late answer still costs that work;
// an empty resolver skips it.
bool Resolver::resolve(const json& value) { return state_ && state_->answer(true, platform::dump_compact(value)); }
bool Resolver::resolve(const platform::ordered_json& value) {
    return state_ && state_->answer(true, platform::dump_compact(value));
}
// The text reaches the sink unchecked, so the caller must supply valid JSON.
bool Resolver::resolve_json_text(std::string json_text) { return state_ && state_->answer(true, std::move(json_text)); }
bool Resolver::reject(std::string message) { return state_ && state_->answer(false, std::move(message)); }
// An empty resolver counts as answered, as nothing can be sent through it.
bool Resolver::answered() const noexcept { return !state_ || state_->answered.load(); }

// ---- argument readers ----

namespace {

// The reader's name for a JSON value, as in "invalid type: <this>, expected ...".
std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return detail::fmt("boolean `{}`", v.get<bool>());
        case json::value_t::number_unsigned: return detail::fmt("integer `{}`", v.get<uint64_t>());
        case json::value_t::number_integer: return detail::fmt("integer `{}`", v.get<int64_t>());
        case json::value_t::number_float: return detail::fmt("floating point `{}`", v.dump());
        // dump() supplies the quotes and escapes, so the text abc reads: string "abc".
        case json::value_t::string: return detail::fmt("string {}", v.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return detail::fmt("invalid type: {}, expected {}", unexpected(v), expected);
}

// From a converter the error is the bare description; from `required` and `optional` it is the
// full argument error.
template <class T>
using Read = std::expected<T, std::string>;

template <class T, class F>
Read<T> required(const Invocation& inv, std::string_view key, F convert) {
    auto it = inv.args.find(key);
    // Arguments that are not an object are reported as a missing key. A null value counts as
    // present, so it goes on to the converter and fails there as a wrong type.
    if (!inv.args.is_object() || it == inv.args.end())
        return std::unexpected(inv.arg_error(key, missing_key_description(inv.name, key)));
    auto r = convert(*it);
    if (!r) return std::unexpected(inv.arg_error(key, r.error()));
    return std::move(*r);
}

template <class T, class F>
Read<std::optional<T>> optional(const Invocation& inv, std::string_view key, F convert) {
    // Here arguments that are not an object simply mean that the key is absent, where `required`
    // fails.
    if (!inv.args.is_object()) return std::optional<T>();
    auto it = inv.args.find(key);
    // Null is caught before the conversion, so `as_any` never gets to refuse it here. Any other
    // value of the wrong type is still an error, not nullopt.
    if (it == inv.args.end() || it->is_null()) return std::optional<T>();
    auto r = convert(*it);
    if (!r) return std::unexpected(inv.arg_error(key, r.error()));
    return std::optional<T>(std::move(*r));
}

Read<std::string> as_text(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}
Read<double> as_number(const json& v) {
    // Integers pass too; beyond 2^53 the double may be a rounded value.
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}
Read<uint64_t> as_unsigned(const json& v) {
    // This test must come first, because is_number_integer() is true for unsigned values as well.
    // The parser stores 5 as unsigned and -5 as signed, so -5 gives "invalid value: integer `-5`,
    // expected u64", while 5.0 is a float and fails as a wrong type.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer())
        return std::unexpected(detail::fmt("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
    return std::unexpected(invalid_type(v, "u64"));
}
Read<bool> as_bool(const json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}
Read<std::vector<std::string>> as_texts(const json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One bad element fails the whole list, and the error describes that element without its
        // position: ["a", 3] gives "invalid type: integer `3`, expected a string".
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}
Read<json> as_any(const json& v) {
    // A discarded value is the JSON library's mark for a failed parse, not data.
    if (v.is_null() || v.is_discarded()) return std::unexpected(invalid_type(v, "any valid JSON value"));
    return v;
}
Read<json> as_record(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    return v;
}

}  // namespace

std::optional<uint32_t> parse_channel_value(const json& v) {
    static constexpr std::string_view kPrefix = "__CHANNEL__:";
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    if (!s.starts_with(kPrefix)) return std::nullopt;
    std::string_view digits(s.data() + kPrefix.size(), s.size() - kPrefix.size());
    if (digits.empty()) return std::nullopt;
    uint32_t id = 0;
    // For an unsigned type from_chars takes no sign or leading space, and it fails above
    // 4294967295. It stops at the first non-digit, hence the end test: "__CHANNEL__:7" gives 7,
    // "__CHANNEL__:7x" gives nothing.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return id;
}

Read<std::string> Invocation::read_text(std::string_view key) const {
    return required<std::string>(*this, key, as_text);
}
Read<double> Invocation::read_number(std::string_view key) const { return required<double>(*this, key, as_number); }
Read<uint64_t> Invocation::read_unsigned(std::string_view key) const {
    return required<uint64_t>(*this, key, as_unsigned);
}
Read<bool> Invocation::read_bool(std::string_view key) const { return required<bool>(*this, key, as_bool); }
Read<std::vector<std::string>> Invocation::read_texts(std::string_view key) const {
    return required<std::vector<std::string>>(*this, key, as_texts);
}
Read<json> Invocation::read_json(std::string_view key) const { return required<json>(*this, key, as_any); }
Read<json> Invocation::read_record(std::string_view key) const { return required<json>(*this, key, as_record); }

Read<std::optional<std::string>> Invocation::read_opt_text(std::string_view key) const {
    return optional<std::string>(*this, key, as_text);
}
Read<std::optional<double>> Invocation::read_opt_number(std::string_view key) const {
    return optional<double>(*this, key, as_number);
}
Read<std::optional<uint64_t>> Invocation::read_opt_unsigned(std::string_view key) const {
    return optional<uint64_t>(*this, key, as_unsigned);
}
Read<std::optional<bool>> Invocation::read_opt_bool(std::string_view key) const {
    return optional<bool>(*this, key, as_bool);
}
Read<std::optional<std::vector<std::string>>> Invocation::read_opt_texts(std::string_view key) const {
    return optional<std::vector<std::string>>(*this, key, as_texts);
}
Read<std::optional<json>> Invocation::read_opt_json(std::string_view key) const {
    return optional<json>(*this, key, as_any);
}
Read<std::optional<json>> Invocation::read_opt_record(std::string_view key) const {
    return optional<json>(*this, key, as_record);
}

Read<ChannelPtr> Invocation::read_channel(std::string_view key) const {
    // The lambda returns bare descriptions, since `required` wraps them with the key and the
    // command name.
    return required<ChannelPtr>(*this, key, [this](const json& v) -> Read<ChannelPtr> {
        auto id = parse_channel_value(v);
        if (!id) return std::unexpected(invalid_type(v, "a channel"));
        // Calling an empty std::function would throw, so a missing factory is turned into an
        // ordinary argument error.
        if (!make_channel) return std::unexpected(std::string("channels are not available"));
        auto ch = make_channel(*id);
        if (!ch) return std::unexpected(std::string("the channel's page is gone"));
        return ch;
    });
}
Read<std::optional<ChannelPtr>> Invocation::read_opt_channel(std::string_view key) const {
    if (!args.is_object()) return std::optional<ChannelPtr>();
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<ChannelPtr>();
    auto r = read_channel(key);
    // The error from `read_channel` already names the key and the command, so it is passed on
    // without a second wrapping.
    if (!r) return std::unexpected(r.error());
    return std::optional<ChannelPtr>(std::move(*r));
}

}  // namespace tv::framework
