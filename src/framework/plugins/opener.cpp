// The URL opener: hands a URL that the access rules' opener scope admits to the
// desktop's URL opener, as the single argument of a program started without a
// shell. The program answers on a blocking worker, so a slow opener never holds
// the event loop.
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "framework/access.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/text.hpp"
#include "platform/log.hpp"
#include "platform/system/spawn.hpp"

namespace tv::framework::plugins {

using platform::json;

namespace {

// Both ways of opening a URL, the open_url command and the page's new-window requests, pass
// through refusal() before a program is started. Revealing files goes another way, by a D-Bus
// call, and does not consult the access rules.
class OpenerPlugin final : public Plugin {
public:
    std::string name() const override { return "opener"; }

    void setup(PluginContext& ctx) override {
        // Both pointers are kept without ownership, so what they point to must outlive this
        // plug-in. Either may be null: without access rules no URL is admitted, and without a
        // runtime open_url does its work on the calling thread.
        access_ = ctx.access;
        runtime_ = ctx.runtime;
        const char* p = std::getenv(kUrlOpenerVariable);
        // An unset variable and an empty one both select xdg-open.
        program_ = p && *p ? p : "xdg-open";
        // The hook captures this plug-in by address, so it must not be called after the plug-in is
        // destroyed.
        if (ctx.url_opener) {
            // New-window requests of the page: same scope, nobody to answer.
            *ctx.url_opener = [this](const std::string& url) {
                if (auto why = refusal(url)) {
                    platform::stderr_line("[opener] " + *why);
                    return;
                }
                auto r = platform::system::spawn({program_, url}, {.wait = false});
                if (!r) platform::stderr_line("[opener] " + r.error());
            };
        }
    }

    bool handle(std::string_view command, Invocation& inv) override {
        if (command == "open_url") return open_url(inv), true;
        if (command == "reveal_item_in_dir") return reveal(inv), true;
        return false;
    }

private:
    // Gives the reason why a URL is not opened, or nothing when it may be.
    std::optional<std::string> refusal(const std::string& url) const {
        if (!access_ || !access_->opener_allows(url))
            return detail::fmt(
                "not allowed to open url {}: only mailto:, tel:, http:// and https:// addresses "
                "are opened",
                url);
        // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, do not
        // become negative and fall below 0x20. A line feed (0x0a) or 0x7f is refused, while 0xc3
        // 0xa9 passes.
        for (unsigned char c : url)
            if (c < 0x20 || c == 0x7f) return std::string("not allowed to open url: it holds control characters");
        return std::nullopt;
    }

    void open_url(Invocation& inv) {
        auto url = inv.read_text("url");
        if (!url) return void(inv.resolver.reject(url.error()));
        // Opening with a program the page names is not offered.
        if (auto with = inv.read_opt_text("with"); !with || *with)
            return void(inv.resolver.reject("opening a url with a chosen program is not allowed"));
        if (auto why = refusal(*url)) return void(inv.resolver.reject(*why));
        std::vector<std::string> argv{program_, *url};
        // The closure holds the resolver through a shared pointer, so a copy given to the worker
        // and the one kept here answer through the same resolver.
        auto work = [argv = std::move(argv), r = std::make_shared<Resolver>(std::move(inv.resolver))] {
            auto done = platform::system::spawn(argv, {.wait = true});
            if (done) r->resolve(json(nullptr));
            else r->reject("Failed to open url: " + done.error());
        };
        // When the runtime does not take the work, it runs here, because inv.resolver has already
        // been moved from and only the closure can still answer.
        if (!runtime_ || !runtime_->spawn_blocking(work)) work();
    }

    // Shows files in the desktop's file manager (its FileManager1 service).
    void reveal(Invocation& inv) {
        std::vector<std::string> paths;
        // A list in "paths" comes before a single "path", which is read only when there is no
        // list. An empty list counts as given and is refused below.
        if (auto many = inv.read_opt_texts("paths"); !many) return void(inv.resolver.reject(many.error()));
        else if (*many) paths = **many;
        else if (auto one = inv.read_text("path"); one) paths.push_back(*one);
        else return void(inv.resolver.reject(one.error()));
        if (paths.empty()) return void(inv.resolver.reject(inv.arg_error("paths", "no path given")));
        // The builder owns memory from here on, so each early return must clear it. On the normal
        // way g_variant_new takes its contents over.
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& p : paths) {
            std::error_code ec;
            // An error while looking a path up counts as a missing file, and one bad path refuses
            // the whole request before anything is shown.
            if (!std::filesystem::path(p).is_absolute() || !std::filesystem::exists(p, ec)) {
                g_variant_builder_clear(&uris);
                return void(
                    inv.resolver.reject(detail::fmt("cannot reveal {}: not the absolute path of an existing file", p)));
            }
            GFile* f = g_file_new_for_path(p.c_str());
            char* uri = g_file_get_uri(f);
            g_variant_builder_add(&uris, "s", uri);
            g_free(uri);
            g_object_unref(f);
        }
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus) {
            g_variant_builder_clear(&uris);
            std::string m = err ? err->message : "no session bus";
            if (err) g_error_free(err);
            return void(inv.resolver.reject("Failed to reveal item: " + m));
        }
        // The resolver crosses the C callback as a raw pointer. The callback puts it into a
        // unique_ptr at once, which frees it on success, on failure and when the 10000 ms limit
        // runs out.
        auto* r = new Resolver(std::move(inv.resolver));
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Resolver> r(static_cast<Resolver*>(data));
                GError* e = nullptr;
                GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
                if (v) {
                    g_variant_unref(v);
                    r->resolve(json(nullptr));
                } else {
                    r->reject(std::string("Failed to reveal item: ") + (e ? e->message : "no file manager answers"));
                    if (e) g_error_free(e);
                }
            },
            r);
        // The pending call keeps its own reference to the connection, so this one can go before
        // the answer arrives.
        g_object_unref(bus);
    }

    const AccessRules* access_ = nullptr;
    Runtime* runtime_ = nullptr;
    std::string program_;
};

}  // namespace

PluginPtr make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace tv::framework::plugins
