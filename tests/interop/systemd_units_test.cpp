// The systemd service units as this build makes them: they start the program
// where the build installs it, systemd's own assessment finds them fenced in, and
// the capability bounding set they give the server is the one it needs. Every
// kind of login works inside exactly that set with no_new_privs, and each
// capability of the set is missed by some login when it is taken away.
//
// No service manager runs the units here (scripts/check-units boots one for
// that); setpriv applies the two restrictions a process can apply to itself
// before it starts the server.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "interop_fixture.h"

namespace {

const std::string source_dir = WHARFD_SOURCE_DIR;

std::string built_unit(const std::string& build_dir, const std::string& unit) {
    return build_dir + "/packaging/systemd/" + unit;
}

// The value of the line "<key>=..." of a unit's text, if it has one.
std::optional<std::string> unit_setting(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> result;
    for (std::string word; stream >> word;)
        result.push_back(word);
    return result;
}

// A package configures the build with its own prefix; the units must follow it.
TEST(SystemdUnits, StartTheProgramWhereThePrefixInstallsIt) {
    ClientHome home;
    ASSERT_TRUE(home.ok());
    std::string configured = home.dir() + "/configured";
    ClientResult result = run_client(home,
                                     {.argv = {"cmake", "-S", source_dir, "-B", configured,
                                               "-DCMAKE_INSTALL_PREFIX=/usr", "-DWHARFD_TESTS=OFF"},
                                      .timeout = Millis(120000)},
                                     nullptr);
    ASSERT_TRUE(result.succeeded()) << result;
    struct Case {
        const char* unit;
        const char* exec_start;
    } cases[] = {
        {"wharfd.service", "/usr/sbin/wharfd -D -f -l -n -L /var/log/xferlog"},
        {"wharfd@.service", "/usr/sbin/wharfd -l -n -L /var/log/xferlog"},
    };
    for (const Case& c : cases) {
        std::string text = read_file(built_unit(configured, c.unit)).value_or("");
        EXPECT_EQ(unit_setting(text, "ExecStart"), c.exec_start) << c.unit << "\n" << text;
    }
}

// systemd-analyze rates a unit's exposure from 0 (fenced in) to 10: 9.6 for the
// units without a sandbox, 3.1 with it (systemd 252). A change that loosens the
// sandbox must show up here.
TEST(SystemdUnits, ServiceUnitsAreFencedIn) {
    ClientHome home;
    ASSERT_TRUE(home.ok());
    for (const char* unit : {"wharfd.service", "wharfd@.service"}) {
        // The threshold is the figure times ten.
        ClientResult result =
            run_client(home,
                       {.argv = {"systemd-analyze", "security", "--offline=true", "--threshold=31",
                                 "--no-pager", built_unit(WHARFD_BUILD_DIR, unit)}},
                       nullptr);
        EXPECT_TRUE(result.succeeded()) << unit << "\n" << result;
        EXPECT_NE(result.output.find("Overall exposure level for "), std::string::npos) << result;
    }
    // Both servers, standalone and per connection, are fenced in alike.
    std::string standalone = read_file(built_unit(WHARFD_BUILD_DIR, "wharfd.service")).value_or("");
    std::string per_connection =
        read_file(built_unit(WHARFD_BUILD_DIR, "wharfd@.service")).value_or("");
    auto sandbox = [](const std::string& text) {
        std::size_t start = text.find("# Sandbox.");
        if (start == std::string::npos) return std::string();
        std::size_t end = text.find("\n[", start);
        std::string block =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        return block.substr(0, block.find_last_not_of('\n') + 1);
    };
    EXPECT_NE(sandbox(standalone), "");
    EXPECT_EQ(sandbox(standalone), sandbox(per_connection));
}

// The sessions below run on the FTP port, each in a network namespace of its own
// (a port cannot be bound again while the last connection to it waits out its
// TIME_WAIT), so their active-mode data connections come from port 20.
constexpr std::uint16_t control_port = 21;
constexpr int data_port = control_port - 1;

// The calling process in a fresh network namespace with its loopback up, for the
// holder's lifetime.
class PrivateNetwork {
public:
    PrivateNetwork() : original_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (!original_.valid() || unshare(CLONE_NEWNET) != 0) return;
        entered_ = true;
        Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        up_ = fd.valid() && ioctl(fd.get(), SIOCGIFFLAGS, &request) == 0 &&
              (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
               ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0);
    }
    ~PrivateNetwork() {
        if (entered_ && setns(original_.get(), CLONE_NEWNET) != 0)
            ADD_FAILURE() << "cannot return to the original network namespace";
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;
    bool ok() const { return entered_ && up_; }

private:
    Fd original_;
    bool entered_ = false;
    bool up_ = false;
};

int server_port_of(const Fd& connection) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(connection.get(), reinterpret_cast<sockaddr*>(&peer), &length) < 0) return -1;
    return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
}

