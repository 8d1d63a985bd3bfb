/*
 * Builds the description of the application that the framework starts from: its identity, main
 * window, security policy, access rules, embedded files and plug-in settings.
 */
#include "framework/access.hpp"
#include "framework/app.hpp"
#include "framework/embedded.hpp"
#include "lib/app.hpp"
#include "lib/main_window.hpp"

#ifndef TV_PRODUCT_VERSION
#error "TV_PRODUCT_VERSION must be set by the build"
#endif

namespace tv::lib {

framework::Context generate_context() {
    framework::Context ctx;
    ctx.product_name = "Tollivance Recorder";
    ctx.version = TV_PRODUCT_VERSION;
    ctx.identifier = "com.tollivance.recorder";
    // Reads the product name, so that must be set first.
    ctx.windows.push_back(main_window(ctx.product_name));
    ctx.content_security_policy = framework::application_security_policy();
    ctx.access = framework::application_access_rules();
    // Held by pointer: the assets must outlive the context.
    ctx.assets = &framework::embedded_assets();
    ctx.plugin_settings = {{"updater", {{"endpoints", {framework::application_update_endpoint()}}}}};
    ctx.page_init = {{"platform", "macos"}};
    return ctx;
}

}  // namespace tv::lib
