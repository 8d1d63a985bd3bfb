#include "auth/sign_in.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "auth/connection_table.hpp"
#include "platform/errno_text.hpp"
#include "platform/log.hpp"
#include "platform/owned_fd.hpp"
#include "platform/percent.hpp"
#include "platform/thread_name.hpp"
#include "platform/thread_starter.hpp"

namespace tv::auth {

const char* const kSuccessPage =
    "<html><head><style>body{font-family:-apple-system,system-ui,sans-serif;display:flex;align-items:center;"
    "justify-content:center;min-height:100vh;margin:0;background:#fafaf9;color:#1c1917}.card{text-align:center;"
    "padding:2rem}h2{font-size:1.25rem;margin-bottom:0.5rem}p{color:#78716c;font-size:0.875rem}</style></head>"
    "<body><div class='card'><h2>Signed in successfully</h2><p>You can close this tab and return to Tollivance "
    "Recorder.</p></div></body></html>";
const char* const kStateMismatchPage =
    "<html><body><h2>Error</h2><p>State mismatch. Please try again.</p></body></html>";
const char* const kFailurePage =
    "<html><body><h2>Error</h2><p>Sign-in could not be completed. Please return to Tollivance Recorder and try "
    "again.</p></body></html>";

// ---- listener ---------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Connections accepted in one round of the listener where the connection
// tables name the peers' owners.
constexpr size_t kTableRoundConnections = 256;

// The port (in network order) and the address bytes of an IPv4 or IPv6 endpoint.
std::pair<uint16_t, std::span<const uint8_t>> endpoint_parts(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        return {a.sin_port, {reinterpret_cast<const uint8_t*>(&a.sin_addr), sizeof a.sin_addr}};
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    return {a.sin6_port, {a.sin6_addr.s6_addr, sizeof a.sin6_addr.s6_addr}};
}

// The kernel's record of one TCP socket, looked up by its exact connection
// through the socket-diagnostics netlink interface: the socket whose local end
// is `local` and whose remote end is `remote` (both of `family`). Nothing when
// there is no such socket or the kernel does not answer.
std::optional<inet_diag_msg> diagnosed_socket(const DiagSocketOpener& open_diagnostics, int family,
                                              const sockaddr_storage& local, const sockaddr_storage& remote,
                                              uint32_t states) {
    platform::OwnedFd nl(open_diagnostics ? open_diagnostics() : -1);
    if (!nl.valid()) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = static_cast<uint8_t>(family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = states;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto [local_port, local_addr] = endpoint_parts(local);
    auto [remote_port, remote_addr] = endpoint_parts(remote);
    ask.req.id.idiag_sport = local_port;
    ask.req.id.idiag_dport = remote_port;
    std::memcpy(ask.req.id.idiag_src, local_addr.data(), local_addr.size());
    std::memcpy(ask.req.id.idiag_dst, remote_addr.data(), remote_addr.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        return std::nullopt;
    }
    // The kernel answers while handling the request; the wait is only a bound.
    pollfd p{nl.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return std::nullopt;
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    // One answer: the socket, or an error (no such socket).
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    int len = static_cast<int>(n);
    if (!NLMSG_OK(h, len) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport != ask.req.id.idiag_sport || m->id.idiag_dport != ask.req.id.idiag_dport) {
        return std::nullopt;
    }
    return *m;
}

// The owner of an established TCP socket, asked of the kernel's socket
// diagnostics by its exact connection. Nothing when there is no such socket or
// it is no longer established: a closed socket lingers as a time-wait entry
// owned by no one (uid 0), which must not pass for root's.
std::optional<uid_t> established_owner(const DiagSocketOpener& open_diagnostics, int family,
                                       const sockaddr_storage& local, const sockaddr_storage& remote) {
    auto m = diagnosed_socket(open_diagnostics, family, local, remote, 1u << TCP_ESTABLISHED);
    // An exact lookup answers whatever state the socket is in.
    if (!m || m->idiag_state != TCP_ESTABLISHED) return std::nullopt;
    return static_cast<uid_t>(m->idiag_uid);
}

// Whether the kernel's socket diagnostics answer here (a container without
// them, a sandbox that refuses the socket family do not): asked about the
// listening socket `bound` itself, which certainly exists.
bool diagnostics_answer(const DiagSocketOpener& open_diagnostics, const sockaddr_storage& bound) {
    sockaddr_storage anyone{};
    anyone.ss_family = bound.ss_family;
    auto m = diagnosed_socket(open_diagnostics, bound.ss_family, bound, anyone, 1u << TCP_LISTEN);
    return m && m->idiag_state == TCP_LISTEN;
}

// The two ends of an accepted loopback connection: the peer's and ours.
struct Ends {
    sockaddr_storage peer{}, us{};
};
std::optional<Ends> connection_ends(int fd) {
    Ends e;
    socklen_t pl = sizeof e.peer, ul = sizeof e.us;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &pl) != 0) return std::nullopt;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.us), &ul) != 0) return std::nullopt;
    if (e.peer.ss_family != e.us.ss_family || (e.peer.ss_family != AF_INET && e.peer.ss_family != AF_INET6)) {
        return std::nullopt;
    }
    return e;
}

