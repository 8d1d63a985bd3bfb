/*
 * Checks the lookup of TCP connections in text tables laid out like Linux's /proc/net/tcp and
 * tcp6. Each test joins a heading and rows into a table, puts it in a memory file and hands the
 * descriptor to find_tcp_row or find_tcp_rows. A connection is keyed by the address and port of
 * both ends; the answer is nullopt without a usable row, otherwise whether it is established and
 * which user owns it. The descriptor's offset after the call shows how far the reader went, so it
 * has to be taken before the close.
 */
#include "auth/connection_table.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using tv::auth::find_tcp_row;
using tv::auth::find_tcp_rows;
using tv::auth::TcpConnection;
using tv::auth::TcpEnd;
using tv::auth::TcpRow;

constexpr std::array<uint8_t, 4> kLoopback{127, 0, 0, 1};
// The IPv4-mapped form ::ffff:127.0.0.1. Swapped word by word, its last two words print as
// FFFF0000 and 0100007F, which are the ends of the long addresses below.
constexpr std::array<uint8_t, 16> kMappedLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
// ::1, whose last word 00 00 00 01 prints as 01000000.
constexpr std::array<uint8_t, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The table text in a file of its own, read from its start.
int table_file(const std::string& text) {
    int fd = ::memfd_create("tcp-table", MFD_CLOEXEC);
    if (fd < 0) return -1;
    // Writing leaves the offset at the end, so without the seek back the reader would find
    // nothing. A short write counts as a failure, since a cut table would test something else.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

const std::string kHeading4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kHeading6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// A row as the kernel writes it.
std::string row(const char* local, const char* remote, const char* state, unsigned uid) {
    // snprintf would cut a longer line silently, but an IPv6 row takes only about 180 characters.
    // The state is two hex digits, and the owner is padded to five places as in the real table.
    char line[256];
    std::snprintf(line, sizeof line,
                  "   7: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 1034924 1 00000000df5e304f 20 0 "
                  "0 10 -1\n",
                  local, remote, state, uid);
    return line;
}

// The line must not be empty, since pop_back on an empty string is undefined.
std::string without_line_end(std::string line) {
    line.pop_back();
    return line;
}

// The peer 127.0.0.1:41394 (A1B2) connected to us at 127.0.0.1:40000 (9C40).
TEST(ConnectionTable, FindsOnlyTheExactConnectionsRow) {
    // Unlike addresses, ports are printed as plain hex numbers without a byte swap: 0xA1B2 is
    // 41394 and 0x9C40 is 40000.
    const TcpEnd peer{kLoopback, 41394}, us{kLoopback, 40000};
    const TcpEnd mapped_peer{kMappedLoopback, 41394}, mapped_us{kMappedLoopback, 40000};
    const TcpEnd v6_peer{kIpv6Loopback, 41394}, v6_us{kIpv6Loopback, 40000};
    const std::string mapped_table =
        kHeading6 + row("0000000000000000FFFF00000100007F:A1B2", "0000000000000000FFFF00000100007F:9C40", "01", 1000);
    struct Case {
        const char* name;
        std::string table;
        // The wanted row belongs to the peer's socket, so the peer is the local end and we are the
        // remote one.
        TcpEnd local, remote;
        std::optional<TcpRow> expected;
    };
    // State 01 is established. A matching row in another state, or with an owner that is no
    // number, is still found but answers false and 0, so it vouches for no user. A row that ends
    // before the owner field counts as no row at all. Address families are kept apart: a plain
    // IPv4 key does not match the mapped IPv6 row of the same address.
    const Case cases[] = {
        {"exact, established", kHeading4 + row("0100007F:A1B2", "0100007F:9C40", "01", 1000), peer, us,
         TcpRow{true, 1000}},
        {"exact, lower-case digits", kHeading4 + row("0100007f:a1b2", "0100007f:9c40", "01", 1000), peer, us,
         TcpRow{true, 1000}},
        {"exact among others",
         kHeading4 + row("0100007F:9C40", "00000000:0000", "0A", 0) + row("0100007F:A1B3", "0100007F:9C40", "01", 7) +
             row("0100007F:A1B2", "0100007F:9C40", "01", 1000) + row("0100007F:A1B4", "0100007F:9C40", "01", 8),
         peer, us, TcpRow{true, 1000}},
        {"peer's port differs", kHeading4 + row("0100007F:A1B3", "0100007F:9C40", "01", 1000), peer, us, std::nullopt},
        {"our port differs", kHeading4 + row("0100007F:A1B2", "0100007F:9C41", "01", 1000), peer, us, std::nullopt},
        {"peer's address differs", kHeading4 + row("0200007F:A1B2", "0100007F:9C40", "01", 1000), peer, us,
         std::nullopt},
        {"our address differs", kHeading4 + row("0100007F:A1B2", "0200007F:9C40", "01", 1000), peer, us, std::nullopt},
        // Our own side of the connection, owned by us: the reversed ends never stand for the peer's.
        {"the connection seen from our side", kHeading4 + row("0100007F:9C40", "0100007F:A1B2", "01", 0), peer, us,
         std::nullopt},
        {"closed by the peer (FIN_WAIT2)", kHeading4 + row("0100007F:A1B2", "0100007F:9C40", "05", 0), peer, us,
         TcpRow{false, 0}},
        {"closed (TIME_WAIT)", kHeading4 + row("0100007F:A1B2", "0100007F:9C40", "06", 0), peer, us, TcpRow{false, 0}},
        {"owner unreadable",
         kHeading4 + "   7: 0100007F:A1B2 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  10x0        0 1\n",
         peer, us, TcpRow{false, 0}},
        {"row cut short", kHeading4 + "   7: 0100007F:A1B2 0100007F:9C40 01 00000000:00000000\n", peer, us,
         std::nullopt},
        {"last row without a line end", kHeading4 + without_line_end(row("0100007F:A1B2", "0100007F:9C40", "01", 1000)),
         peer, us, TcpRow{true, 1000}},
        {"IPv4-mapped IPv6", mapped_table, mapped_peer, mapped_us, TcpRow{true, 1000}},
        {"IPv6 row for a mapped key of another address",
         kHeading6 + row("0000000000000000FFFF00000200007F:A1B2", "0000000000000000FFFF00000100007F:9C40", "01", 1000),
         mapped_peer, mapped_us, std::nullopt},
        {"IPv6 loopback",
         kHeading6 + row("00000000000000000000000001000000:A1B2", "00000000000000000000000001000000:9C40", "01", 42),
         v6_peer, v6_us, TcpRow{true, 42}},
        {"IPv4 key against an IPv6 row", mapped_table, peer, us, std::nullopt},
        {"empty table", "", peer, us, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = table_file(c.table);
        ASSERT_GE(fd, 0);
        auto got = find_tcp_row(fd, c.local, c.remote);
        ::close(fd);
        // Stops the test on a mismatch, so that below a found row also means an expected one and
        // both can be dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->established, c.expected->established);
            EXPECT_EQ(got->uid, c.expected->uid);
        }
    }
}

// A table of many rows is read in pieces: rows that straddle two pieces are
// found, an over-long line is skipped, and reading stops at the row.
TEST(ConnectionTable, ReadsALargeTableInPiecesUpToTheRow) {
    const TcpEnd peer{kLoopback, 41394}, us{kLoopback, 40000};
    std::string filler;
    // An IPv4 row takes 131 characters, so the filler is about 131 KB. Its port 1234 differs from
    // the peer's, so none of its rows can match.
    for (int i = 0; i < 1000; ++i) filler += row("0100007F:1234", "0100007F:9C40", "06", 0);
    const std::string match = row("0100007F:A1B2", "0100007F:9C40", "01", 1000);
    // The valid row text follows 40000 other characters without a line end between them. A reader
    // that dropped the first part of the line and parsed the rest as a new one would wrongly find
    // it.
    const std::string overlong = std::string(40000, 'x') + " " + match;
    // Skews of 0, 37, 74, 111 and 148 shift the rows against the reader's pieces by more than one
    // whole row, so the cuts fall at different places within a row.
    for (size_t skew = 0; skew < 150; skew += 37) {
        SCOPED_TRACE(skew);
        std::string table = kHeading4;
        // The padding is a line of its own made of spaces, which the reader has to pass over.
        table.append(skew, ' ').append("\n").append(filler).append(match).append(filler);
        int fd = table_file(table);
        ASSERT_GE(fd, 0);
        auto got = find_tcp_row(fd, peer, us);
        // Seeking by 0 from the current position reports the offset without moving it.
        off_t stopped_at = ::lseek(fd, 0, SEEK_CUR);
        ::close(fd);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->established);
        EXPECT_EQ(got->uid, 1000u);
        // The whole table is longer than this bound by the skew, a line end and the matching row.
        // An offset below it therefore proves that the second filler was not read to its end.
        EXPECT_LT(stopped_at, static_cast<off_t>(kHeading4.size() + 2 * filler.size())) << "read past the row";
    }
    int fd = table_file(kHeading4 + overlong + filler);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(find_tcp_row(fd, peer, us).has_value()) << "a row's text inside an over-long line";
    ::close(fd);
}

