/*
 * Builds the one Context the framework starts from: identity, the main window, the content policy,
 * access rules, embedded assets and updater settings, each set once and returned by value.
 */
#include "app/app.hpp"
#include "app/main_window.hpp"
#include "app/window_icon.hpp"
#include "auth/credentials.hpp"
#include "framework/access.hpp"
#include "framework/app.hpp"
#include "framework/embedded.hpp"
#include "session/protocol.hpp"

#ifndef TV_PRODUCT_VERSION
#error "TV_PRODUCT_VERSION must be set by the build"
#endif
#ifndef TV_UPDATER_PUBKEY
#error "TV_UPDATER_PUBKEY must be set by the build"
#endif

namespace tv::app {

framework::Context generate_context() {
    framework::Context ctx;
    ctx.product_name = "Tollivance Recorder";
    ctx.version = TV_PRODUCT_VERSION;
    ctx.identifier = "com.tollivance.recorder";
    // The product name has to be set before this line, because it becomes the window's title.
    ctx.windows.push_back(main_window(ctx.product_name));
    ctx.icon = framework::window_icon_from_png(window_icon_png());
    // The page calls the service at the API base read now, at start-up.
    ctx.content_security_policy = framework::application_security_policy(auth::api_base());
    ctx.access = framework::application_access_rules();
    // Only a pointer is stored, so the embedded assets have to outlive the context.
    ctx.assets = &framework::embedded_assets();
    ctx.plugin_settings = {{"updater",
                            {{"endpoints", {framework::application_update_endpoint()}},
                             {"pubkey", TV_UPDATER_PUBKEY},
                             {"windows", {{"installMode", "passive"}}}}}};
    ctx.page_init = {{"platform", session::protocol::kPlatform}};
    return ctx;
}

}  // namespace tv::app
