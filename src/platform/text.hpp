#pragma once
// Messages with "{}" placeholders, filled in order by text, integers and
// booleans ("true"/"false"). Placeholders beyond the arguments stay as they are;
// arguments beyond the placeholders are dropped. And ASCII letter folding.
#include <string>
#include <string_view>
#include <type_traits>

namespace tv::platform {

namespace text_detail {

inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s ? s : ""; }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string to_text(T v) { return std::to_string(v); }

inline void fill(std::string& out, std::string_view& f) {
    out += f;
    f = {};
}
template <class A, class... R>
void fill(std::string& out, std::string_view& f, const A& a, const R&... r) {
    auto p = f.find("{}");
    if (p == std::string_view::npos) {
        out += f;
        f = {};
        return;
    }
    out += f.substr(0, p);
    out += to_text(a);
    f.remove_prefix(p + 2);
    fill(out, f, r...);
}

}  // namespace text_detail

// ASCII capital letters in small letters; every other byte as it is.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

template <class... A>
std::string format(std::string_view pattern, const A&... args) {
    std::string out;
    out.reserve(pattern.size() + 16);
    text_detail::fill(out, pattern, args...);
    return out;
}

}  // namespace tv::platform
