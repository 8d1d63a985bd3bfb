// The settings store: files of keys with JSON values in the application's data
// folder, each opened once and then addressed by a resource id.
//
// A store is named by a plain file name ("session-defaults.json"): letters,
// digits, '.', '-' and '_', not starting with '.'; anything else (a folder, "..",
// an absolute path) is refused, so no name leaves the folder. A store opened with
// automatic saving writes its file after every change, before the change's
// answer. Every write goes to a fresh temporary file in the same folder, is
// flushed to the disk and then renamed over the old file: a crash at any moment
// leaves either the old file or the new one, whole.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "framework/plugins/atomic_file.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/text.hpp"
#include "platform/errno_text.hpp"
#include "platform/log.hpp"
#include "platform/owned_fd.hpp"
#include "platform/paths.hpp"

namespace tv::framework::plugins {

using platform::json;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFirstRid = 1;

// Accepts names of 1 to 200 bytes. Refusing a leading '.' also shuts out "." and "..", and since
// '/' is not among the accepted characters, the name stays a single path component. For example
// "a.json" passes, "../a" and "a/b" do not.
bool valid_store_name(std::string_view n) {
    if (n.empty() || n.size() > 200 || n.front() == '.') return false;
    for (unsigned char c : n)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

using platform::errno_text;

// The file's entries; an empty object when there is no file.
std::expected<json, std::string> read_entries(const fs::path& file) {
    const platform::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Only a missing file counts as an empty store. Any other failure to open is reported,
        // since treating it as empty would let the next save replace contents that were merely
        // unreadable.
        if (errno == ENOENT) return json::object();
        return std::unexpected(detail::fmt("cannot read {}: {}", file.string(), errno_text(errno)));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0) {
            // A read broken off by a signal has taken nothing from the file and is simply tried
            // again.
            if (errno == EINTR) continue;
            const int e = errno;
            return std::unexpected(detail::fmt("cannot read {}: {}", file.string(), errno_text(e)));
        }
        if (r == 0) break;
        text.append(buf, size_t(r));
    }
    // With exceptions turned off, broken text gives a discarded value. An empty file is broken
    // text too, so it is an error and not an empty store.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected(detail::fmt("cannot read {}: the file does not hold a JSON object", file.string()));
    return j;
}

// One opened file and its contents in memory. Queries are answered from `entries` alone; the file
// is touched only by save() and reload().
struct Store {
    fs::path file;
    json defaults = json::object();
    json entries = json::object();
    bool auto_save = true;

    // Writes the entries as they stand, including values that came from the defaults. Mode 0600
    // lets only the owner read and write the file.
    std::expected<void, std::string> save() const { return write_atomically(file, entries.dump(2), 0600); }

    // Lays the file's entries over the defaults, key by key at the top level: defaults
    // {"a":1,"b":2} and a file {"b":3} give {"a":1,"b":3}. A null in the file also replaces a
    // default. Changes in memory that were not saved are lost, but if the file cannot be read,
    // `entries` stays as it was.
    std::expected<void, std::string> reload(bool ignore_defaults) {
        auto e = read_entries(file);
        if (!e) return std::unexpected(e.error());
        json merged = ignore_defaults ? json::object() : defaults;
        for (auto& [k, v] : e->items()) merged[k] = v;
        entries = std::move(merged);
        return {};
    }
};

// Hands out an id for each opened file through load; the other commands except get_store find
// their store by that id. Stores are not closed, so an id stays valid as long as the plug-in
// lives.
class StorePlugin final : public Plugin {
public:
    std::string name() const override { return "store"; }

    bool handle(std::string_view command, Invocation& inv) override {
        if (command == "load") return load(inv), true;
        if (command == "get_store") return get_store(inv), true;
        static const std::set<std::string_view> kOnStore = {"set",  "get",    "has",     "delete", "clear",  "reset",
                                                            "keys", "values", "entries", "length", "reload", "save"};
        // An unknown command must be turned away before "rid" is read, so that it is reported as
        // not handled instead of being answered with an argument error.
        if (!kOnStore.contains(command)) return false;
        auto rid = inv.read_unsigned("rid");
        if (!rid) return inv.resolver.reject(rid.error()), true;
        auto it = stores_.find(*rid);
        if (it == stores_.end()) return inv.resolver.reject(detail::fmt("resource id {} is invalid", *rid)), true;
        on_store(command, *it->second, inv);
        return true;
    }

private:
    // Turns a store name into its path. The path is also the key of by_file_, so load and
    // get_store must both build it here to find the same store.
    std::expected<fs::path, std::string> file_for(const Invocation& inv, const std::string& name) const {
        if (!valid_store_name(name))
            return std::unexpected(inv.arg_error(
                "path", detail::fmt("store path \"{}\" is not allowed: a store is a plain file name in the "
                                    "application's data folder",
                                    name)));
        try {
            return platform::data_dir() / name;
        } catch (const std::exception& e) {
            return std::unexpected(std::string("the application's data folder cannot be used: ") + e.what());
        }
    }

