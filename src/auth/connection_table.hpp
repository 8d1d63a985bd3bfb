#pragma once
// One connection's row in the kernel's text tables of TCP sockets
// (/proc/net/tcp, /proc/net/tcp6): where the kernel's socket diagnostics do
// not answer, the sign-in listener learns there who owns a peer's socket.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>

namespace tv::auth {

// One end of a TCP connection: its address as on the wire (4 bytes, or 16 for
// IPv6) and its port in host order.
struct TcpEnd {
    std::span<const uint8_t> address;
    uint16_t port = 0;
};

// What the table says of one connection.
struct TcpRow {
    bool established = false;  // state 01; a closed socket's row lingers in other states
    uid_t uid = 0;
};

// Reads table text from `fd` a piece at a time until the row of the socket
// whose local end is `local` and whose remote end is `remote` (both ends, both
// ports, exactly), and answers that row; nullopt when the table has no such
// row or cannot be read. Only one piece of the table is held at a time, and
// reading stops at the row.
std::optional<TcpRow> find_tcp_row(int fd, TcpEnd local, TcpEnd remote);

}  // namespace tv::auth
