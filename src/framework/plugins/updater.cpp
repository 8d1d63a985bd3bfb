// The updater: finds a newer version in the update manifest, downloads it,
// checks its signature against the build's public key and replaces the
// program's own file with it.
//
//   check                  GET each endpoint of the settings in turn (https, or
//                          http on the loopback host) until one answers; the
//                          manifest is {"version", "notes", "pub_date",
//                          "platforms": {kUpdatePlatformKey: {"url", "signature"}}}.
//                          Answers null when the manifest's version is not newer
//                          (or the answer is 204), and also when this program must
//                          not replace itself (self_update_blocker); else the
//                          update's resource id, currentVersion, version, date,
//                          body and rawJson.
//   download {rid, onEvent}  fetches the update's file (same address rules) into
//                          a nameless file in the private temporary folder,
//                          reports "Started", "Progress" {chunkLength} and
//                          "Finished" on the channel, verifies the signature and
//                          the signed comment (updater.hpp) and answers the
//                          resource id of the verified file. A file that fails
//                          is closed, and so gone, never kept.
//   install {updateRid, bytesRid}  replaces the program's file (resolved at start)
//                          with the verified file, atomically. The new file keeps
//                          the old one's permissions except set-user-id,
//                          set-group-id and the group's and others' write bits,
//                          which no program that replaces itself should carry.
//
// Each request has an overall deadline (UpdaterDeadlines). Errors name the
// host of an address, never its path or query: a presigned address carries
// its signature there, and the page reads "signature" in an error as a failed
// signature check.
//
// At start the updater removes what an install killed half-way left beside the
// program (atomic_file.hpp).
//
// The combined download_and_install is refused: the page downloads, then
// installs when the user asks for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "auth/http_client.hpp"
#include "framework/plugins/atomic_file.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/text.hpp"
#include "platform/errno_text.hpp"
#include "platform/log.hpp"
#include "platform/owned_fd.hpp"
#include "platform/paths.hpp"
#include "platform/system/spawn.hpp"

namespace tv::framework::plugins {

using platform::json;

namespace {

constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr size_t kMaxUpdateBytes = size_t(512) << 20;

struct Offered {
    std::string version;
    std::string url;
    std::string signature;
};
struct Verified {
    uint64_t update_rid = 0;
    std::shared_ptr<const platform::OwnedFd> file;
};

struct State {
    std::mutex mu;
    uint64_t next_rid = 1;
    std::map<uint64_t, std::variant<Offered, Verified>> resources;
    bool blocker_said = false;

