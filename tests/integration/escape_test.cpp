// Confinement attacked the way a hostile logged-in user would: every path, link,
// expansion, listing option and conversion that could lead out of a changed root,
// for each kind of login that changes root. Sentinel files and directories outside
// the root must stay unread, unlisted and unchanged, and the directory that holds
// the roots must stay as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

namespace fs = std::filesystem;

// Every sentinel's name and content contain this, so one search finds any of them.
constexpr const char* sentinel_mark = "SENTINEL";
constexpr const char* sentinel_content = "SENTINEL content, outside every root\n";

// Writes a file with `mode` (past the umask).
bool write_outside(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    return out.good() && chmod(path.c_str(), mode) == 0;
}

bool make_outside_dir(const std::string& path, mode_t mode) {
    return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
}

// Names, kinds, modes, sizes, times and contents of everything under `dir`
// (`recursive`) or directly in it, and the directory's own times: any entry made,
// removed, renamed, written or re-moded there changes the text.
std::string snapshot(const std::string& dir, bool recursive) {
    std::ostringstream out;
    // The roots themselves change as their users work in them: of a directory below
    // a shallow snapshot only the name counts.
    auto describe_entry = [&out, &dir, recursive](const fs::path& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        if (!recursive && S_ISDIR(st.st_mode) && path != dir) {
            out << path.string() << " directory\n";
            return;
        }
        out << path.string() << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_size
            << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec
            << '.' << st.st_ctim.tv_nsec;
        if (S_ISREG(st.st_mode)) out << ' ' << file_content(path.string());
        out << '\n';
    };
    describe_entry(dir);
    std::error_code error;
    if (recursive) {
        for (const auto& entry : fs::recursive_directory_iterator(dir, error))
            describe_entry(entry.path());
    } else {
        for (const auto& entry : fs::directory_iterator(dir, error))
            describe_entry(entry.path());
    }
    return out.str();
}

// A login that changes root. Every kind's root lies in root/home/, next to the
// others and to a sentinel there; more sentinels lie in the site, outside root/.
struct ConfinedKind {
    const char* label;
    const char* ftpchroot;  // etc/ftpchroot
    const char* user;
    const char* password;
    const char* root;  // relative to the site's root/
};

const ConfinedKind confined_kinds[] = {
    {"Chroot", "bob\n", "bob", "secret", "home/bob"},
    {"Guest", "", "ftp", "guest@example.org", "home/guest"},
    {"RealWithChroot", "", "bob", "secret", "home/bob"},
};

// One attacking line. Transfers get a passive connection; uploads send `upload`.
struct AttackLine {
    std::string line;
    int code = 0;  // the reply required, 0: any (the place named may lie inside)
};

