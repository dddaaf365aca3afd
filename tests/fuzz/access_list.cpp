// The access lists (ftpusers, ftpchroot) and the network notation of their host
// parts.
//
// Input: one control byte, the user name up to the first LF, then the list. Bits
// 0-1 of the control byte give the client's address (127.0.0.1, ::1, none) and
// bit 2 the default result. The text after the name is also parsed on its own as
// an IPv4 and an IPv6 network.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/session.h"
#include "base/settings.h"
#include "fuzz_support.h"
#include "login/access_lists.h"
#include "platform/network_notation.h"

namespace {

constexpr const char* target = "access_list";
constexpr std::size_t guard_bytes = 8;

void set_client(int choice) {
    SocketAddress& address = connection.remote_addr;
    address = SocketAddress{};
    if (choice == 0) {
        address.in4.sin_family = AF_INET;
        address.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof(sockaddr_in);
    } else if (choice == 1) {
        address.in6.sin6_family = AF_INET6;
        address.in6.sin6_addr = in6addr_loopback;
        address.length = sizeof(sockaddr_in6);
    }
    std::strcpy(connection.client_name, choice == 1 ? "ip6-localhost" : "localhost");
}

// parse_network may write `size` bytes and no more; the bytes after them are a guard.
void parse_as_network(int family, const std::string& text) {
    const std::size_t size = family == AF_INET ? 4 : 16;
    unsigned char network[16 + guard_bytes];
    std::memset(network, 0xa5, sizeof network);
    int bits = parse_network(family, text.c_str(), network, size);
    int most = family == AF_INET ? 32 : 128;
    if (bits < -1 || bits > most) fuzz::finding(target, "a prefix length out of range");
    for (std::size_t i = size; i < sizeof network; ++i) {
        if (network[i] != 0xa5) fuzz::finding(target, "parse_network wrote past its buffer");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t control = 0;
    if (!fuzz::begin_input_with_control(data, size, control)) return 0;
    std::size_t name_length = 0;
    while (name_length < size && data[name_length] != '\n')
        ++name_length;
    std::string name = fuzz::text_of(data, name_length, 256);
    const std::size_t rest = name_length < size ? name_length + 1 : size;
    data += rest;
    size -= rest;

    set_client(control & 3);
    const int default_result = (control >> 2) & 1;
    fuzz::write_scratch_file("ftpusers", data, size);
    config_dir = fuzz::scratch_dir();
    char* class_word = nullptr;
    int result = check_access_file("ftpusers", name.c_str(), default_result, &class_word);
    if (result != 0 && result != 1) fuzz::finding(target, "a result that is neither 0 nor 1");
    std::free(class_word);

    std::string text = fuzz::text_of(data, size, 512);
    parse_as_network(AF_INET, text);
    parse_as_network(AF_INET6, text);
    return 0;
}