// One kind of login and what it does; `round` keeps the names of the runs apart.
// Returns what went wrong, or "" when everything worked.
struct Flow {
    const char* label;
    std::string (*run)(FtpClient& client, const TestSite& site, const std::string& round);
};

// Collects the replies of a dialogue and says whether each had the code expected.
struct Dialogue {
    FtpClient& client;
    std::string trail{};
    bool expect(const Reply& reply, int code) {
        trail += reply.raw.empty() ? std::string("(no reply)\n") : reply.raw;
        return reply.code == code;
    }
    bool login(const std::string& user, const std::string& password) {
        return expect(client.read_reply(), 220) && expect(client.command("USER " + user), 331) &&
               expect(client.command("PASS " + password), 230) &&
               expect(client.command("TYPE I"), 200);
    }
};

// A real user: upload in passive mode, download in active mode, the data
// connection coming from the privileged data port.
std::string real_user(FtpClient& client, const TestSite&, const std::string& round) {
    Dialogue d{client};
    std::string name = "real-" + round + ".txt";
    if (!d.login("bob", "secret") || !d.expect(client.send_passive("STOR " + name, "bob's\n"), 226))
        return d.trail;
    std::optional<ActiveListener> active = ActiveListener::open(client);
    if (!active) return d.trail + "no active listener";
    if (!d.expect(client.command("PORT " + active->port_argument()), 200) ||
        !d.expect(client.command("RETR " + name), 150))
        return d.trail;
    std::optional<Fd> data = active->accept();
    if (!data) return d.trail + "no data connection";
    int from = server_port_of(*data);
    std::optional<std::string> content = read_stream(data->get());
    if (!d.expect(client.read_reply(), 226)) return d.trail;
    if (from != data_port) return d.trail + "data from port " + std::to_string(from);
    if (content != "bob's\n") return d.trail + "downloaded " + content.value_or("nothing");
    return "";
}

// A chroot user whose home only its owner may enter: the server changes root into
// it while it is still root.
std::string chroot_user(FtpClient& client, const TestSite& site, const std::string& round) {
    Dialogue d{client};
    std::string name = "chroot-" + round + ".txt";
    if (!d.login("carol", "carols") || !d.expect(client.command("PWD"), 257) ||
        !d.expect(client.send_passive("STOR /" + name, "carol's\n"), 226))
        return d.trail;
    if (read_file(site.root_path("home/carol/" + name)) != "carol's\n")
        return d.trail + "the upload is not in the home directory";
    return "";
}

// An anonymous guest: download from the area, upload into its incoming directory.
std::string guest(FtpClient& client, const TestSite& site, const std::string& round) {
    Dialogue d{client};
    std::string name = "guest-" + round + ".txt";
    if (!d.login("ftp", "guest@example.org")) return d.trail;
    auto [sent, content] = client.receive_passive("RETR /pub/hello.txt");
    if (!d.expect(sent, 226)) return d.trail;
    if (content != "hello\n") return d.trail + "downloaded " + content;
    if (!d.expect(client.send_passive("STOR /incoming/" + name, "guest's\n"), 226)) return d.trail;
    if (read_file(site.root_path("incoming/" + name)) != "guest's\n")
        return d.trail + "the upload is not in the incoming directory";
    return "";
}