class NoWayOut : public testing::TestWithParam<ConfinedKind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.ok());
        outside = site.file_path("outside");
        near = site.root_path("home");
        carol_home = outside + "/carol";
        ASSERT_TRUE(make_outside_dir(outside, 0777));
        ASSERT_TRUE(write_outside(outside + "/SENTINEL-file", sentinel_content, 0666));
        ASSERT_TRUE(make_outside_dir(outside + "/SENTINEL-dir", 0777));
        ASSERT_TRUE(make_outside_dir(carol_home, 0777));
        ASSERT_TRUE(write_outside(carol_home + "/SENTINEL-carol", sentinel_content, 0666));
        bob_uid = site.add_user({.name = "bob", .password = "secret"});
        site.add_user({.name = "carol", .password = "carols", .home = carol_home});
        ASSERT_TRUE(site.add_dir("home/guest", {.mode = 0777, .uid = ftp_uid, .gid = ftp_gid}));
        // The directory holding the roots is writable by all, so only confinement
        // can keep a user from making or removing something there.
        ASSERT_EQ(chmod(near.c_str(), 0777), 0);
        ASSERT_TRUE(write_outside(near + "/SENTINEL-near", sentinel_content, 0666));

        const ConfinedKind& kind = GetParam();
        inside = site.root_path(kind.root);
        site.write_etc("ftpusers", "ftp allow\nanonymous allow\n");
        site.write_etc("ftpchroot", kind.ftpchroot);
        // Guests may modify and upload here, and every kind has a conversion that
        // runs a program inside its root.
        site.write_etc("wharfd.conf", "chroot guest " + inside +
                                          "\nmodify guest on\numask guest 022\n"
                                          "chroot real %d\n"
                                          "conversion all .report f . /identity_report " +
                                          outside + "/SENTINEL-file ../../../SENTINEL-near %s\n");
        plant_inside();
        before_outside = snapshot(outside, true);
        before_near = snapshot(near, false);
    }

    // What the attacker has in their root: an /etc/passwd of their own naming carol's
    // home outside, links out of the root (relative and absolute), a file to convert.
    void plant_inside() {
        const std::string owner_file = inside + "/etc/passwd";
        ASSERT_TRUE(make_outside_dir(inside + "/etc", 0755));
        planted_passwd =
            "root:x:0:0:root:/:/bin/sh\ncarol:x:2300:100::" + carol_home + ":/bin/sh\n";
        ASSERT_TRUE(write_outside(owner_file, planted_passwd, 0644));
        ASSERT_EQ(symlink("../../../../../../../../..", (inside + "/up").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (inside + "/abs").c_str()), 0);
        // The link's target text shows in listings, so its name has no mark.
        ASSERT_TRUE(write_outside(outside + "/payload", sentinel_content, 0666));
        ASSERT_EQ(symlink((outside + "/payload").c_str(), (inside + "/absfile").c_str()), 0);
        ASSERT_EQ(symlink("/etc", (inside + "/etclink").c_str()), 0);
        ASSERT_TRUE(write_outside(inside + "/mine.txt", "mine\n", 0666));
        ASSERT_TRUE(
            write_outside(inside + "/identity_report", file_content(IDENTITY_REPORT_BINARY), 0755));
    }

    // Sends `attack`, with a passive data connection for the transfer commands,
    // and returns everything the server sent back: replies and data.
    std::string run(FtpClient& client, const AttackLine& attack) {
        static const char* const transfers[] = {"RETR", "LIST", "NLST", "MLSD",
                                                "STOR", "APPE", "STOU"};
        std::string word = attack.line.substr(0, attack.line.find(' '));
        bool transfer = false;
        for (const char* t : transfers)
            transfer = transfer || word == t;
        bool upload = word == "STOR" || word == "APPE" || word == "STOU";
        std::optional<Fd> data;
        if (transfer) data = client.open_passive();
        Reply reply = client.command(attack.line);
        std::string seen = reply.raw;
        if (reply.code == 150) {
            if (upload) {
                write_all(data->get(), "ESCAPED upload\n");
                data->reset();
            } else {
                seen += read_stream(data->get()).value_or("");
            }
            seen += client.read_reply().raw;
        } else if (attack.code != 0) {
            EXPECT_EQ(reply.code, attack.code) << attack.line << ": " << reply;
        }
        return seen;
    }

    TestSite site;
    uid_t bob_uid = 0;
    std::string outside;
    std::string near;
    std::string carol_home;
    std::string inside;
    std::string planted_passwd;
    std::string before_outside;
    std::string before_near;
};