// Several connections' rows in one pass of the table: each found whatever the
// order, a missing one answered nullopt, and reading stops at the last wanted
// row (a long tail of other rows follows every table here) unless one is
// missing.
TEST(ConnectionTable, FindsTheRowsOfSeveralConnectionsInOnePass) {
    const TcpEnd us{kLoopback, 40000}, mapped_us{kMappedLoopback, 40000};
    const TcpConnection a{{kLoopback, 41394}, us}, b{{kLoopback, 41395}, us}, c{{kLoopback, 41396}, us};
    const TcpConnection mapped_a{{kMappedLoopback, 41394}, mapped_us};
    const std::string row_a = row("0100007F:A1B2", "0100007F:9C40", "01", 1000);
    const std::string row_b = row("0100007F:A1B3", "0100007F:9C40", "06", 0);
    const std::string row_c = row("0100007F:A1B4", "0100007F:9C40", "01", 7);
    std::string tail;
    for (int i = 0; i < 1000; ++i) tail += row("0100007F:1234", "0100007F:9C40", "06", 0);
    struct Case {
        const char* name;
        std::string table;
        std::vector<TcpConnection> wanted;
        // Answers stand in the order of the wanted list, not in that of the table.
        std::vector<std::optional<TcpRow>> expected;
    };
    // A connection asked for twice gets its answer in both places. In the mapped case the IPv4 key
    // stays unanswered although the mapped key of the same address is found, so that table must be
    // read to its end.
    const Case cases[] = {
        {"all found, in another order than the table's",
         kHeading4 + row_c + row_a + row_b,
         {a, b, c},
         {TcpRow{true, 1000}, TcpRow{false, 0}, TcpRow{true, 7}}},
        {"one missing", kHeading4 + row_c + row_a, {a, b, c}, {TcpRow{true, 1000}, std::nullopt, TcpRow{true, 7}}},
        {"the same connection twice", kHeading4 + row_a, {a, a}, {TcpRow{true, 1000}, TcpRow{true, 1000}}},
        {"IPv4-mapped IPv6",
         kHeading6 + row("0000000000000000FFFF00000100007F:A1B2", "0000000000000000FFFF00000100007F:9C40", "01", 1000),
         {mapped_a, a},
         {TcpRow{true, 1000}, std::nullopt}},
        {"nothing wanted", kHeading4 + row_a, {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string table = k.table + tail;
        int fd = table_file(table);
        ASSERT_GE(fd, 0);
        // The caller sizes the answers to match the wanted list; entries left untouched stay
        // nullopt.
        std::vector<std::optional<TcpRow>> got(k.wanted.size());
        find_tcp_rows(fd, k.wanted, got);
        off_t stopped_at = ::lseek(fd, 0, SEEK_CUR);
        ::close(fd);
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(got[i].has_value(), k.expected[i].has_value());
            if (got[i]) {
                EXPECT_EQ(got[i]->established, k.expected[i]->established);
                EXPECT_EQ(got[i]->uid, k.expected[i]->uid);
            }
        }
        // all_of is true for an empty list, so with nothing wanted the reader must also stop
        // before the end.
        const bool all_found = std::ranges::all_of(k.expected, [](const auto& r) { return r.has_value(); });
        if (all_found) EXPECT_LT(stopped_at, static_cast<off_t>(table.size())) << "read past the last wanted row";
        else EXPECT_EQ(stopped_at, static_cast<off_t>(table.size())) << "stopped before the end without a row";
    }
}

}  // namespace
