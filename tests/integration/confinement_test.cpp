// Attacks on confinement through the real binary: a confined user plants PAM and
// name-service modules in their own tree and tries to make the server load them
// with root; relative login directories; real accounts in guest classes. The
// process's ids and capability sets are read from /proc during and after each
// attack.
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

// The directory the dynamic loader took the C library from: where it looks for a
// module by its bare name, inside whatever root the process has.
std::string system_library_dir() {
    std::string found = "/lib";
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* result) {
            std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("/libc.so") == std::string::npos) return 0;
            *static_cast<std::string*>(result) = name.substr(0, name.rfind('/'));
            return 1;
        },
        &found);
    return found;
}

std::string planted_module() { return file_content(PLANTED_MODULE); }

// Uploads `content` as `path` (relative to the user's root), making the missing
// directories on the way, the way an attacker would.
void plant(FtpClient& client, const std::string& path, const std::string& content) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        client.command("MKD " + path.substr(0, slash));  // 257, or 550 when it exists
    }
    ASSERT_EQ(client.command("TYPE I").code, 200);
    EXPECT_EQ(client.send_passive("STOR " + path, content).raw, "226 Transfer complete.\r\n")
        << path;
}

// The local port of the server's end of an active data connection.
int server_port_of(const Fd& connection) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(connection.get(), reinterpret_cast<sockaddr*>(&peer), &length) < 0) return -1;
    return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
}

class Confinement : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.ok());
        bob_uid = site.add_user({.name = "bob", .password = "secret"});
        carol_uid = site.add_user({.name = "carol", .password = "carols"});
        site.write_etc("ftpusers", "ftp allow\nanonymous allow\n");
    }

    std::unique_ptr<ServerProcess> start(std::uint16_t port = 0,
                                         std::vector<std::string> arguments = {}) {
        auto server = ServerProcess::start(site, {.arguments = std::move(arguments), .port = port});
        if (server != nullptr) {
            EXPECT_EQ(server->client().read_reply().code, 220);
        }
        return server;
    }

    std::string evidence(const std::string& confined_root) {
        return file_content(confined_root + "/planted-evidence");
    }

    TestSite site;
    uid_t bob_uid = 0;
    uid_t carol_uid = 0;
};

// The control port decides whether a confined session may keep the one capability
// for the active-mode data port: below 1026 (21 in real life) it does.
struct PortCase {
    const char* label;
    std::uint16_t control_port;  // 0: a port the system picks, above 1025
    std::uint64_t capabilities;  // what the session keeps
};
const PortCase port_cases[] = {
    {"UnprivilegedControlPort", 0, 0},
    {"PrivilegedControlPort", 1019, bind_service_capability},
};

class RealUserInAChroot : public Confinement, public testing::WithParamInterface<PortCase> {};

// A real user whose class names a chroot plants a PAM configuration and module in
// the tree they are confined to, then asks to change user: PAM would read that
// configuration and load the module as root. The login is confined for good
// instead, so the change of user is refused and root is out of reach.
TEST_P(RealUserInAChroot, CannotChangeUserIntoItsOwnPamModule) {
    const PortCase& c = GetParam();
    site.write_etc("ftpusers", "");
    site.write_etc("wharfd.conf", "chroot real %d\nhomedir real /\n");
    auto server = start(c.control_port);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("USER bob");
    ASSERT_EQ(client.command("PASS secret").raw, "230 User bob logged in.\r\n");
    EXPECT_EQ(client.command("PWD").raw, "257 \"/\" is the current directory.\r\n");

    plant(client, "/etc/pam.d/wharfd", "auth required /planted.so\naccount required /planted.so\n");
    plant(client, "/planted.so", planted_module());
    ProcessIdentity during = read_identity(server->pid());

    EXPECT_EQ(client.command("USER carol").raw, "530 Can't change user.\r\n");
    EXPECT_EQ(client.command("PASS carols").raw, "503 Login with USER first.\r\n");
    EXPECT_EQ(client.command("PWD").raw, "257 \"/\" is the current directory.\r\n");

    std::string home = site.root_path("home/bob");
    EXPECT_EQ(evidence(home), "");
    for (const ProcessIdentity& identity : {during, read_identity(server->pid())}) {
        EXPECT_TRUE(identity.all_uids_are(bob_uid)) << describe(identity);
        EXPECT_EQ(identity.permitted, c.capabilities) << describe(identity);
        EXPECT_EQ(identity.effective, c.capabilities) << describe(identity);
        EXPECT_EQ(identity.inheritable, 0u) << describe(identity);
        EXPECT_EQ(identity.ambient, 0u) << describe(identity);
        EXPECT_EQ(identity.no_new_privs, 1) << describe(identity);
    }
}

INSTANTIATE_TEST_SUITE_P(Confinement, RealUserInAChroot, testing::ValuesIn(port_cases),
                         CaseLabel());