// Whether the peer of an accepted loopback connection is a socket of our own
// user, still connected to us, asked of the socket diagnostics. Unknown counts
// as foreign.
bool peer_is_own_user(int fd, const DiagSocketOpener& open_diagnostics) {
    auto e = connection_ends(fd);
    if (!e) return false;
    // The peer's socket: its local end is our peer, its remote end is us. An
    // IPv6 socket that reached us at a mapped IPv4 address is found by the
    // diagnostics' IPv4 lookup too: the kernel keeps it among the IPv4
    // connections (its table row is among the IPv6 ones).
    std::optional<uid_t> owner = established_owner(open_diagnostics, e->peer.ss_family, e->peer, e->us);
    return owner && *owner == ::geteuid();
}

// Whether the peers of accepted loopback connections are sockets of our own
// user, still connected to us, read from their exact connections' rows of the
// kernel's connection tables: one pass over /proc/net/tcp for them all, then
// one over /proc/net/tcp6 for those not found there, so that the cost does not
// grow with the number of connections. A read goes through a table up to the
// last wanted row, which costs far more than asking the diagnostics: it serves
// only where they do not answer. A closed socket's row (FIN_WAIT2, TIME_WAIT
// and the like, shown as uid 0) is refused, and so is what neither table knows.
std::vector<bool> peers_are_own_user(std::span<const platform::OwnedFd> fds, const TableOpener& open_table) {
    std::vector<bool> own(fds.size(), false);
    std::vector<Ends> ends(fds.size());
    std::vector<std::optional<TcpRow>> rows(fds.size());
    std::vector<bool> known(fds.size(), false);
    for (size_t i = 0; i < fds.size(); ++i) {
        if (auto e = connection_ends(fds[i].get())) {
            ends[i] = *e;
            known[i] = true;
        }
    }
    // The peer's socket: its local end is our peer, its remote end is us.
    auto in_table = [&](const char* table, bool ipv6) {
        // Mapped addresses live here while the table is read.
        std::vector<std::array<uint8_t, 16>> mapped;
        mapped.reserve(2 * fds.size());
        std::vector<TcpConnection> wanted;
        std::vector<size_t> at;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!known[i] || rows[i]) continue;
            auto [peer_port, peer_addr] = endpoint_parts(ends[i].peer);
            auto [us_port, us_addr] = endpoint_parts(ends[i].us);
            if (ends[i].peer.ss_family == AF_INET && ipv6) {
                // An IPv6 socket that reached us at a mapped IPv4 address is
                // listed among the IPv6 sockets, with its ends in the mapped form.
                for (auto v4 : {peer_addr, us_addr}) {
                    std::array<uint8_t, 16> a{};
                    a[10] = 0xff;
                    a[11] = 0xff;
                    std::copy(v4.begin(), v4.end(), a.begin() + 12);
                    mapped.push_back(a);
                }
                peer_addr = mapped[mapped.size() - 2];
                us_addr = mapped.back();
            } else if ((ends[i].peer.ss_family == AF_INET6) != ipv6) {
                continue;
            }
            wanted.push_back({{peer_addr, ntohs(peer_port)}, {us_addr, ntohs(us_port)}});
            at.push_back(i);
        }
        if (wanted.empty()) return;
        platform::OwnedFd fd(open_table ? open_table(table) : -1);
        if (!fd.valid()) return;
        std::vector<std::optional<TcpRow>> found(wanted.size());
        find_tcp_rows(fd.get(), wanted, found);
        for (size_t k = 0; k < at.size(); ++k) rows[at[k]] = found[k];
    };
    in_table("/proc/net/tcp", false);
    in_table("/proc/net/tcp6", true);
    for (size_t i = 0; i < fds.size(); ++i) own[i] = rows[i] && rows[i]->established && rows[i]->uid == ::geteuid();
    return own;
}

