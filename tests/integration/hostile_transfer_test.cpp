// Transfers and data-connection commands against a hostile client: active-mode
// destinations that were not accepted or name another host or a privileged port
// (FTP bounce), a third host on the passive port, SITE RATEGET/RATEPUT against
// the class maximum, named pipes where files are expected, an upload aborted as its
// data ends, and STOU after REST.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "transfer_fixture.h"

namespace {

using HostileTransfer = TransferSite;

// --- FTP bounce ------------------------------------------------------------

// A data port for the server's active connections (-P). Without it the server binds
// its control port minus one, where a connection of an earlier test may have left a
// TIME_WAIT that refuses the bind (the server then retries for most of a minute). A
// port the system has just handed out to bind(2) has no such remains.
std::string free_data_port() {
    Endpoint endpoint{.family = AF_INET, .address = "127.0.0.1"};
    std::optional<Fd> probe = listen_on(endpoint);
    return probe ? std::to_string(endpoint.port) : "0";
}

// Nobody has connected to `listener`.
bool nothing_pending(int listener) {
    pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) == 0;
}

// "h1,h2,h3,h4" and "p1,p2" of an IPv4 endpoint.
std::string host_numbers(const Endpoint& endpoint) {
    std::string numbers = endpoint.address;
    for (char& c : numbers) {
        if (c == '.') c = ',';
    }
    return numbers;
}
std::string port_pair(const Endpoint& endpoint) {
    return std::to_string(endpoint.port / 256) + "," + std::to_string(endpoint.port % 256);
}