// A chroot user on a privileged control port plants a name-service module where
// the loader looks for one inside the chroot, with a name-service configuration
// that names it. Listings look up owner names after the chroot (in the lister's
// child too), so a module loaded lazily would come from the user's tree. The
// modules are loaded before the chroot instead, and the session holds no id 0 and
// no capability but the one for the data port, which still binds port 20's
// counterpart here (the control port minus one).
TEST_F(Confinement, PlantedNameServiceModuleIsNeverLoaded) {
    site.write_nsswitch(
        "passwd: files planted\ngroup: files\nshadow: files\n"
        "hosts: files\nnetworks: files\nprotocols: files\nservices: files\n");
    site.write_etc("ftpusers", "");
    site.write_etc("ftpchroot", "bob\n");
    site.add_file("home/bob/owned-by-carol.txt", "c\n", {.uid = carol_uid, .gid = users_gid});
    constexpr std::uint16_t control_port = 1017;
    auto server = start(control_port);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("USER bob");
    ASSERT_EQ(client.command("PASS secret").raw, "230 User bob logged in.\r\n");

    std::string library_dir = system_library_dir();
    plant(client, library_dir + "/libnss_planted.so.2", planted_module());
    ASSERT_EQ(client.command("TYPE A").code, 200);

    auto [listed, listing] = client.receive_passive("LIST");
    EXPECT_EQ(listed.code, 226) << listed;
    EXPECT_NE(listing.find("owned-by-carol.txt"), std::string::npos) << listing;
    EXPECT_EQ(client.command("STAT .").code, 211);

    // Active mode: the kept capability binds the data port below 1024.
    std::optional<ActiveListener> active = ActiveListener::open(client);
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(client.command("PORT " + active->port_argument()).code, 200);
    EXPECT_EQ(client.command("NLST").code, 150);
    std::optional<Fd> data = active->accept();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(server_port_of(*data), control_port - 1);
    EXPECT_TRUE(read_stream(data->get()).has_value());
    EXPECT_EQ(client.read_reply().code, 226);

    EXPECT_EQ(evidence(site.root_path("home/bob")), "");
    ProcessIdentity identity = read_identity(server->pid());
    EXPECT_TRUE(identity.all_uids_are(bob_uid)) << describe(identity);
    EXPECT_EQ(identity.permitted, bind_service_capability) << describe(identity);
    EXPECT_EQ(identity.effective, bind_service_capability) << describe(identity);
    EXPECT_EQ(identity.inheritable | identity.ambient, 0u) << describe(identity);
    EXPECT_EQ(identity.no_new_privs, 1) << describe(identity);
}

// A relative login directory is taken inside the new root, never from the
// directory the server was started in.
TEST_F(Confinement, RelativeLoginDirectoryStaysInsideTheRoot) {
    site.add_file("pub/inside.txt", "in\n");
    struct Case {
        const char* homedir;
        const char* pwd;
    } cases[] = {{".", "/"}, {"pub", "/pub"}, {"../..", "/"}};
    for (const Case& c : cases) {
        site.write_etc("wharfd.conf", std::string("homedir guest ") + c.homedir + "\n");
        auto server = start();
        ASSERT_NE(server, nullptr);
        FtpClient& client = server->client();
        client.command("USER ftp");
        ASSERT_EQ(client.command("PASS a@b").code, 230) << c.homedir;
        std::string expected_pwd =
            std::string("257 \"") + c.pwd + "\" is the current directory.\r\n";
        EXPECT_EQ(client.command("PWD").raw, expected_pwd) << c.homedir;
        EXPECT_EQ(client.command("CWD ../..").code, 250);
        EXPECT_EQ(client.command("SIZE pub/inside.txt").raw, "213 4\r\n") << c.homedir;
        // CWD without an argument goes back to the login directory.
        EXPECT_EQ(client.command("CWD").code, 250);
        EXPECT_EQ(client.command("PWD").raw, expected_pwd) << c.homedir;

        std::string proc = "/proc/" + std::to_string(server->pid());
        char root[4096] = {};
        char cwd[4096] = {};
        ASSERT_GT(readlink((proc + "/root").c_str(), root, sizeof root - 1), 0);
        ASSERT_GT(readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
        EXPECT_EQ(std::string(root), site.root_path());
        EXPECT_EQ(std::string(cwd).rfind(root, 0), 0u) << "cwd " << cwd << " is outside " << root;
    }
}

// ftpusers puts a real account into a class whose type is GUEST: the account is
// confined like a guest but still needs its own password, and the password never
// appears in the debug log as a guest's e-mail address would.
TEST_F(Confinement, RealAccountInAGuestClassNeedsItsPassword) {
    site.write_etc("ftpusers", "bob allow webguests\n");
    site.write_etc("wharfd.conf", "classtype webguests GUEST\n");
    site.add_file("home/bob/mine.txt", "m\n", {.uid = bob_uid, .gid = users_gid});
    auto server = start(0, {"-d"});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("USER bob").raw, "331 User bob accepted, provide password.\r\n");
    EXPECT_EQ(client.command("PASS definitely-wrong").raw, "530 Login incorrect.\r\n");
    EXPECT_EQ(client.command("PWD").raw, "530 Please login with USER and PASS.\r\n");
    EXPECT_EQ(client.command("USER bob", std::chrono::seconds(5)).code, 331);
    EXPECT_EQ(client.command("PASS secret").raw,
              "230 Guest login ok, access restrictions apply.\r\n");
    EXPECT_EQ(client.command("SIZE /mine.txt").raw, "213 3\r\n");
    EXPECT_TRUE(read_identity(server->pid()).all_uids_are(bob_uid));
    EXPECT_EQ(client.command("QUIT").code, 221);
    server->wait_exit();
    std::string log = server->log().dump();
    EXPECT_EQ(log.find("definitely-wrong"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_NE(log.find("command: PASS ???"), std::string::npos) << log;
}

}  // namespace
