#include "framework/page_script.hpp"

namespace tv::framework::detail {

namespace {
// Page API, given by the page transport (page_transport/extension.cpp) to the
// top frame of the application's origin only, before any script of the
// document runs:
//
//   window.__TV_IPC__.invoke(cmd, args = {})  -> Promise
//       Resolves with the command's JSON answer; rejects with its error text.
//   new window.__TV_IPC__.Channel(onmessage?)
//       A channel to pass as a command argument. `channel.onmessage = fn` receives
//       each message the native side sends, in order. In JSON it turns into
//       "__CHANNEL__:<id>", which the native side decodes.
//   window.__TV_IPC__.listen(event, handler)  -> Promise<unlisten function>
//       handler({event, id, payload}) for each application-wide event `event`.
//   window.__TV_IPC__.unlisten(event, id)
//   window.__TV_IPC__.emit(event, payload)    -> Promise (re-emitted to every listener)
//   window.__TV_IPC__.init                    values the native side hands the page
//
// The script is a function expression; the transport calls it with its native
// send(text, done) function, which no other script and no other frame can
// reach. Each message is one text: the key of this launch (kept in this closure
// only), the command name, a line break and the argument JSON; messages without
// the key are refused. done(reply, error) gets the reply, "1" + JSON of the
// value or "0" + JSON of the error text, or else the transport's error text.
// The script returns its delivery function deliver(ids, lens, body), which the
// transport keeps and calls when the program pushes channel messages.
constexpr const char* kScript = R"JS((function (send) {
  'use strict';
  if (window.top !== window) return;
  if (window.__TV_IPC__) return;
  var KEY = __KEY__;
  // Captured before any page script runs: a script that later replaces
  // Promise never sees a message, so never the key.
  var NativePromise = Promise;
  function transmit(text) {
    return new NativePromise(function (resolve, reject) {
      send(text, function (reply, error) {
        if (typeof reply === 'string') resolve(reply); else reject(String(error));
      });
    });
  }
  var channels = new Map();
  var nextChannel = 1;
  var listeners = new Map();   // event -> Map(id -> handler)
  var nextListener = 1;

  function invoke(cmd, args) {
    var text;
    try { text = JSON.stringify(args === undefined ? {} : args); }
    catch (e) { return Promise.reject(String(e)); }
    cmd = String(cmd);
    if (cmd.indexOf('\n') !== -1) return Promise.reject('Command ' + cmd + ' not found');
    // One text: the key, the command name, a line break, the argument JSON.
    return transmit(KEY + cmd + '\n' + text).then(function (reply) {
      var body = reply.slice(1);
      var value = body.length ? JSON.parse(body) : null;
      if (reply.charAt(0) === '1') return value;
      throw value;
    });
  }

  // Channel messages arrive without being asked for: the program pushes what
  // gathered since its last hand-over, in order, and the transport calls
  // deliver with them. No request is held open and no script is evaluated per
  // message.
  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  // ids and lens: comma-separated; body: the messages back to back.
  function deliver(idText, lenText, body) {
    var ids = idText.split(','), lens = lenText.split(','), at = 0;
    for (var i = 0; i < ids.length; i++) {
      var len = +lens[i], text = body.substr(at, len);
      at += len;
      var ch = channels.get(+ids[i]);
      if (!ch) continue;
      var value;
      try { value = JSON.parse(text); } catch (e) { continue; }
      try { ch.onmessage(value); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }

  function deliverEvent(name, payloadText) {
    var set = listeners.get(name);
    if (!set) return;
    var payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    Array.from(set.entries()).forEach(function (entry) {
      try { entry[1]({ event: name, id: entry[0], payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  function unlisten(event, id) {
    var set = listeners.get(event);
    if (set) { set.delete(id); if (set.size === 0) listeners.delete(event); }
    return invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
  }

  function listen(event, handler) {
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (e) { var set = listeners.get(event); if (set) set.delete(id); throw e; });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, '__TV_IPC__', {
    value: Object.freeze({
      invoke: invoke, Channel: Channel, listen: listen, unlisten: unlisten, emit: emit,
      deliverEvent: deliverEvent, init: __INIT__
    }),
    writable: false, configurable: false, enumerable: false
  });
  return deliver;
}))JS";

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}
}  // namespace

std::string page_script(const std::string& key, const std::string& init_json) {
    std::string s = kScript;
    // The key is made of [0-9a-f] only; quoted as a JS string.
    replace_all(s, "__KEY__", "'" + key + "'");
    replace_all(s, "__INIT__", init_json);
    return s;
}

}  // namespace tv::framework::detail

namespace tv::framework::detail {

std::expected<std::filesystem::path, std::string> page_transport_dir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("the program cannot find its own file: " + ec.message());
    // Only a program inside the build tree loads the build tree's module.
    const fs::path tree = fs::weakly_canonical(TV_BUILD_TREE, ec);
    const auto rel = ec ? fs::path() : exe.lexically_relative(tree);
    const bool in_tree = !rel.empty() && *rel.begin() != "..";
    fs::path dir = in_tree ? fs::path(TV_PAGE_TRANSPORT_BUILD_DIR)
                           : (exe.parent_path() / TV_PAGE_TRANSPORT_FROM_BINDIR).lexically_normal();
    if (!fs::is_regular_file(dir / TV_PAGE_TRANSPORT_FILE, ec))
        return std::unexpected("the page transport is missing: " + (dir / TV_PAGE_TRANSPORT_FILE).string());
    return dir;
}

}  // namespace tv::framework::detail
