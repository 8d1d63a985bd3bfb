#pragma once
// Connections' rows in the kernel's text tables of TCP sockets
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

// One connection: the socket whose local end is `local` and whose remote end
// is `remote`.
struct TcpConnection {
    TcpEnd local;
    TcpEnd remote;
};

// Reads table text from `fd` a piece at a time, in one pass, until the rows of
// all the `wanted` connections (both ends, both ports, exactly) were found:
// rows[i] answers wanted[i] (the two the same size), nullopt when the table has
// no such row or cannot be read up to it. Only one piece of the table is held
// at a time, and reading stops at the last wanted row.
void find_tcp_rows(int fd, std::span<const TcpConnection> wanted, std::span<std::optional<TcpRow>> rows);

// The row of one connection, as find_tcp_rows finds it.
std::optional<TcpRow> find_tcp_row(int fd, TcpEnd local, TcpEnd remote);

}  // namespace tv::auth