const Flow flows[] = {
    {"real user", real_user},
    {"chroot user", chroot_user},
    {"guest", guest},
};

// setpriv's spelling of a capability: CAP_SYS_CHROOT is sys_chroot.
std::string setpriv_name(const std::string& capability) {
    std::string name = capability.rfind("CAP_", 0) == 0 ? capability.substr(4) : capability;
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Runs `flow` in a server whose bounding set is `capabilities` and that has
// no_new_privs. Returns what went wrong, "" when it worked; what the harness
// reports as a failure (a connection that broke, say) counts as going wrong.
std::string run_flow(const TestSite& site, const Flow& flow,
                     const std::vector<std::string>& capabilities, const std::string& round) {
    std::string bounding = "--bounding-set=-all";
    for (const std::string& capability : capabilities)
        bounding += ",+" + setpriv_name(capability);
    PrivateNetwork network;
    if (!network.ok()) return std::string("no private network: ") + std::strerror(errno);
    testing::TestPartResultArray reported;
    std::string outcome;
    {
        testing::ScopedFakeTestPartResultReporter intercept(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        auto server = ServerProcess::start(
            site,
            {.arguments = {bounding, "--no-new-privs", "--", WHARFD_BINARY, "-c", site.etc_path()},
             .config_dir_option = false,
             .program = "/usr/bin/setpriv",
             .port = control_port});
        outcome = server == nullptr ? "not started" : flow.run(server->client(), site, round);
    }
    for (int i = 0; i < reported.size(); ++i)
        outcome += std::string("\n[harness] ") + reported.GetTestPartResult(i).message();
    return outcome;
}

TEST(SystemdUnits, BoundingSetIsWhatTheLoginsNeed) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.add_user({.name = "bob", .password = "secret"});
    site.add_user({.name = "carol", .password = "carols"});
    ASSERT_EQ(chmod(site.root_path("home/carol").c_str(), 0700), 0);
    site.write_etc("ftpusers", "ftp allow\nanonymous allow\nbob allow\ncarol allow\n");
    site.write_etc("ftpchroot", "carol\n");
    site.write_etc("wharfd.conf", "upload guest on\nmodify guest off\n");
    site.add_file("pub/hello.txt", "hello\n");
    site.add_dir("incoming", {.uid = ftp_uid, .gid = ftp_gid});

    std::string unit = read_file(built_unit(WHARFD_BUILD_DIR, "wharfd@.service")).value_or("");
    std::optional<std::string> setting = unit_setting(unit, "CapabilityBoundingSet");
    ASSERT_TRUE(setting.has_value()) << unit;
    std::vector<std::string> capabilities = words(*setting);
    ASSERT_FALSE(capabilities.empty());
    EXPECT_EQ(unit_setting(read_file(built_unit(WHARFD_BUILD_DIR, "wharfd.service")).value_or(""),
                           "CapabilityBoundingSet"),
              setting);
    EXPECT_EQ(unit_setting(unit, "NoNewPrivileges"), "yes");

    // Enough: every login works with the set.
    std::vector<const Flow*> working;
    for (const Flow& flow : flows) {
        std::string outcome = run_flow(site, flow, capabilities, "all");
        EXPECT_EQ(outcome, "") << flow.label;
        if (outcome.empty()) working.push_back(&flow);
    }

    // No more than needed: without any one capability of it, a login that worked
    // with the whole set fails.
    for (const std::string& dropped : capabilities) {
        std::vector<std::string> kept;
        for (const std::string& capability : capabilities) {
            if (capability != dropped) kept.push_back(capability);
        }
        std::string failed;
        for (const Flow* flow : working) {
            if (!run_flow(site, *flow, kept, "without-" + setpriv_name(dropped)).empty())
                failed += std::string(failed.empty() ? "" : ", ") + flow->label;
        }
        EXPECT_NE(failed, "") << "every login works without " << dropped;
        std::printf("without %s: %s\n", dropped.c_str(),
                    failed.empty() ? "every login works" : (failed + " fail").c_str());
    }
}

}  // namespace
