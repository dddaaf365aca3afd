// What each kind of login may do, read from /proc: the session's ids, groups and
// capability sets after the login, in the forked lister child while it waits for a
// stopped session to take its output, and in a program started for the user (a conversion
// that reports its own). Each case prints its row, so the table of what every
// process holds can be read off a test run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>
#include <csignal>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

// Every capability this machine has: a root process holds them all.
std::uint64_t full_set() { return read_identity(getpid()).bounding; }

constexpr gid_t extra_gid = 3000;  // a supplementary group of bob's
// Entries enough that their long listing fills the pipe to a stopped session, so
// the lister child waits in write.
constexpr int listed_entries = 6000;

struct LoginKind {
    const char* label;
    const char* ftpchroot;
    const char* wharfd_conf;
    const char* user;
    const char* password;
    const char* root;  // relative to the site's root/, "" for no change of root
    // A privileged control port, or 0 for one the system picks. Each case has its
    // own, which nothing else in the suite uses (the cases run in parallel); its
    // lower neighbour is the active data port.
    std::uint16_t privileged_port;
};

constexpr const char* guest_conf = "modify guest on\n";

const LoginKind login_kinds[] = {
    {"RealUnprivilegedPort", "", "", "bob", "secret", "", 0},
    {"RealPrivilegedPort", "", "", "bob", "secret", "", 1005},
    {"RealWithChrootUnprivilegedPort", "", "chroot real %d\n", "bob", "secret", "home/bob", 0},
    {"RealWithChrootPrivilegedPort", "", "chroot real %d\n", "bob", "secret", "home/bob", 1007},
    {"ChrootUnprivilegedPort", "bob\n", "", "bob", "secret", "home/bob", 0},
    {"ChrootPrivilegedPort", "bob\n", "", "bob", "secret", "home/bob", 1009},
    {"GuestUnprivilegedPort", "", guest_conf, "ftp", "guest@example.org", "", 0},
    {"GuestPrivilegedPort", "", guest_conf, "ftp", "guest@example.org", "", 1011},
};

class IdentityTable : public testing::TestWithParam<LoginKind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.ok());
        bob_uid = site.add_user({.name = "bob", .password = "secret"});
        site.add_group("bobsextra", extra_gid, {"bob"});
        site.write_etc("ftpusers", "ftp allow\nanonymous allow\n");
    }

    bool guest() const { return std::string(GetParam().user) == "ftp"; }

    // The directory the login starts in, as the test sees it.
    std::string login_dir() const {
        return guest() ? site.root_path() : site.root_path("home/bob");
    }

    // Many entries with long names in `many/` of the login directory.
    bool make_many_entries() {
        std::string dir = login_dir() + "/many";
        if (mkdir(dir.c_str(), 0755) != 0) return false;
        for (int i = 0; i < listed_entries; ++i) {
            std::string name =
                dir + "/entry-with-a-rather-long-name-to-fill-buffers-" + std::to_string(i);
            std::ofstream(name).put('x');
        }
        return true;
    }

    TestSite site;
    uid_t bob_uid = 0;
};

void print_row(const char* kind, const char* process, const ProcessIdentity& identity) {
    std::cout << "| " << kind << " | " << process << " | " << describe(identity) << " |\n";
}

