// The sessions the standalone listener has running: one row per live child with
// the client address it serves, so that the listener can cap them in all and per
// address without asking anyone but itself.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// A client address as the caps compare it: the sixteen IPv6 bytes, an IPv4
// address in its IPv4-mapped form, so that one client counts once whichever
// socket it reached.
struct ClientKey {
    in6_addr address{};
};

// The key of `peer` (AF_INET or AF_INET6; any other family gives the all-zero key).
ClientKey client_key(const sockaddr_storage& peer);
// The key as numeric text for the log: dotted IPv4 for an IPv4 or IPv4-mapped
// address, IPv6 notation otherwise. Writes into `text` of `size` bytes.
void client_key_text(const ClientKey& key, char* text, std::size_t size);

// Why a connection is turned away.
enum class Refusal { none, too_many_sessions, too_many_from_address };

// Makes room for `capacity` sessions (the total cap); false when the memory
// cannot be had. Called once, before the first connection.
bool open_session_table(int capacity);
// Whether one more session from `key` stays within `max_sessions` in all and
// `max_per_address` from one address.
Refusal check_session_limits(const ClientKey& key, int max_sessions, int max_per_address);
// Records the child `pid` serving `key`. The caller has checked the limits, so
// there is room.
void add_session(pid_t pid, const ClientKey& key);
// Forgets the child `pid`; false when it was not recorded (then nothing changes).
bool remove_session(pid_t pid);
// The sessions recorded in all, and from `key`.
int live_sessions();
int sessions_from(const ClientKey& key);
