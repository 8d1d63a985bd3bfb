#include "framework/access.hpp"
#include "framework/app.hpp"
#include "framework/embedded.hpp"
#include "lib/app.hpp"

#ifndef TV_PRODUCT_VERSION
#error "TV_PRODUCT_VERSION must be set by the build"
#endif

namespace tv::lib {

framework::Context generate_context() {
    framework::Context ctx;
    ctx.product_name = "Tollivance Recorder";
    ctx.version = TV_PRODUCT_VERSION;
    ctx.identifier = "com.tollivance.recorder";
    framework::WindowConfig w;
    w.label = "main";
    w.title = "Tollivance Recorder";
    w.url = "index.html";
    w.width = 400;
    w.height = 440;
    w.centered = true;
    w.resizable = false;
    w.maximizable = false;
    w.transparent = true;
    w.accept_first_mouse = true;
    ctx.windows.push_back(w);
    ctx.content_security_policy = framework::application_security_policy();
    ctx.access = framework::application_access_rules();
    ctx.assets = &framework::embedded_assets();
    ctx.plugin_settings = {{"updater", {{"endpoints", {framework::application_update_endpoint()}}}}};
    ctx.page_init = {{"platform", "macos"}};
    return ctx;
}

}  // namespace tv::lib