    void load(Invocation& inv) {
        auto name = inv.read_text("path");
        if (!name) return void(inv.resolver.reject(name.error()));
        auto options = inv.read_opt_record("options");
        if (!options) return void(inv.resolver.reject(options.error()));
        auto file = file_for(inv, *name);
        if (!file) return void(inv.resolver.reject(file.error()));
        // A file that is already open keeps its id and its state, and the options of this later
        // call have no effect. Two separate stores on one file would overwrite each other's
        // changes.
        if (auto open = by_file_.find(*file); open != by_file_.end())
            return void(inv.resolver.resolve(json(open->second)));

        auto s = std::make_shared<Store>();
        s->file = *file;
        if (*options) {
            const json& o = **options;
            if (auto d = o.find("defaults"); d != o.end() && !d->is_null()) {
                if (!d->is_object())
                    return void(inv.resolver.reject(inv.arg_error("options", "defaults must be an object")));
                s->defaults = *d;
            }
            // Null counts as absent and leaves saving on. A number turns it on whatever its value,
            // 0 included.
            if (auto a = o.find("autoSave"); a != o.end() && !a->is_null()) {
                // A number asks for saving after a delay in milliseconds; saving at once is never later.
                if (a->is_boolean()) s->auto_save = a->get<bool>();
                else if (a->is_number()) s->auto_save = true;
                else
                    return void(
                        inv.resolver.reject(inv.arg_error("options", "autoSave must be a boolean or a number")));
            }
        }
        // Leftovers are cleared only on the first load of a file, before this plug-in has written
        // to it.
        remove_stale_temporaries(*file);
        if (auto r = s->reload(false); !r) return void(inv.resolver.reject(r.error()));
        // The store is registered only after its options and file have been read without error, so
        // a failed load uses up no id and can be tried again. Both maps must be filled together,
        // as by_file_ gives out ids that stores_ has to know.
        const uint64_t rid = next_rid_++;
        stores_[rid] = s;
        by_file_[*file] = rid;
        inv.resolver.resolve(json(rid));
    }

    // Looks up a store without opening it: a valid name that has not been loaded gives null, even
    // if its file exists.
    void get_store(Invocation& inv) {
        auto name = inv.read_text("path");
        if (!name) return void(inv.resolver.reject(name.error()));
        auto file = file_for(inv, *name);
        if (!file) return void(inv.resolver.reject(file.error()));
        auto it = by_file_.find(*file);
        inv.resolver.resolve(it == by_file_.end() ? json(nullptr) : json(it->second));
    }

    // Ends each command that alters the entries. The change is already made in memory when this
    // runs, so a rejected answer means that it did not reach the file, while later queries still
    // see it.
    void changed(Store& s, Invocation& inv, const json& answer) {
        if (s.auto_save)
            if (auto r = s.save(); !r) return void(inv.resolver.reject(r.error()));
        inv.resolver.resolve(answer);
    }

    void on_store(std::string_view command, Store& s, Invocation& inv) {
        if (command == "keys" || command == "values" || command == "entries") {
            json out = json::array();
            for (auto& [k, v] : s.entries.items()) {
                if (command == "keys") out.push_back(k);
                else if (command == "values") out.push_back(v);
                else out.push_back(json::array({k, v}));
            }
            return void(inv.resolver.resolve(out));
        }
        if (command == "length") return void(inv.resolver.resolve(json(s.entries.size())));
        if (command == "clear") {
            s.entries = json::object();
            return changed(s, inv, nullptr);
        }
        if (command == "reset") {
            s.entries = s.defaults;
            return changed(s, inv, nullptr);
        }
        if (command == "save") {
            auto r = s.save();
            return void(r ? inv.resolver.resolve(json(nullptr)) : inv.resolver.reject(r.error()));
        }
        if (command == "reload") {
            auto ignore = inv.read_opt_bool("ignoreDefaults");
            if (!ignore) return void(inv.resolver.reject(ignore.error()));
            auto r = s.reload(ignore->value_or(false));
            return void(r ? inv.resolver.resolve(json(nullptr)) : inv.resolver.reject(r.error()));
        }
        // The commands from here on need a key; those above have returned already. As handle()
        // admits only the names in its list, what is left after get, has and delete is set.
        auto key = inv.read_text("key");
        if (!key) return void(inv.resolver.reject(key.error()));
        if (command == "get") {
            // The second element tells a stored null from a missing key: the first gives [null,
            // true], the second [null, false].
            auto it = s.entries.find(*key);
            const bool exists = it != s.entries.end();
            return void(inv.resolver.resolve(json::array({exists ? *it : json(nullptr), exists})));
        }
        if (command == "has") return void(inv.resolver.resolve(json(s.entries.contains(*key))));
        if (command == "delete") {
            // Deleting a key that is not there changes nothing, so it answers false without
            // writing the file.
            const bool existed = s.entries.erase(*key) > 0;
            if (!existed) return void(inv.resolver.resolve(json(false)));
            return changed(s, inv, true);
        }
        // set: any JSON value, null included.
        if (!inv.args.is_object() || !inv.args.contains("value"))
            return void(inv.resolver.reject(inv.arg_error("value", missing_key_description(inv.name, "value"))));
        s.entries[*key] = inv.args["value"];
        changed(s, inv, nullptr);
    }

    // stores_ goes from id to store and by_file_ from path to id.
    std::map<uint64_t, std::shared_ptr<Store>> stores_;
    std::map<fs::path, uint64_t> by_file_;
    uint64_t next_rid_ = kFirstRid;
};

}  // namespace

PluginPtr make_store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace tv::framework::plugins