// The arguments of PORT, LPRT and EPRT for an IPv4 endpoint (EPRT's without its
// closing delimiter, which the caller adds or leaves out).
std::string port_numbers(const Endpoint& endpoint) {
    return host_numbers(endpoint) + "," + port_pair(endpoint);
}
std::string lprt_numbers(const Endpoint& endpoint) {
    return "4,4," + host_numbers(endpoint) + ",2," + port_pair(endpoint);
}
std::string eprt_fields(const Endpoint& endpoint) {
    return "|1|" + endpoint.address + "|" + std::to_string(endpoint.port);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// After a PORT to the client's own listener was accepted, lines that name another
// listener of the same host (the attacker's) and are not accepted, or that end
// active mode, must leave no destination in force: RETR then goes to the client's
// control address, where nothing listens (425), and reaches neither listener.
// Lines that name a third host (127.0.0.2) or a privileged port of the client's
// own address (1023, where a listener waits too), by any spelling the parser might
// wrap, truncate or misread, are refused the same way and reach nothing.
struct BounceCase {
    const char* label;
    // "{port}", "{lprt}" and "{eprt}" stand for the attacker's listener; "{tp}" for
    // the third host's port as a number and "{tp1},{tp2}" as PORT's two numbers.
    std::vector<std::string> lines;
    std::vector<int> codes;  // the reply to each line
    bool first_is_used;      // RETR still goes to the accepted destination
};

// The privileged port of the client's address that a listener watches.
constexpr std::uint16_t privileged_port = 1023;

const BounceCase bounce_cases[] = {
    {"AcceptedPortIsUsed", {}, {}, true},
    {"PortWithATrailingBlank", {"PORT {port} "}, {500}, false},
    {"PortWithASeventhNumber", {"PORT {port},1"}, {500}, false},
    {"LprtWithATrailingBlank", {"LPRT {lprt} "}, {500}, false},
    {"EprtWithATrailingDelimiterMissing", {"EPRT {eprt}"}, {500}, false},
    {"EprtWithoutArgument", {"EPRT"}, {500}, false},
    // EPSV ALL refuses new destinations; the one accepted before it stays in force
    // (the status report shows it as the EPRT line of "EPSV only mode").
    {"EpsvAllKeepsTheAcceptedDestination", {"EPSV ALL"}, {200}, true},
    {"MalformedPortAfterEpsvAll", {"EPSV ALL", "PORT {port} "}, {200, 500}, false},
    {"RefusedPortAfterEpsvAll", {"EPSV ALL", "PORT {port}"}, {200, 501}, false},
    // A third host, plainly and through numbers that wrap to it.
    {"PortToAThirdHost", {"PORT 127,0,0,2,{tp1},{tp2}"}, {500}, false},
    {"LprtToAThirdHost", {"LPRT 4,4,127,0,0,2,2,{tp1},{tp2}"}, {500}, false},
    {"EprtToAThirdHost", {"EPRT |1|127.0.0.2|{tp}|"}, {500}, false},
    {"PortHostNumber258", {"PORT 127,0,0,258,{tp1},{tp2}"}, {500}, false},
    {"PortHostNumberNegative", {"PORT 127,0,0,-254,{tp1},{tp2}"}, {500}, false},
    {"PortHostNumberHuge", {"PORT 127,0,0,4294967298,{tp1},{tp2}"}, {500}, false},
    {"PortHostNumberLeadingZeros", {"PORT 127,0,0,002,{tp1},{tp2}"}, {500}, false},
    {"PortWithBlanksInside", {"PORT 127, 0,0,2,{tp1},{tp2}"}, {500}, false},
    {"PortWithAnExtraField", {"PORT 127,0,0,2,{tp1},{tp2},1"}, {500}, false},
    {"PortWithAFieldMissing", {"PORT 127,0,2,{tp1},{tp2}"}, {500}, false},
    {"EprtAddressWithLeadingZeros", {"EPRT |1|127.000.000.002|{tp}|"}, {500}, false},
    {"EprtFamily3", {"EPRT |3|127.0.0.2|{tp}|"}, {522}, false},
    {"EprtMappedThirdHost", {"EPRT |2|::ffff:127.0.0.2|{tp}|"}, {500}, false},
    {"LprtFamily6WithAnIpv4Length", {"LPRT 6,4,127,0,0,2,2,{tp1},{tp2}"}, {500}, false},
    {"LprtMappedThirdHost",
     {"LPRT 6,16,0,0,0,0,0,0,0,0,0,0,255,255,127,0,0,2,2,{tp1},{tp2}"},
     {500},
     false},
    {"EprtToAThirdHostAfterEpsvAll", {"EPSV ALL", "EPRT |1|127.0.0.2|{tp}|"}, {200, 501}, false},
    // The client's own address, but a privileged port, however the port is spelt.
    {"PortToAPrivilegedPort", {"PORT 127,0,0,1,3,255"}, {500}, false},
    {"PortNumber256", {"PORT 127,0,0,1,259,255"}, {500}, false},
    {"PortNumberNegative", {"PORT 127,0,0,1,-253,255"}, {500}, false},
    {"LprtToAPrivilegedPort", {"LPRT 4,4,127,0,0,1,2,3,255"}, {500}, false},
    {"LprtPortOfThreeBytes", {"LPRT 4,4,127,0,0,1,3,0,3,255"}, {500}, false},
    {"EprtToAPrivilegedPort", {"EPRT |1|127.0.0.1|1023|"}, {500}, false},
    {"EprtPort65536Plus1023", {"EPRT |1|127.0.0.1|66559|"}, {500}, false},
    {"EprtPortNegative", {"EPRT |1|127.0.0.1|-64513|"}, {500}, false},
    {"EprtPortLeadingZeros", {"EPRT |1|127.0.0.1|0001023|"}, {500}, false},
    {"EprtPortWithABlank", {"EPRT |1|127.0.0.1| 1023|"}, {500}, false},
    {"EprtPortHuge", {"EPRT |1|127.0.0.1|18446744073709552639|"}, {500}, false},
    {"EprtMappedPrivilegedPort", {"EPRT |2|::ffff:127.0.0.1|1023|"}, {500}, false},
};

TEST_F(HostileTransfer, ActiveDestinationsThatWereNotAcceptedAreNeverUsed) {
    for (const BounceCase& c : bounce_cases) {
        SCOPED_TRACE(c.label);
        auto server = session(false, {"-P", free_data_port()});
        ASSERT_NE(server, nullptr);
        FtpClient& client = server->client();
        Endpoint first = client.local_endpoint();
        first.port = 0;
        Endpoint attacker = first;
        Endpoint third{.family = AF_INET, .address = "127.0.0.2"};
        Endpoint low{.family = AF_INET, .address = "127.0.0.1", .port = privileged_port};
        std::optional<Fd> first_listener = listen_on(first);
        std::optional<Fd> attacker_listener = listen_on(attacker);
        std::optional<Fd> third_listener = listen_on(third);
        std::optional<Fd> low_listener = listen_on(low);
        ASSERT_TRUE(first_listener && attacker_listener && third_listener && low_listener);
        ASSERT_EQ(client.command("PORT " + port_numbers(first)).raw,
                  "200 PORT command successful.\r\n");

        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            std::string line = c.lines[i];
            replace_all(line, "{port}", port_numbers(attacker));
            replace_all(line, "{lprt}", lprt_numbers(attacker));
            replace_all(line, "{eprt}", eprt_fields(attacker));
            replace_all(line, "{tp1}", std::to_string(third.port / 256));
            replace_all(line, "{tp2}", std::to_string(third.port % 256));
            replace_all(line, "{tp}", std::to_string(third.port));
            EXPECT_EQ(client.command(line).code, c.codes[i]) << line;
        }
        Reply retr = client.command("RETR /pub/small.txt");
        EXPECT_TRUE(nothing_pending(attacker_listener->get()))
            << "the server connected to the attacker's listener";
        EXPECT_TRUE(nothing_pending(third_listener->get()))
            << "the server connected to a third host";
        EXPECT_TRUE(nothing_pending(low_listener->get()))
            << "the server connected to a privileged port";
        if (c.first_is_used) {
            EXPECT_EQ(retr.code, 150);
            EXPECT_FALSE(nothing_pending(first_listener->get()));
            EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
        } else {
            EXPECT_EQ(retr.code, 425) << retr;
            EXPECT_TRUE(nothing_pending(first_listener->get()))
                << "a destination given up was used";
            EXPECT_EQ(client.command("NOOP").raw, "200 NOOP command successful.\r\n");
        }
    }
}

