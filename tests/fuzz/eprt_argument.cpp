// The EPRT argument "<d>proto<d>address<d>port<d>" and the check of the address
// it gives against the control connection's.
//
// Input: one control byte, then the argument. Bits 0-1 of the control byte give the
// client's address: 127.0.0.1, ::1, ::ffff:127.0.0.1 or none.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "base/session.h"
#include "fuzz_support.h"
#include "transfer/active.h"
#include "transfer/data_channel.h"

namespace {

constexpr const char* target = "eprt_argument";

// Gives both ends of the control connection the same address, so a comparison against either one
// sees the chosen client; choice 3 leaves both zeroed, with no family and length 0.
void set_client(int choice) {
    SocketAddress& address = connection.remote_addr;
    // Cleared first, so bytes of the other family's fields from an earlier input cannot linger
    // behind a shorter address.
    address = SocketAddress{};
    switch (choice) {
        case 0:
            address.in4.sin_family = AF_INET;
            address.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.length = sizeof(sockaddr_in);
            break;
        case 1:
        case 2:
            address.in6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, choice == 1 ? "::1" : "::ffff:127.0.0.1", &address.in6.sin6_addr);
            address.length = sizeof(sockaddr_in6);
            break;
        default:
            break;
    }
    connection.local_addr = address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::begin_input();
    // An empty input has no control byte; begin_input has still run, so no replies of the previous
    // input remain.
    if (size == 0) return 0;
    set_client(data[0] & 3);
    std::string argument = fuzz::text_of(data + 1, size - 1, 1024);

    SocketAddress candidate;
    // A zero return is acceptance; the candidate must then be one of the two family and length
    // pairs before the port check compares it with the connection's address.
    if (cmd_eprt(argument.c_str(), candidate) == 0) {
        bool consistent =
            (candidate.family() == AF_INET && candidate.length == sizeof(sockaddr_in)) ||
            (candidate.family() == AF_INET6 && candidate.length == sizeof(sockaddr_in6));
        if (!consistent) fuzz::finding(target, "an accepted address of no known family or length");
        check_port_command("EPRT", -1, candidate);
    } else if (!data_channel.use_default_dest) {
        fuzz::finding(target, "a refused argument left a destination in force");
    }
    const std::string shown = fuzz::replies();
    fuzz::check_reply_lines(target, shown);
    // Acceptance and refusal alike must end in exactly one final reply; -1 from final_replies (no
    // final last line) fails here too.
    if (fuzz::final_replies(shown) != 1) fuzz::finding(target, "not exactly one final reply");
    return 0;
}
