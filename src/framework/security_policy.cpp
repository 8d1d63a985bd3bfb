/*
 * Builds the content security policy for the application's pages from fixed hosts and two
 * configurable addresses. Each address is first cut down to a bare https origin, and one that does
 * not qualify becomes an empty string, which the policy builder leaves out. The one-argument
 * overload fills in the built-in error report address.
 */
#include <cctype>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace tv::framework {

std::string https_origin(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return {};
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return {};
    // A space or semicolon would end the source or the directive once pasted into the policy, so
    // one such character voids the whole address.
    for (char c : authority)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-:[]").find(c) == std::string_view::npos)
            return {};
    return std::string(scheme) + std::string(authority);
}

std::string error_report_origin(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme)) return {};
    const std::string_view rest = address.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The address names its key as the user ("https://key@host/project").
    const size_t at = authority.rfind('@');
    // Without a user part the address goes through as it is; otherwise the key is cut off, as
    // https_origin() refuses '@'.
    if (at == std::string_view::npos) return https_origin(address);
    return https_origin(std::string(scheme) + std::string(authority.substr(at + 1)));
}

std::string application_security_policy(std::string_view service_address, std::string_view error_report_address) {
    const std::string error_host = error_report_origin(error_report_address);
    const std::string service = https_origin(service_address);
    std::string policy;
    policy += "default-src 'self'; ";
    // No eval: neither the page nor the payment script needs it.
    policy += "script-src 'self' 'unsafe-inline' " TV_PAYMENT_SCRIPT_HOST "; ";
    policy += "frame-src " TV_PAYMENT_SCRIPT_HOST " " TV_PAYMENT_CHECKOUT_HOST " " TV_PAYMENT_HOOKS_HOST "; ";
    policy += "connect-src 'self' " TV_PAYMENT_DOMAIN_WILDCARD " " TV_PAYMENT_API_HOST " " TV_SERVICE_HOST
              " http://127.0.0.1:* https://127.0.0.1:* http://localhost:* https://localhost:*";
    // The built-in service host is already in the list, so only a different one is appended.
    if (!service.empty() && service != TV_SERVICE_HOST) policy += " " + service;
    if (!error_host.empty()) policy += " " + error_host;
    policy += "; ";
    policy += "style-src 'self' 'unsafe-inline'; ";
    policy += "img-src 'self' data: " TV_PAYMENT_DOMAIN_WILDCARD "; ";
    // No <base> may move relative URLs, and no form may post anywhere.
    policy += "base-uri 'none'; form-action 'none'";
    return policy;
}

std::string application_security_policy(std::string_view service_address) {
    return application_security_policy(service_address, TV_PAGE_ERROR_REPORT_DSN);
}

std::string application_update_endpoint() { return std::string(TV_UPDATE_HOST) + "/latest.json"; }

}  // namespace tv::framework