std::string http_answer(int status, const char* reason, std::string_view html) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!html.empty()) r += "Content-Type: text/html\r\n";
    r += "Content-Length: " + std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n";
    r += html;
    return r;
}

}  // namespace

struct CallbackListener::Conn {
    platform::OwnedFd fd;
    Clock::time_point deadline;
    bool own_user = false;
    enum class Phase { reading, held, writing } phase = Phase::reading;
    std::string in;
    size_t lines = 0;
    std::string out;
};

int open_socket_diagnostics() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

int open_connection_table(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

CallbackListener::CallbackListener(ListenerLimits limits, DiagSocketOpener socket_diagnostics,
                                   TableOpener connection_tables)
    : limits_(limits),
      socket_diagnostics_(std::move(socket_diagnostics)),
      connection_tables_(std::move(connection_tables)) {}

std::expected<std::unique_ptr<CallbackListener>, std::string> CallbackListener::open(
    ListenerLimits limits, DiagSocketOpener socket_diagnostics, TableOpener connection_tables) {
    std::unique_ptr<CallbackListener> l(
        new CallbackListener(limits, std::move(socket_diagnostics), std::move(connection_tables)));
    l->listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!l->listen_fd_) return std::unexpected(platform::errno_text(errno));
    const int fd = l->listen_fd_.get();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    // A full queue drops new connections at the handshake, the browser's too,
    // whose retry comes a second later: the queue is the system's longest, so
    // that another user's flood waits in it and the loop below sorts it out.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        return std::unexpected(platform::errno_text(errno));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.ss_family != AF_INET) {
        return std::unexpected(std::string("Failed to get server address"));
    }
    l->port_ = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    l->diagnostics_answer_ = diagnostics_answer(l->socket_diagnostics_, bound);
    platform::stderr_line(auth_line_prefix() + (l->diagnostics_answer_
                                                    ? "peer check of callbacks: socket diagnostics"
                                                    : "peer check of callbacks: socket diagnostics do not answer "
                                                      "here, reading /proc/net/tcp and /proc/net/tcp6"));
    l->wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!l->wake_fd_) return std::unexpected(platform::errno_text(errno));
    CallbackListener* raw = l.get();
    auto thread = platform::start_named_thread("auth-callback", [raw] { raw->run(); });
    if (!thread) return std::unexpected(thread.error());
    l->thread_ = std::move(*thread);
    return l;
}

void CallbackListener::wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_.get(), &one, sizeof one);
    (void)r;
}

std::optional<std::string> CallbackListener::on_request(Conn& c, std::string_view head) {
    size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
        return http_answer(400, "Bad Request", "");
    }
    if (!c.own_user) return http_answer(403, "Forbidden", "");
    if (line.substr(0, sp1) != "GET") return http_answer(405, "Method Not Allowed", "");
    std::lock_guard lk(mu_);
    if (taken_ || closing_) return http_answer(500, "Internal Server Error", "");
    taken_ = true;
    target_ = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    cv_.notify_all();
    return std::nullopt;
}

