#include "auth/connection_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tv::auth {

namespace {

// An end as the kernel prints it: each 32-bit word of the address as the
// number it is in memory, in eight hexadecimal digits, then ":" and the port
// in four.
std::string table_text(TcpEnd end) {
    static const char* const hex = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i + 4 <= end.address.size(); i += 4) {
        uint32_t word = 0;
        std::memcpy(&word, end.address.data() + i, sizeof word);
        for (int shift = 28; shift >= 0; shift -= 4) s += hex[(word >> shift) & 15];
    }
    s += ':';
    for (int shift = 12; shift >= 0; shift -= 4) s += hex[(end.port >> shift) & 15];
    return s;
}

// A connection's two ends in `key`, as table_text writes them (the kernel's
// digits in upper case), apart by a blank.
void set_key(std::string& key, std::string_view local, std::string_view remote) {
    key.assign(local);
    key += ' ';
    key += remote;
    for (char& c : key) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
}

// A row is "sl local remote st tx:rx tr:when retransmits uid timeout inode
// ...", its fields apart by blanks. Its ends and what it says of them, or
// nullopt for any other line (the heading among them).
struct ListedRow {
    std::string_view local, remote;
    TcpRow row;
};
std::optional<ListedRow> listed_row(std::string_view line) {
    std::array<std::string_view, 8> fields;
    size_t count = 0;
    size_t pos = 0;
    while (count < fields.size()) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) break;
        size_t end = std::min(line.find(' ', pos), line.size());
        fields[count++] = line.substr(pos, end - pos);
        pos = end;
    }
    if (count < fields.size()) return std::nullopt;
    ListedRow listed{fields[1], fields[2], {}};
    unsigned long uid = 0;
    auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    // A row whose owner cannot be read is never taken for established.
    if (ec != std::errc() || ptr != fields[7].data() + fields[7].size()) return listed;
    listed.row.uid = static_cast<uid_t>(uid);
    listed.row.established = fields[3] == "01";
    return listed;
}

}  // namespace

void find_tcp_rows(int fd, std::span<const TcpConnection> wanted, std::span<std::optional<TcpRow>> rows) {
    // The wanted connections not found yet, by their ends: a row costs one
    // look-up however many are wanted.
    std::unordered_map<std::string, std::vector<size_t>> left;
    std::string key;
    for (size_t i = 0; i < wanted.size(); ++i) {
        set_key(key, table_text(wanted[i].local), table_text(wanted[i].remote));
        left[key].push_back(i);
    }
    std::fill(rows.begin(), rows.end(), std::nullopt);
    // Answers whether every wanted row is now found.
    auto take = [&](std::string_view line) {
        auto listed = listed_row(line);
        if (!listed) return false;
        set_key(key, listed->local, listed->remote);
        auto found = left.find(key);
        if (found == left.end()) return false;
        for (size_t i : found->second) rows[i] = listed->row;
        left.erase(found);
        return left.empty();
    };
    if (left.empty()) return;
    // A row is under 200 bytes; a line that fills a whole piece is no row and is skipped.
    std::string piece(size_t{16} * 1024, '\0');
    size_t held = 0;
    bool skipping = false;
    for (;;) {
        ssize_t n = ::read(fd, piece.data() + held, piece.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) {
            if (held > 0 && !skipping) take(std::string_view(piece.data(), held));
            return;
        }
        std::string_view text(piece.data(), held + static_cast<size_t>(n));
        size_t start = 0;
        for (size_t eol = text.find('\n'); eol != std::string_view::npos; eol = text.find('\n', start)) {
            std::string_view line = text.substr(start, eol - start);
            start = eol + 1;
            if (skipping) {
                skipping = false;
                continue;
            }
            if (take(line)) return;
        }
        held = text.size() - start;
        std::memmove(piece.data(), piece.data() + start, held);
        if (held == piece.size()) {
            skipping = true;
            held = 0;
        }
    }
}

std::optional<TcpRow> find_tcp_row(int fd, TcpEnd local, TcpEnd remote) {
    const TcpConnection wanted[] = {{local, remote}};
    std::optional<TcpRow> row;
    find_tcp_rows(fd, wanted, std::span(&row, 1));
    return row;
}

}  // namespace tv::auth