TEST_P(IdentityTable, EachProcessHoldsOnlyWhatItNeeds) {
    const LoginKind& kind = GetParam();
    bool confined = std::string(kind.root) != "" || guest();
    uid_t uid = guest() ? ftp_uid : bob_uid;
    gid_t gid = guest() ? ftp_gid : users_gid;
    site.write_etc("ftpchroot", kind.ftpchroot);
    // The program named by the conversion lies in the login directory; a confined
    // session sees it at the top of its root.
    ASSERT_TRUE(site.add_file(std::string(guest() ? "" : "home/bob/") + "identity_report",
                              file_content(IDENTITY_REPORT_BINARY), {.mode = 0755}));
    std::string program = confined ? "/identity_report" : login_dir() + "/identity_report";
    site.write_etc("wharfd.conf", std::string(kind.wharfd_conf) + "sendbufsize all 4096\n" +
                                      "conversion all .report f . " + program + " %s\n");
    ASSERT_TRUE(site.add_file(std::string(guest() ? "" : "home/bob/") + "mine.txt", "m\n"));
    ASSERT_TRUE(make_many_entries());

    auto server = ServerProcess::start(site, {.port = kind.privileged_port});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    ASSERT_EQ(client.read_reply().code, 220);
    ProcessIdentity before = read_identity(server->pid());
    client.command(std::string("USER ") + kind.user);
    ASSERT_EQ(client.command(std::string("PASS ") + kind.password).code, 230);

    // The session.
    ProcessIdentity session = read_identity(server->pid());
    print_row(kind.label, "before login", before);
    print_row(kind.label, "session", session);
    EXPECT_TRUE(before.all_uids_are(0)) << describe(before);
    std::uint64_t bind = kind.privileged_port ? bind_service_capability : 0;
    if (confined) {
        EXPECT_TRUE(session.all_uids_are(uid)) << describe(session);
        EXPECT_EQ(session.gids, std::vector<long>(4, gid)) << describe(session);
        EXPECT_EQ(session.permitted, bind) << describe(session);
        EXPECT_EQ(session.effective, bind) << describe(session);
        EXPECT_EQ(session.no_new_privs, 1) << describe(session);
    } else {
        // A real user's session keeps root as its real and saved id (to bind the
        // data port and to change user) and works with the user's effective ids.
        EXPECT_EQ(session.uids, (std::vector<long>{0, uid, 0, uid})) << describe(session);
        EXPECT_EQ(session.gids, (std::vector<long>{0, gid, 0, gid})) << describe(session);
        EXPECT_EQ(session.permitted, full_set()) << describe(session);
        EXPECT_EQ(session.effective, 0u) << describe(session);
    }
    EXPECT_EQ(session.inheritable | session.ambient, 0u) << describe(session);
    if (!guest()) {
        EXPECT_EQ(session.groups, (std::vector<long>{users_gid, extra_gid})) << describe(session);
    }

    // The lister child, held in write by a client that does not read.
    ASSERT_EQ(client.command("TYPE A").code, 200);
    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    ASSERT_EQ(client.command("LIST many").code, 150);
    // The session stops copying; the lister fills the pipe and waits.
    ASSERT_TRUE(server->send_signal(SIGSTOP));
    // The child is read once it waits in write(1, ...): it has done everything it
    // does before listing.
    std::vector<pid_t> children;
    bool held = false;
    for (int round = 0; round < 500 && !held; ++round) {
        children = child_pids(server->pid());
        held =
            children.size() == 1 &&
            file_content("/proc/" + std::to_string(children[0]) + "/syscall").starts_with("1 0x1 ");
        if (!held) wait_ready(-1, 0, Deadline(Millis(10)));
    }
    if (!held) server->send_signal(SIGCONT);
    ASSERT_TRUE(held) << "no lister child waiting to write while the listing is held";
    ProcessIdentity lister = read_identity(children[0]);
    ASSERT_TRUE(server->send_signal(SIGCONT));
    print_row(kind.label, "lister child", lister);
    // The lister works with the user's ids only: with root as its real or saved id
    // it could take root's ownership of files back.
    EXPECT_TRUE(lister.all_uids_are(uid)) << describe(lister);
    EXPECT_EQ(lister.gids, std::vector<long>(4, gid)) << describe(lister);
    EXPECT_EQ(lister.permitted | lister.effective | lister.inheritable | lister.ambient, 0u)
        << describe(lister);
    EXPECT_EQ(lister.groups, session.groups) << describe(lister);
    std::optional<std::string> listing = read_stream(data->get());
    ASSERT_TRUE(listing);
    EXPECT_GT(listing->size(), 4096u * 16);
    EXPECT_EQ(client.read_reply().code, 226);

    // A program started for the user.
    ASSERT_EQ(client.command("TYPE I").code, 200);
    auto [converted, report] = client.receive_passive("RETR mine.txt.report");
    EXPECT_EQ(converted.code, 226) << converted;
    ProcessIdentity started = parse_identity(report);
    print_row(kind.label, "program started", started);
    EXPECT_TRUE(started.all_uids_are(uid)) << report;
    EXPECT_EQ(started.gids, std::vector<long>(4, gid)) << report;
    EXPECT_EQ(started.groups, session.groups) << report;
    EXPECT_EQ(started.permitted | started.effective | started.inheritable | started.ambient, 0u)
        << report;
    if (confined) {
        EXPECT_EQ(started.no_new_privs, 1) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Confinement, IdentityTable, testing::ValuesIn(login_kinds), CaseLabel());

}  // namespace