// --- passive port stealing --------------------------------------------------

// A third host (127.0.0.2) connects to the passive port before the client does:
// the server takes that connection first, finds the peer is not the client's host,
// closes it and answers 425, so the thief gets no byte of a download and puts no
// byte into an upload. The listener is gone then: the client asks for a passive
// port again, and that transfer is its own.
// What arrives on `fd` until the other end closes or resets it (the server closes
// a connection with unread data in it by a reset); -1 when it stays open.
long bytes_until_closed(int fd) {
    long total = 0;
    Deadline deadline(default_timeout);
    while (wait_ready(fd, POLLIN, deadline)) {
        char buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return total;
        total += got;
    }
    return -1;
}

struct StealCase {
    const char* label;
    const char* passive;   // PASV or EPSV
    const char* transfer;  // RETR or STOR
};

const StealCase steal_cases[] = {
    {"DownloadOverPasv", "PASV", "RETR /pub/small.txt"},
    {"DownloadOverEpsv", "EPSV", "RETR /pub/small.txt"},
    {"UploadOverPasv", "PASV", "STOR /incoming/stolen"},
    {"UploadOverEpsv", "EPSV", "STOR /incoming/stolen"},
};

TEST_F(HostileTransfer, ThirdHostOnThePassivePortGetsNothing) {
    for (const StealCase& c : steal_cases) {
        SCOPED_TRACE(c.label);
        auto server = session();
        ASSERT_NE(server, nullptr);
        FtpClient& client = server->client();
        ASSERT_EQ(client.command("TYPE I").code, 200);
        Reply offer = client.command(c.passive);
        std::optional<Endpoint> port = parse_pasv_reply(offer);
        if (std::string(c.passive) == "EPSV") {
            std::optional<std::uint16_t> number = parse_epsv_reply(offer);
            ASSERT_TRUE(number) << offer;
            port = client.peer_endpoint();
            port->port = *number;
        }
        ASSERT_TRUE(port) << offer;

        std::optional<Fd> thief = connect_to(*port, default_timeout, {.source = "127.0.0.2"});
        ASSERT_TRUE(thief);
        write_all(thief->get(), "STOLEN upload\n");
        EXPECT_EQ(client.command(c.transfer).raw, "425 Can't open data connection.\r\n");
        EXPECT_EQ(bytes_until_closed(thief->get()), 0) << "the third host got data";
        // The upload's file was made before the data connection failed; it stays
        // empty.
        EXPECT_EQ(file_content(site.root_path("incoming/stolen")), "")
            << "the third host's upload was stored";

        // The client's turn: the listener was closed, a new one serves it.
        if (std::string(c.transfer).starts_with("RETR")) {
            auto [done, data] = client.receive_passive(c.transfer);
            EXPECT_EQ(done.code, 226) << done;
            EXPECT_EQ(data, "line one\nline two\n");
        } else {
            EXPECT_EQ(client.send_passive("STOR /incoming/mine", "mine\n").code, 226);
            EXPECT_EQ(file_content(site.root_path("incoming/mine")), "mine\n");
            unlink(site.root_path("incoming/stolen").c_str());
            unlink(site.root_path("incoming/mine").c_str());
        }
    }
}