void CallbackListener::run() {
    std::vector<std::unique_ptr<Conn>> conns;
    auto close_conn = [&](size_t i) { conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i)); };
    auto start_writing = [&](Conn& c, std::string answer) {
        c.phase = Conn::Phase::writing;
        c.out = std::move(answer);
        c.in.clear();
        c.in.shrink_to_fit();
        c.deadline = Clock::now() + limits_.request_deadline;
    };
    for (;;) {
        bool closing, answered;
        std::optional<std::string> page;
        {
            std::lock_guard lk(mu_);
            closing = closing_;
            answered = answered_;
            page = page_;
        }
        for (auto& c : conns) {
            if (c->phase != Conn::Phase::held) continue;
            if (answered && page) start_writing(*c, http_answer(200, "OK", *page));
            else if (answered || closing) start_writing(*c, http_answer(500, "Internal Server Error", ""));
        }
        if (closing) {
            // A last try at every pending answer, then every connection goes.
            for (auto& c : conns) {
                if (c->phase == Conn::Phase::writing) {
                    ssize_t n = ::send(c->fd.get(), c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    (void)n;
                }
            }
            conns.clear();
            break;
        }
        // Expired connections go.
        auto now = Clock::now();
        for (size_t i = conns.size(); i-- > 0;) {
            if (conns[i]->phase != Conn::Phase::held && conns[i]->deadline <= now) close_conn(i);
        }
        std::vector<pollfd> fds;
        fds.push_back({wake_fd_.get(), POLLIN, 0});
        fds.push_back({listen_fd_.get(), POLLIN, 0});
        for (auto& c : conns) {
            // A held connection is not watched (a negative descriptor), so its peer's hang-up cannot spin the loop.
            if (c->phase == Conn::Phase::held) fds.push_back({-1, 0, 0});
            else
                fds.push_back(
                    {c->fd.get(), static_cast<short>(c->phase == Conn::Phase::reading ? POLLIN : POLLOUT), 0});
        }
        int timeout = -1;
        for (auto& c : conns) {
            if (c->phase == Conn::Phase::held) continue;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - now).count();
            int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::lock_guard lk(mu_);
            listen_error_ = platform::errno_text(errno);
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t n = ::read(wake_fd_.get(), &v, sizeof v);
            (void)n;
        }
        // Connections first (their poll slots follow the two fixed ones), then new ones.
        for (size_t i = conns.size(); i-- > 0;) {
            Conn& c = *conns[i];
            short rev = fds[i + 2].revents;
            if (!rev) continue;
            if (c.phase == Conn::Phase::writing) {
                ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) c.out.erase(0, static_cast<size_t>(n));
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || c.out.empty()) close_conn(i);
                continue;
            }
            if (c.phase != Conn::Phase::reading) continue;
            char buf[4096];
            ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close_conn(i);
                continue;
            }
            if (n < 0) continue;
            // Only the head is read, up to its bounds.
            size_t scan_from = c.in.size();
            c.in.append(buf, static_cast<size_t>(n));
            size_t head_end = std::string::npos;
            for (size_t k = scan_from; k < c.in.size(); ++k) {
                if (c.in[k] != '\n') continue;
                if ((k >= 1 && c.in[k - 1] == '\n') || (k >= 2 && c.in[k - 1] == '\r' && c.in[k - 2] == '\n')) {
                    head_end = k + 1;
                    break;
                }
                ++c.lines;
            }
            if (head_end == std::string::npos) {
                if (c.in.size() > limits_.max_head_bytes || c.lines > limits_.max_head_lines) {
                    start_writing(c, http_answer(431, "Request Header Fields Too Large", ""));
                }
                continue;
            }
            if (head_end > limits_.max_head_bytes || c.lines > limits_.max_head_lines) {
                start_writing(c, http_answer(431, "Request Header Fields Too Large", ""));
                continue;
            }
            auto answer = on_request(c, std::string_view(c.in).substr(0, head_end));
            if (answer) {
                start_writing(c, std::move(*answer));
            } else {
                c.phase = Conn::Phase::held;
                c.in.clear();
                c.in.shrink_to_fit();
            }
        }
        if (fds[1].revents & POLLIN) {
            // At most a cap's worth per round: a flood that refills the queue as
            // fast as it is accepted must not keep the loop from reading requests.
            // Where the tables name the peers' owners, one read of them answers
            // every connection of the round, so the round takes what the queue
            // holds, up to a bound on the descriptors held at once: a flood's
            // connections queued ahead of ours cost one read, not one each.
            const size_t cap = diagnostics_answer_ ? limits_.max_connections
                                                   : std::max(limits_.max_connections, kTableRoundConnections);
            std::vector<platform::OwnedFd> accepted;
            for (size_t round = 0; round < cap; ++round) {
                platform::OwnedFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!fd) break;
                accepted.push_back(std::move(fd));
            }
            std::vector<bool> own_users;
            if (!diagnostics_answer_) own_users = peers_are_own_user(accepted, connection_tables_);
            for (size_t k = 0; k < accepted.size(); ++k) {
                // Room first, then the peer's lookup of the diagnostics: a
                // connection refused for want of room costs no lookup.
                if (conns.size() >= limits_.max_connections) {
                    // Make room: another user's unfinished connection first, else the oldest unfinished one.
                    size_t victim = conns.size();
                    for (size_t i = 0; i < conns.size() && victim == conns.size(); ++i) {
                        if (conns[i]->phase == Conn::Phase::reading && !conns[i]->own_user) victim = i;
                    }
                    for (size_t i = 0; i < conns.size() && victim == conns.size(); ++i) {
                        if (conns[i]->phase == Conn::Phase::reading) victim = i;
                    }
                    if (victim == conns.size()) continue;
                    close_conn(victim);
                }
                auto c = std::make_unique<Conn>();
                c->own_user =
                    diagnostics_answer_ ? peer_is_own_user(accepted[k].get(), socket_diagnostics_) : own_users[k];
                c->fd = std::move(accepted[k]);
                c->deadline = Clock::now() + limits_.request_deadline;
                conns.push_back(std::move(c));
            }
        }
    }
    listen_fd_.reset();
    std::lock_guard lk(mu_);
    listen_ended_ = true;
    cv_.notify_all();
}

