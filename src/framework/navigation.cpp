/*
 * Decides whether a URI may be loaded, working from its text and the policy's frame-src list.
 * navigation_allowed first passes the blank documents and the application's own, then parses the
 * URI and tries its scheme, host and port against each source until one matches. A URI that fails
 * to parse or matches no source is refused. Nothing is kept between calls.
 */
#include "framework/navigation.hpp"

#include <glib.h>

#include <string>
#include <vector>

#include "framework/app.hpp"

namespace tv::framework::detail {

namespace {

// The returned views point into `s`, so its text must outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The sources of the policy's frame-src directive (none when it has none).
std::vector<std::string_view> frame_sources(std::string_view policy) {
    while (!policy.empty()) {
        auto semi = policy.find(';');
        auto w = words(policy.substr(0, semi));
        // The first frame-src directive decides, even with no sources after it; a later one is not
        // read.
        if (!w.empty() && w.front() == "frame-src") return {w.begin() + 1, w.end()};
        if (semi == std::string_view::npos) break;
        policy.remove_prefix(semi + 1);
    }
    return {};
}

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : -1; }

// scheme://host[:port] with an optional "*." before the host.
bool source_matches(std::string_view source, std::string_view scheme, std::string_view host, int port) {
    auto sep = source.find("://");
    // A source without "://", such as 'self' or a bare "*", matches nothing here.
    if (sep == std::string_view::npos || source.substr(0, sep) != scheme) return false;
    std::string_view rest = source.substr(sep + 3);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    int want_port = default_port(scheme);
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        want_port = std::atoi(std::string(rest.substr(colon + 1)).c_str());
        rest = rest.substr(0, colon);
    }
    if (port != want_port) return false;
    if (rest.starts_with("*.")) {
        // Keeping the dot makes "*.a.example" match "b.a.example" but neither "a.example" nor
        // "xa.example".
        std::string_view domain = rest.substr(1);  // ".domain"
        return host.size() > domain.size() && host.ends_with(domain);
    }
    return host == rest;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
    // The rest must start with a slash, or a longer host that merely begins with the origin's text
    // would pass.
    return uri == kAppOrigin ||
           (uri.starts_with(kAppOrigin) && uri.substr(std::string_view(kAppOrigin).size()).starts_with('/'));
}

bool navigation_allowed(std::string_view uri, std::string_view policy) {
    if (uri == "about:blank" || uri == "about:srcdoc" || is_app_uri(uri)) return true;
    const std::string text(uri);
    GUri* u = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!u) return false;
    std::string scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
    std::string host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
    int port = g_uri_get_port(u) == -1 ? default_port(scheme) : g_uri_get_port(u);
    g_uri_unref(u);
    // Only https documents are ever framed; the host is compared without case.
    if (scheme != "https" || host.empty()) return false;
    for (auto& c : host) c = char(g_ascii_tolower(c));
    for (auto source : frame_sources(policy))
        if (source_matches(source, scheme, host, port)) return true;
    return false;
}

}  // namespace tv::framework::detail