// --- SITE RATEGET and RATEPUT ----------------------------------------------

// A class with "rateget"/"rateput" sets both the rate and the most a client may ask
// for; 0 would mean no limit at all, so it is refused like a rate above the most.
struct RateCase {
    const char* line;
    const char* reply;
};

const RateCase guest_rate_cases[] = {
    {"SITE RATEGET 0", "501 RATEGET 0 is less than 1.\r\n"},
    {"SITE RATEPUT 0", "501 RATEPUT 0 is less than 1.\r\n"},
    {"SITE RATEGET 4k", "501 RATEGET 4096 is greater than 2048.\r\n"},
    {"SITE RATEGET", "200 Current RATEGET is 2048 bytes/sec\r\n"},
    {"SITE RATEPUT", "200 Current RATEPUT is 2048 bytes/sec\r\n"},
    {"SITE RATEGET 1k", "200 RATEGET set to 1024 bytes/sec\r\n"},
    {"SITE RATEGET 0", "501 RATEGET 0 is less than 1.\r\n"},
    {"SITE RATEGET", "200 Current RATEGET is 1024 bytes/sec\r\n"},
};

TEST_F(HostileTransfer, SiteRatesCannotLiftTheClassLimit) {
    site.write_etc("wharfd.conf", "rateget guest 2k\nrateput guest 2k\n");
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    for (const RateCase& c : guest_rate_cases)
        EXPECT_EQ(client.command(c.line).raw, c.reply) << c.line;
    Reply status = client.command("STAT");
    EXPECT_NE(status.raw.find("\r\n    Rate get limit: 1024 bytes/sec\r\n"), std::string::npos)
        << status;
    EXPECT_NE(status.raw.find("\r\n    Rate put limit: 2048 bytes/sec\r\n"), std::string::npos)
        << status;

    // A class without a limit keeps 0 as "unlimited".
    auto real = session(true);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(real->client().command("SITE RATEGET 0").raw, "200 RATEGET set to 0 bytes/sec\r\n");
}

// --- named pipes -----------------------------------------------------------

// A named pipe where a file is expected: with nobody at its other end an open that
// waits would hold the session for ever, before any type check and with no alarm.
struct PipeCase {
    const char* label;
    std::vector<std::string> lines;  // the last one names the pipe
    std::string reply;
};