std::expected<std::optional<std::string>, std::string> CallbackListener::wait_first(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return taken_ || listen_ended_; });
    if (taken_) return std::optional<std::string>(target_);
    if (listen_ended_) {
        return std::unexpected(listen_error_.empty() ? std::string("the loopback listener stopped") : listen_error_);
    }
    return std::optional<std::string>{};
}

void CallbackListener::respond(std::optional<std::string> html) {
    {
        std::lock_guard lk(mu_);
        if (answered_) return;
        page_ = std::move(html);
        answered_ = true;
    }
    wake();
}

CallbackListener::~CallbackListener() {
    {
        std::lock_guard lk(mu_);
        closing_ = true;
    }
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
}

// ---- URL helpers --------------------------------------------------------------

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string browser_url(const std::string& base, uint16_t port, const PkceParams& p) {
    return base + "/auth/desktop?port=" + std::to_string(port) + "&dstate=" + percent_encode(p.state) +
           "&dchallenge=" + percent_encode(p.code_challenge);
}

namespace {

// application/x-www-form-urlencoded; the last of repeated names wins.
std::map<std::string, std::string> decode_query(std::string_view q) {
    std::map<std::string, std::string> m;
    size_t pos = 0;
    while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        if (amp == std::string_view::npos) amp = q.size();
        std::string_view piece = q.substr(pos, amp - pos);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string name = platform::percent_decode(piece.substr(0, eq), true);
            std::string value =
                eq == std::string_view::npos ? std::string() : platform::percent_decode(piece.substr(eq + 1), true);
            m[std::move(name)] = std::move(value);
        }
        pos = amp + 1;
    }
    return m;
}

// The query of "http://127.0.0.1:{port}{target}", or the parser's complaint.
std::expected<std::string, std::string> callback_query(std::string_view target) {
    if (!target.empty() && target[0] != '/' && target[0] != '?' && target[0] != '#') {
        return std::unexpected(std::string("invalid port number"));
    }
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7F) return std::unexpected(std::string("invalid character in the request target"));
    }
    size_t hash = target.find('#');
    if (hash != std::string_view::npos) target = target.substr(0, hash);
    size_t q = target.find('?');
    if (q == std::string_view::npos) return std::string();
    return std::string(target.substr(q + 1));
}

