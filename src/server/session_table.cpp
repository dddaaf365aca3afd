// The table of the standalone listener's live sessions. It is a plain array sized
// once by the total cap: every row is a live child, so the cap also bounds the
// table, and a scan of a few hundred rows per accepted connection costs nothing
// next to the fork that follows.
#include "server/session_table.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

struct SessionRow {
    pid_t pid = 0;
    ClientKey key{};
};

SessionRow* rows = nullptr;  // the first `row_count` rows are live children
int row_capacity = 0;
int row_count = 0;

bool same_key(const ClientKey& a, const ClientKey& b) {
    return std::memcmp(&a.address, &b.address, sizeof a.address) == 0;
}

bool is_ipv4_mapped(const in6_addr& address) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.s6_addr, prefix, sizeof prefix) == 0;
}

}  // namespace

ClientKey client_key(const sockaddr_storage& peer) {
    ClientKey key;
    if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        key.address = in6.sin6_addr;
    } else if (peer.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(peer);
        key.address.s6_addr[10] = 0xff;
        key.address.s6_addr[11] = 0xff;
        std::memcpy(&key.address.s6_addr[12], &in4.sin_addr, sizeof in4.sin_addr);
    }
    return key;
}

void client_key_text(const ClientKey& key, char* text, std::size_t size) {
    const char* done = nullptr;
    auto length = static_cast<socklen_t>(size);
    if (is_ipv4_mapped(key.address))
        done = inet_ntop(AF_INET, &key.address.s6_addr[12], text, length);
    else
        done = inet_ntop(AF_INET6, &key.address, text, length);
    if (done == nullptr && size > 0) std::strncpy(text, "?", size);
}

bool open_session_table(int capacity) {
    rows = static_cast<SessionRow*>(std::calloc(static_cast<std::size_t>(capacity), sizeof *rows));
    if (rows == nullptr) return false;
    row_capacity = capacity;
    row_count = 0;
    return true;
}

Refusal check_session_limits(const ClientKey& key, int max_sessions, int max_per_address) {
    if (row_count >= max_sessions || row_count >= row_capacity) return Refusal::too_many_sessions;
    if (sessions_from(key) >= max_per_address) return Refusal::too_many_from_address;
    return Refusal::none;
}

void add_session(pid_t pid, const ClientKey& key) {
    if (row_count >= row_capacity) return;
    rows[row_count] = {.pid = pid, .key = key};
    ++row_count;
}

bool remove_session(pid_t pid) {
    for (int i = 0; i < row_count; ++i) {
        if (rows[i].pid != pid) continue;
        // Order does not matter: the last row takes the place of the one removed.
        rows[i] = rows[row_count - 1];
        --row_count;
        return true;
    }
    return false;
}

int live_sessions() { return row_count; }

int sessions_from(const ClientKey& key) {
    int count = 0;
    for (int i = 0; i < row_count; ++i)
        count += same_key(rows[i].key, key) ? 1 : 0;
    return count;
}