TEST_F(HostileTransfer, NamedPipesDoNotHoldTheSession) {
    ASSERT_EQ(mkfifo(site.root_path("pub/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(site.root_path("incoming/pipe").c_str(), 0666), 0);
    ASSERT_EQ(chmod(site.root_path("incoming/pipe").c_str(), 0666), 0);  // past the umask
    const PipeCase cases[] = {
        {"Retr", {"RETR /pub/pipe"}, "550 /pub/pipe: Not a plain file.\r\n"},
        {"AsciiSize", {"TYPE A", "SIZE /pub/pipe"}, "550 /pub/pipe: not a plain file.\r\n"},
        {"Stor", {"STOR /incoming/pipe"}, "553 /incoming/pipe: No such device or address.\r\n"},
        {"Appe", {"APPE /incoming/pipe"}, "553 /incoming/pipe: No such device or address.\r\n"},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto server = session();
        ASSERT_NE(server, nullptr);
        FtpClient& client = server->client();
        for (std::size_t i = 0; i + 1 < c.lines.size(); ++i)
            client.command(c.lines[i]);
        EXPECT_EQ(client.command(c.lines.back()).raw, c.reply);
        EXPECT_EQ(client.command("NOOP").raw, "200 NOOP command successful.\r\n");
    }
}

// --- an upload aborted as its data ends ------------------------------------

std::string read_proc(pid_t pid, const char* name) {
    return file_content("/proc/" + std::to_string(pid) + "/" + name);
}

// Polls `condition` every 10 ms for at most five seconds.
bool wait_for(const std::function<bool()>& condition) {
    for (int round = 0; round < 500; ++round) {
        if (condition()) return true;
        wait_ready(-1, 0, Deadline(Millis(10)));
    }
    return false;
}

// Every byte sent on `fd` has been acknowledged, so the receiving kernel has it (and
// has raised SIGURG for an urgent mark among it).
bool all_acknowledged(int fd) {
    int queued = -1;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
}

// The server sleeps in a read of a descriptor other than the control connection
// (the data connection, whose queue is then empty) with no signal waiting for it:
// any SIGURG sent so far has been handled. /proc/<pid>/syscall is "0 0x<fd> ..."
// for read(fd, ...); the state in /proc/<pid>/stat is S while it sleeps.
bool sleeps_reading_data(pid_t pid) {
    std::string status = read_proc(pid, "status");
    if (status.find("\nSigPnd:\t0000000000000000\n") == std::string::npos ||
        status.find("\nShdPnd:\t0000000000000000\n") == std::string::npos)
        return false;
    // An upload into a file waits in splice (the socket's pages go to the file
    // through a pipe); others wait in read. Either way not on the control connection.
    std::string call = read_proc(pid, "syscall");
    std::string splice_call = std::to_string(SYS_splice) + " ";
    bool reading = call.starts_with("0 ") || call.starts_with(splice_call);
    if (!reading || call.starts_with("0 0x0 ") || call.starts_with(splice_call + "0x0 "))
        return false;
    std::string stat = read_proc(pid, "stat");
    std::size_t end_of_name = stat.rfind(") ");
    return end_of_name != std::string::npos && stat.compare(end_of_name + 2, 2, "S ") == 0;
}

// The client sends an urgent ABOR and then closes the data connection: the server
// meets the end of the data before its next look at the urgent mark. The abort must
// still be answered as an abort and logged as incomplete, in both representations.
TEST_F(HostileTransfer, UploadAbortedAsItsDataEndsIsNotComplete) {
    for (const char* type : {"TYPE I", "TYPE A"}) {
        SCOPED_TRACE(type);
        std::string log_path = site.file_path("xferlog");
        unlink(log_path.c_str());
        auto server = session(false, {"-L", log_path});
        ASSERT_NE(server, nullptr);
        FtpClient& client = server->client();
        EXPECT_EQ(client.command(type).code, 200);
        std::optional<Fd> up = client.open_passive();
        ASSERT_TRUE(up);
        std::string target = std::string("/incoming/aborted-") + type[5];
        EXPECT_EQ(client.command("STOR " + target).code, 150);
        EXPECT_TRUE(write_all(up->get(), std::string(3000, 'a')));
        // The server has taken every byte and waits for more...
        ASSERT_TRUE(wait_for(
            [&] { return all_acknowledged(up->get()) && sleeps_reading_data(server->pid()); }));
        EXPECT_TRUE(client.send_urgent_line("ABOR"));
        // ...and has taken the urgent mark's signal, still waiting for data.
        ASSERT_TRUE(wait_for(
            [&] { return all_acknowledged(client.fd()) && sleeps_reading_data(server->pid()); }));
        up->reset();
        EXPECT_EQ(client.read_reply().raw, "426 Transfer aborted. Data connection closed.\r\n");
        EXPECT_EQ(client.read_reply().raw, "226 Abort successful\r\n");
        EXPECT_EQ(client.command("NOOP").raw, "200 NOOP command successful.\r\n");
        client.command("QUIT");
        server->wait_exit();
        std::string record = file_content(log_path);
        EXPECT_TRUE(record.ends_with(" " + target + (type[5] == 'A' ? " a" : " b") +
                                     " _ i a guest@example.org FTP 0 * i\n"))
            << record;
    }
}

// A STOR over an existing file whose data connection a third host takes first: the
// transfer fails with 425 and the file keeps every byte, so whoever reaches the
// passive port first cannot empty the client's file. Before, the file was emptied
// when STOR opened it, before its data connection existed. The client's own STOR
// then replaces it, shorter content and all.
TEST_F(HostileTransfer, UploadWithoutADataConnectionLeavesTheOldFileWhole) {
    const std::string precious = "precious content, longer than what replaces it\n";
    site.add_file("incoming/precious", precious, {.mode = 0644, .uid = bob_uid});
    std::string target = site.root_path("incoming/precious");
    auto server = session(true);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    ASSERT_EQ(client.command("TYPE I").code, 200);
    for (const char* type : {"I", "A"}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(client.command(std::string("TYPE ") + type).code, 200);
        std::optional<Endpoint> port = parse_pasv_reply(client.command("PASV"));
        ASSERT_TRUE(port);
        std::optional<Fd> thief = connect_to(*port, default_timeout, {.source = "127.0.0.2"});
        ASSERT_TRUE(thief);
        EXPECT_EQ(client.command("STOR " + target).raw, "425 Can't open data connection.\r\n");
        EXPECT_EQ(file_content(target), precious);
    }
    ASSERT_EQ(client.command("TYPE I").code, 200);
    EXPECT_EQ(client.send_passive("STOR " + target, "new\n").code, 226);
    EXPECT_EQ(file_content(target), "new\n");
}

// --- STOU after REST -------------------------------------------------------

// STOU never writes into a file that existed before it; a restart point, which only
// has a meaning in such a file, is refused and forgotten.
TEST_F(HostileTransfer, StouAfterRestLeavesExistingFilesAlone) {
    site.add_file("incoming/existing", "somebody else's upload\n", {.mode = 0666});
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("TYPE I");
    for (const char* target : {"/incoming/existing", "/incoming/new"}) {
        SCOPED_TRACE(target);
        std::optional<Fd> up = client.open_passive();
        ASSERT_TRUE(up);
        EXPECT_EQ(client.command("REST 5").code, 350);
        Reply stou = client.command(std::string("STOU ") + target);
        if (stou.code == 150) {
            write_all(up->get(), "OVERWRITTEN");
            up->reset();
            client.read_reply();
        }
        EXPECT_EQ(stou.raw, std::string("550 ") + target + ": Restart not allowed with STOU.\r\n");
    }
    EXPECT_EQ(file_content(site.root_path("incoming/existing")), "somebody else's upload\n");
    struct stat st {};
    EXPECT_NE(stat(site.root_path("incoming/new").c_str(), &st), 0);

    // The restart point was forgotten: the next STOU makes a new file.
    std::optional<Fd> up = client.open_passive();
    ASSERT_TRUE(up);
    EXPECT_EQ(client.command("STOU /incoming/existing").code, 150);
    EXPECT_TRUE(write_all(up->get(), "mine"));
    up->reset();
    EXPECT_EQ(client.read_reply().raw,
              "226 Transfer complete (unique file name:/incoming/existing.1).\r\n");
    EXPECT_EQ(file_content(site.root_path("incoming/existing")), "somebody else's upload\n");
    EXPECT_EQ(file_content(site.root_path("incoming/existing.1")), "mine");
}

}  // namespace