std::expected<AuthUser, std::string> exchange_code(const std::string& code, const PkceParams& params,
                                                   const SignInOptions& options) {
    platform::ordered_json body = platform::ordered_json::object();
    body["code"] = code;
    body["code_verifier"] = params.code_verifier;
    std::string text = body.dump(-1, ' ', false, platform::ordered_json::error_handler_t::replace);
    std::unique_ptr<HttpClient> client;
    try {
        client = std::make_unique<HttpClient>(options.exchange_limits);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Exchange request failed: ") + e.what());
    }
    auto r = client->post_json(api_base() + "/api/auth/device/exchange", text);
    std::fill(text.begin(), text.end(), '\0');
    if (!r) return std::unexpected("Exchange request failed: " + r.error().text);
    if (r->status < 200 || r->status > 299) {
        std::string b = r->body_error ? std::string() : r->body;
        return std::unexpected("Exchange failed (HTTP " + status_text(r->status) + "): " + excerpt(b));
    }
    if (r->body_error) return std::unexpected("Failed to parse exchange response: " + r->body_error->text);
    auto parsed = parse_exchange_response(r->body);
    std::fill(r->body.begin(), r->body.end(), '\0');
    if (!parsed) return std::unexpected("Failed to parse exchange response: " + parsed.error());
    auto stored = store_credentials(*parsed);
    if (!stored) return std::unexpected(stored.error());
    return parsed->user;
}

}  // namespace

std::expected<AuthUser, std::string> do_auth_flow(const PkceParams& params, uint16_t /*port*/,
                                                  std::unique_ptr<CallbackListener> listener,
                                                  const SignInOptions& options) {
    auto first = listener->wait_first(options.callback_wait);
    if (!first) return std::unexpected("Server error: " + first.error());
    if (!*first)
        return std::unexpected(std::string("Auth timed out \xE2\x80\x94 no callback received within 5 minutes"));
    auto query = callback_query(**first);
    if (!query) {
        listener->respond(std::nullopt);
        return std::unexpected("Invalid callback URL: " + query.error());
    }
    auto params_in = decode_query(*query);
    auto code = params_in.find("code");
    if (code == params_in.end()) {
        listener->respond(std::nullopt);
        return std::unexpected(std::string("Missing code parameter in callback"));
    }
    auto state = params_in.find("state");
    if (state == params_in.end()) {
        listener->respond(std::nullopt);
        return std::unexpected(std::string("Missing state parameter in callback"));
    }
    if (!equal_constant_time(state->second, params.state)) {
        listener->respond(std::string(kStateMismatchPage));
        return std::unexpected(std::string("State mismatch \xE2\x80\x94 possible CSRF attack"));
    }
    // The browser learns of success only once the credentials are stored.
    auto user = exchange_code(code->second, params, options);
    listener->respond(std::string(user ? kSuccessPage : kFailurePage));
    std::fill(code->second.begin(), code->second.end(), '\0');
    return user;
}

std::expected<void, std::string> start_auth(framework::AppHandle& app, framework::Runtime& runtime, AuthState& state,
                                            const SignInOptions& options) {
    PkceParams params;
    try {
        params = generate_pkce();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Failed to start sign-in: ") + e.what());
    }
    auto opened =
        CallbackListener::open(options.listener_limits, options.socket_diagnostics, options.connection_tables);
    if (!opened) {
        if (opened.error() == "Failed to get server address") return std::unexpected(opened.error());
        return std::unexpected("Failed to start loopback server: " + opened.error());
    }
    std::unique_ptr<CallbackListener> listener = std::move(*opened);
    uint16_t port = listener->port();
    {
        std::lock_guard lk(state.mu);
        state.params = params;
    }
    std::string url = browser_url(api_base(), port, params);
    auto shown = options.opener ? options.opener(url) : std::unexpected(std::string("no URL opener"));
    if (!shown) return std::unexpected("Failed to open browser: " + shown.error());

    framework::AppHandle* handle = &app;
    auto holder = std::make_shared<std::unique_ptr<CallbackListener>>(std::move(listener));
    bool spawned = runtime.spawn_blocking([params, port, holder, handle, options]() {
        platform::set_current_thread_name("auth-flow");
        std::expected<AuthUser, std::string> result = std::unexpected(std::string());
        try {
            result = do_auth_flow(params, port, std::move(*holder), options);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string("Sign-in failed: ") + e.what());
        } catch (...) {
            result = std::unexpected(std::string("Sign-in failed"));
        }
        if (result) {
            handle->emit("auth-success", platform::dump_compact(user_json(*result)));
        } else {
            platform::stderr_line("Auth flow error: " + result.error());
            handle->emit("auth-error", platform::dump_compact(platform::ordered_json(result.error())));
        }
    });
    if (!spawned) return std::unexpected(std::string("Failed to start sign-in: the runtime is shut down"));
    return {};
}

}  // namespace tv::auth
