// The standalone listener's table of live sessions: the keys the caps compare and
// the counts they read.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/session_table.h"

namespace {

// Builds the peer address that client_key reads. Text that parses as IPv4 fills a sockaddr_in with
// port 40000. Any other text must parse as IPv6 and gets port 40001 and scope 3, so the tests can
// show that neither the port nor the scope changes the key.
sockaddr_storage peer(const char* text) {
    sockaddr_storage storage{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(40000);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(40001);
        in6->sin6_scope_id = 3;
    }
    return storage;
}

// Renders a key through client_key_text into an INET6_ADDRSTRLEN buffer, which is large enough for
// the longest IPv6 text.
std::string text_of(const ClientKey& key) {
    char text[INET6_ADDRSTRLEN];
    client_key_text(key, text, sizeof text);
    return text;
}

// Compares only the address bytes of two keys, byte for byte. No other member of ClientKey affects
// the result.
bool same(const ClientKey& a, const ClientKey& b) {
    return std::memcmp(&a.address, &b.address, sizeof a.address) == 0;
}

TEST(SessionTable, AnIpv4MappedAddressIsItsIpv4Address) {
    ClientKey v4 = client_key(peer("192.0.2.7"));
    // The mapped text goes through the IPv6 branch of peer. It must still give the same key bytes
    // and the same dotted text as the plain IPv4 address.
    ClientKey mapped = client_key(peer("::ffff:192.0.2.7"));
    EXPECT_TRUE(same(v4, mapped));
    EXPECT_EQ(text_of(v4), "192.0.2.7");
    EXPECT_EQ(text_of(mapped), "192.0.2.7");
    // Ports and scopes are no part of the key.
    EXPECT_EQ(text_of(client_key(peer("2001:db8::1"))), "2001:db8::1");
    EXPECT_FALSE(same(client_key(peer("2001:db8::1")), client_key(peer("2001:db8::2"))));
    EXPECT_FALSE(same(v4, client_key(peer("192.0.2.8"))));
}

TEST(SessionTable, CountsInAllAndPerAddress) {
    // The table is opened with 3. Every check below passes a total cap of 3 and a per-address cap
    // of 2.
    ASSERT_TRUE(open_session_table(3));
    ClientKey a = client_key(peer("192.0.2.1"));
    ClientKey b = client_key(peer("::ffff:192.0.2.2"));
    EXPECT_EQ(check_session_limits(a, 3, 2), Refusal::none);
    add_session(101, a);
    add_session(102, a);
    EXPECT_EQ(check_session_limits(a, 3, 2), Refusal::too_many_from_address);
    EXPECT_EQ(check_session_limits(b, 3, 2), Refusal::none);
    // The session is added under the plain IPv4 form, yet it counts toward b because both forms
    // give the same key. Three live sessions now reach the total cap of 3, so b is refused for the
    // total even though it has only 1 session from its address.
    add_session(103, client_key(peer("192.0.2.2")));
    EXPECT_EQ(sessions_from(b), 1);
    EXPECT_EQ(check_session_limits(b, 3, 2), Refusal::too_many_sessions);
    // A pid is forgotten once; an unknown one changes nothing.
    EXPECT_TRUE(remove_session(101));
    EXPECT_FALSE(remove_session(101));
    EXPECT_FALSE(remove_session(999));
    // Only 101 went away, so 102 and 103 remain and a drops to 1, below its cap of 2.
    EXPECT_EQ(live_sessions(), 2);
    EXPECT_EQ(sessions_from(a), 1);
    EXPECT_EQ(check_session_limits(a, 3, 2), Refusal::none);
    EXPECT_TRUE(remove_session(103));
    EXPECT_TRUE(remove_session(102));
    EXPECT_EQ(live_sessions(), 0);
}

}  // namespace
