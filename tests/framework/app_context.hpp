// The application context shared by the framework's test and benchmark programs:
// one window "main" shaped like the product's own (400x440, centred, fixed size,
// transparent), the product's security policy and access rules, the embedded page.
#pragma once

#include <string>

#include "app/main_window.hpp"
#include "framework/app.hpp"

namespace tv::framework::testing {

inline Context product_like_context(const std::string& name, const std::string& identifier) {
    Context ctx;
    ctx.product_name = name;
    ctx.version = "2.4.10";
    ctx.identifier = identifier;
    ctx.windows.push_back(app::main_window(name));
    ctx.content_security_policy = application_security_policy();
    ctx.access = application_access_rules();
    ctx.assets = &embedded_assets();
    ctx.page_init = {{"platform", "macos"}};
    return ctx;
}

}  // namespace tv::framework::testing