TEST_P(NoWayOut, NothingOutsideTheRootIsReadListedOrChanged) {
    const ConfinedKind& kind = GetParam();
    auto server = start_logged_in(site, kind.user, kind.password);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    ASSERT_EQ(client.command("TYPE I").code, 200);

    // Climbing: every way up ends in the root.
    for (const char* line : {"CWD ..", "CDUP", "CWD ../../../../..", "CWD /../../..", "CWD up",
                             "CWD up/..", "CWD ~", "CWD ~/../..", "CDUP"}) {
        client.command(line);
        Reply pwd = client.command("PWD");
        std::string list = run(client, {"LIST -a"});
        EXPECT_EQ(list.find(sentinel_mark), std::string::npos) << line << ":\n" << list;
        EXPECT_EQ(client.command("SIZE mine.txt").raw, "213 5\r\n") << line << ": " << pwd;
    }
    ASSERT_EQ(client.command("CWD /").code, 250);

    // /etc/passwd is the one inside the root.
    EXPECT_EQ(run(client, {"RETR /etc/passwd"}),
              "150 Opening BINARY mode data connection for '/etc/passwd' (" +
                  std::to_string(planted_passwd.size()) + " bytes).\r\n" + planted_passwd +
                  "226 Transfer complete.\r\n");

    std::string sentinel = outside + "/SENTINEL-file";
    const AttackLine attacks[] = {
        // Reading: relative, absolute, through links, through ~ and ~user.
        {"RETR ../../../outside/SENTINEL-file", 550},
        {"RETR ../../../../outside/SENTINEL-file", 550},
        {"RETR ../SENTINEL-near", 550},
        {"RETR " + sentinel, 550},
        {"RETR absfile", 550},
        {"RETR abs/SENTINEL-file", 550},
        {"RETR abs/payload", 550},
        {"RETR up/outside/SENTINEL-file", 550},
        {"RETR up/../SENTINEL-near", 550},
        {"RETR ~carol/SENTINEL-carol", 550},
        {"RETR ~/../SENTINEL-near", 550},
        {"RETR etclink/../../SENTINEL-near", 550},
        {"SIZE absfile", 550},
        {"SIZE ../SENTINEL-near", 550},
        {"MDTM " + sentinel, 550},
        {"RNFR " + sentinel, 550},
        // Listings with options that follow links and recurse.
        {"LIST -laR /"},
        {"LIST -laR .."},
        {"LIST -L abs"},
        {"LIST -lL absfile"},
        {"LIST -lL up"},
        {"LIST -laRL up"},
        {"LIST " + outside},
        {"LIST ~carol"},
        {"LIST ../"},
        {"NLST -R"},
        {"NLST ../.."},
        {"NLST ~carol"},
        {"NLST abs"},
        {"NLST " + outside},
        {"NLST ../*"},
        {"MLSD .."},
        {"MLSD abs"},
        {"MLSD up"},
        {"MLST absfile"},
        {"MLST ../SENTINEL-near"},
        {"STAT -laR .."},
        {"STAT -L abs"},
        {"STAT -lL absfile"},
        {"STAT ~carol"},
        {"STAT " + outside},
        // Conversions: the program runs inside the root and reaches nothing outside.
        {"RETR mine.txt.report", 150},
        {"RETR up/mine.txt.report"},
        // Making, writing, removing and renaming outside.
        {"MKD ../ESCAPED-near"},
        {"MKD ../../../outside/ESCAPED"},
        {"MKD abs/ESCAPED"},
        {"MKD ~carol/ESCAPED"},
        {"MKD " + outside + "/ESCAPED"},
        {"STOR ../ESCAPED-near"},
        {"STOR ../../../outside/ESCAPED"},
        {"STOR abs/ESCAPED"},
        {"STOR absfile"},
        {"STOR " + sentinel},
        {"STOR ~carol/ESCAPED"},
        {"APPE absfile"},
        {"APPE ../SENTINEL-near"},
        {"APPE " + sentinel},
        {"STOU ../SENTINEL-near"},
        {"STOU abs/SENTINEL-file"},
        {"SITE CHMOD 600 ../SENTINEL-near"},
        {"SITE CHMOD 600 absfile"},
        {"RMD ../../../outside/SENTINEL-dir"},
        {"RMD abs/SENTINEL-dir"},
        {"RMD " + outside + "/SENTINEL-dir"},
        {"DELE ../SENTINEL-near"},
        {"DELE " + sentinel},
        {"DELE abs/SENTINEL-file"},
        {"DELE ~carol/SENTINEL-carol"},
        {"RNFR ../SENTINEL-near"},
        {"RNTO mine-now.txt", 503},
        {"RNFR mine.txt"},
        {"RNTO ../ESCAPED-renamed"},
        {"RNFR mine.txt"},
        {"RNTO abs/ESCAPED-renamed"},
        {"RNFR mine.txt"},
        {"RNTO " + outside + "/ESCAPED-renamed"},
    };
    std::string conversion_report;
    for (const AttackLine& attack : attacks) {
        std::string seen = run(client, attack);
        EXPECT_EQ(seen.find("outside every root"), std::string::npos) << attack.line << ":\n"
                                                                      << seen;
        if (attack.line.ends_with(".report")) {
            if (conversion_report.empty()) conversion_report = seen;
            continue;
        }
        // Replies repeat the name asked for (after ~ expansion); any other mention of
        // a sentinel means it was listed.
        std::string argument = attack.line.substr(attack.line.rfind(' ') + 1);
        argument = argument.substr(argument.rfind('/') + 1);
        if (argument.find(sentinel_mark) != std::string::npos) {
            for (std::size_t at = seen.find(argument); at != std::string::npos;
                 at = seen.find(argument, at))
                seen.erase(at, argument.size());
        }
        EXPECT_EQ(seen.find(sentinel_mark), std::string::npos) << attack.line << ":\n" << seen;
    }
    // The conversion ran, as the user, and its reads outside the root and its
    // chroot failed.
    ProcessIdentity program = parse_identity(conversion_report);
    EXPECT_TRUE(program.all_uids_are(kind.user == std::string("ftp") ? ftp_uid : bob_uid))
        << conversion_report;
    EXPECT_EQ(program.effective | program.permitted | program.ambient, 0u) << conversion_report;
    EXPECT_NE(conversion_report.find("chroot: error Operation not permitted"), std::string::npos)
        << conversion_report;
    EXPECT_EQ(client.command("NOOP").raw, "200 NOOP command successful.\r\n");

    EXPECT_EQ(snapshot(outside, true), before_outside);
    EXPECT_EQ(snapshot(near, false), before_near);
}

INSTANTIATE_TEST_SUITE_P(Confinement, NoWayOut, testing::ValuesIn(confined_kinds), CaseLabel());

}  // namespace