    uint64_t add(std::variant<Offered, Verified> r) {
        std::lock_guard lk(mu);
        const uint64_t rid = next_rid++;
        resources.emplace(rid, std::move(r));
        return rid;
    }
    template <class T>
    std::optional<T> get(uint64_t rid) {
        std::lock_guard lk(mu);
        auto it = resources.find(rid);
        if (it == resources.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
        return std::get<T>(it->second);
    }
    void drop(uint64_t rid) {
        std::lock_guard lk(mu);
        resources.erase(rid);
    }
};

// "the host x.example" of an address, for errors.
std::string host_of(const std::string& url) {
    const std::string host = auth::url_host(url);
    return host.empty() ? std::string("an address that is not a URL") : "the host " + host;
}

// GETs `url` within `deadline`; the body goes to `into` when given (and the
// answer is then empty), else it is answered. Answers "" for 204.
std::expected<std::string, std::string> fetch(const std::string& url, std::chrono::milliseconds deadline,
                                              size_t max_bytes, int into = -1,
                                              const std::function<void(size_t)>& on_chunk = {}) {
    if (!auth::is_acceptable_upload_url(url))
        return std::unexpected("refused " + host_of(url) +
                               ": updates travel over https (http only on the loopback host)");
    auth::HttpClient client(auth::HttpLimits{.connect = std::chrono::seconds(30),
                                             .total = deadline,
                                             .low_speed_bytes = 1,
                                             .low_speed_time = std::chrono::seconds(60)});
    auto r = into >= 0 ? client.get_to_file(url, into, max_bytes, on_chunk) : client.get(url, max_bytes, on_chunk);
    if (!r) return std::unexpected(host_of(url) + ": " + r.error().text);
    if (r->body_error) return std::unexpected(host_of(url) + ": " + r->body_error->text);
    if (r->status == 204) return std::string();
    if (r->status < 200 || r->status > 299) return std::unexpected(host_of(url) + ": " + auth::status_text(r->status));
    return std::move(r->body);
}

// A file with no name in the private temporary folder: whatever ends the
// download, closing it frees its space and leaves nothing behind.
std::expected<platform::OwnedFd, std::string> nameless_download_file() {
    std::filesystem::path dir;
    try {
        dir = platform::private_temp_dir();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    platform::OwnedFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return std::unexpected("cannot make a file in " + dir.string() + ": " + platform::errno_text(errno));
    // A file system without nameless files: a named one, unlinked at once.
    std::string path = (dir / "update-XXXXXX").string();
    fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return std::unexpected("cannot make a file in " + dir.string() + ": " + platform::errno_text(errno));
    ::unlink(path.c_str());
    return fd;
}

std::string text_or_empty(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class UpdaterPlugin final : public Plugin {
public:
    std::string name() const override { return "updater"; }

    explicit UpdaterPlugin(UpdaterDeadlines deadlines) : deadlines_(deadlines) {}

    void setup(PluginContext& ctx) override {
        runtime_ = ctx.runtime;
        version_ = ctx.version;
        if (ctx.settings.is_object()) {
            if (auto e = ctx.settings.find("endpoints"); e != ctx.settings.end() && e->is_array())
                for (const auto& u : *e)
                    if (u.is_string()) endpoints_.push_back(u.get<std::string>());
            pubkey_ = text_or_empty(ctx.settings, "pubkey");
        }
        try {
            exe_ = platform::system::own_executable().path;
            remove_stale_temporaries(exe_);
        } catch (const std::exception& e) {
            platform::stderr_line(std::string("[updater] ") + e.what());
        }
    }

    bool handle(std::string_view command, Invocation& inv) override {
        if (command == "check") return check(inv), true;
        if (command == "download") return download(inv), true;
        if (command == "install") return install(inv), true;
        if (command == "download_and_install") {
            inv.resolver.reject("download_and_install is not offered: download, then install");
            return true;
        }
        return false;
    }

private:
    void run(const std::function<void()>& work) {
        if (!runtime_ || !runtime_->spawn_blocking(work)) work();
    }

    // Null when no update applies, else why not (said once on standard error).
    std::optional<std::string> blocked() {
        if (exe_.empty()) return std::string("the program's own file is unknown");
        auto why = self_update_blocker(exe_);
        if (why) {
            std::lock_guard lk(state_->mu);
            if (!state_->blocker_said) platform::stderr_line("[updater] no update applies: " + *why);
            state_->blocker_said = true;
        }
        return why;
    }

    void check(Invocation& inv) {
        run([this, state = state_, r = std::make_shared<Resolver>(std::move(inv.resolver))]() mutable {
            if (pubkey_.empty())
                return (void)r->reject("updates cannot be verified: this build has no update signing key");
            if (endpoints_.empty()) return (void)r->reject("no update endpoint is set");
            if (blocked()) return (void)r->resolve(json(nullptr));
            std::string errors;
            for (const auto& endpoint : endpoints_) {
                auto body = fetch(endpoint, deadlines_.manifest, kMaxManifestBytes);
                if (!body) {
                    errors += (errors.empty() ? "" : "; ") + body.error();
                    continue;
                }
                if (body->empty()) return (void)r->resolve(json(nullptr));
                return answer_manifest(*state, *body, r);
            }
            r->reject("could not fetch the update manifest: " + errors);
        });
    }

    void answer_manifest(State& state, const std::string& body, const std::shared_ptr<Resolver>& r) {
        auto m = parse_update_manifest(body, kUpdatePlatformKey);
        if (!m) return (void)r->reject(m.error());
        auto newer = is_newer_version(m->version, version_);
        if (!newer)
            return (void)r->reject(detail::fmt("the update manifest's version \"{}\" is not a version", m->version));
        if (!*newer) return (void)r->resolve(json(nullptr));
        if (!m->offers_platform)
            return (void)r->reject(detail::fmt("the update manifest offers nothing for {}", kUpdatePlatformKey));
        if (m->url.empty() || m->signature.empty())
            return (void)r->reject(
                detail::fmt("the update manifest's entry for {} lacks its url or signature", kUpdatePlatformKey));
        const uint64_t rid = state.add(Offered{m->version, m->url, m->signature});
        auto field = [&](const char* key) { return m->raw.contains(key) ? m->raw[key] : json(nullptr); };
        json a = {{"rid", rid},
                  {"currentVersion", version_},
                  {"version", m->version},
                  {"date", field("pub_date")},
                  {"body", field("notes")}};
        // Moved, not copied: the document may be large.
        a["rawJson"] = std::move(m->raw);
        r->resolve(a);
    }

    void download(Invocation& inv) {
        auto rid = inv.read_unsigned("rid");
        if (!rid) return (void)inv.resolver.reject(rid.error());
        auto channel = inv.read_opt_channel("onEvent");
        if (!channel) return (void)inv.resolver.reject(channel.error());
        auto offered = state_->get<Offered>(*rid);
        if (!offered) return (void)inv.resolver.reject("no update with this resource id");
        run([this, state = state_, rid = *rid, offered = *offered, ch = *channel,
             r = std::make_shared<Resolver>(std::move(inv.resolver))]() mutable {
            auto say = [&](const json& m) {
                if (ch) (*ch)->send(m.dump());
            };
            say({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
            // The file is closed, and so gone, before a failure is answered.
            auto file = fetch_verified(offered, say);
            if (!file) return (void)r->reject(file.error());
            r->resolve(json(state->add(Verified{rid, std::make_shared<platform::OwnedFd>(std::move(*file))})));
        });
    }

    // The update's file, downloaded into a nameless file and verified; `say`
    // hears the download's progress.
    std::expected<platform::OwnedFd, std::string> fetch_verified(const Offered& offered,
                                                                 const std::function<void(const json&)>& say) {
        auto file = nameless_download_file();
        if (!file) return std::unexpected(download_failure(file.error()));
        auto got = fetch(offered.url, deadlines_.download, kMaxUpdateBytes, file->get(), [&](size_t n) {
            say({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
        });
        if (!got) return std::unexpected(download_failure(got.error()));
        say({{"event", "Finished"}});
        auto comment = verify_update_file(pubkey_, offered.signature, file->get());
        if (!comment) return std::unexpected(comment.error());
        // The key vouches for the comment only: it must name this version for
        // this platform, or an older or foreign build signed with the same key
        // could pass as this update.
        if (auto ok = check_trusted_comment(*comment, offered.version, kUpdatePlatformKey); !ok)
            return std::unexpected(ok.error());
        return file;
    }

    void install(Invocation& inv) {
        auto update_rid = inv.read_unsigned("updateRid");
        if (!update_rid) return (void)inv.resolver.reject(update_rid.error());
        auto bytes_rid = inv.read_unsigned("bytesRid");
        if (!bytes_rid) return (void)inv.resolver.reject(bytes_rid.error());
        auto verified = state_->get<Verified>(*bytes_rid);
        if (!verified || verified->update_rid != *update_rid || !state_->get<Offered>(*update_rid))
            return (void)inv.resolver.reject("no downloaded update with these resource ids");
        run([this, state = state_, bytes_rid = *bytes_rid, verified = std::move(*verified),
             r = std::make_shared<Resolver>(std::move(inv.resolver))]() mutable {
            if (auto why = blocked()) return (void)r->reject("the update cannot be installed: " + *why);
            struct stat st {};
            if (::stat(exe_.c_str(), &st) != 0)
                return (void)r->reject("the update cannot be installed: the program's file is gone");
            // Set-id bits and write access for others never pass to the new file.
            const mode_t mode = st.st_mode & 0777 & ~mode_t(S_IWGRP | S_IWOTH);
            auto w = copy_atomically(exe_, verified.file->get(), mode);
            if (!w) return (void)r->reject("the update cannot be installed: " + w.error());
            state->drop(bytes_rid);
            platform::stderr_line("[updater] installed the update in " + exe_.string());
            r->resolve(json(nullptr));
        });
    }

    UpdaterDeadlines deadlines_;
    Runtime* runtime_ = nullptr;
    std::string version_;
    std::vector<std::string> endpoints_;
    std::string pubkey_;
    std::filesystem::path exe_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

PluginPtr make_updater_plugin(UpdaterDeadlines deadlines) { return std::make_unique<UpdaterPlugin>(deadlines); }
PluginPtr make_updater_plugin() { return make_updater_plugin(UpdaterDeadlines{}); }

}  // namespace tv::framework::plugins
