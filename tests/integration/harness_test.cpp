// The harness itself: what a server sees of its test site, children in a private
// world, the site's file helpers, and the client's reading of replies and data
// addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness/harness.h"

namespace {

using ::testing::ElementsAre;

// The PAM conversation of the check below: every prompt gets `appdata` (the password).
int answer_with_password(int count, const pam_message** messages, pam_response** responses,
                         void* password) {
    // calloc zero-fills the array, so messages that are not prompts are answered with a null resp.
    // By PAM's convention the module frees the array and the strdup'd strings.
    auto* answers = static_cast<pam_response*>(
        std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF ||
            messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
            answers[i].resp = strdup(static_cast<const char*>(password));
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// pam_authenticate and pam_acct_mgmt for the service "wharfd", as a server does.
int pam_result(const char* user, const char* password) {
    // pam_conv takes a non-const appdata pointer, hence the const_cast; answer_with_password only
    // reads it.
    pam_conv conversation{answer_with_password, const_cast<char*>(password)};
    pam_handle_t* handle = nullptr;
    // Each step runs only if the previous one succeeded. The result is therefore the first failing
    // status, or PAM_SUCCESS, and pam_end receives that same value.
    int result = pam_start("wharfd", user, &conversation, &handle);
    if (result == PAM_SUCCESS) result = pam_authenticate(handle, 0);
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, 0);
    pam_end(handle, result);
    return result;
}

std::string name_of(int family, const char* address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Any family other than AF_INET is treated as IPv6.
    if (family == AF_INET) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        inet_pton(AF_INET, address, &in4->sin_addr);
        length = sizeof *in4;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
    }
    char name[NI_MAXHOST] = "";
    // NI_NAMEREQD makes the lookup fail when no name is known, so an unnamed address yields ""
    // instead of its numeric text.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return "";
    return name;
}

TEST(SiteWorld, AccountsPasswordsAndHostsAreTheSites) {
    TestSite site;
    // add_user returns the uid it chose. Alice's gid, home directory and /bin/sh shell below are
    // the defaults she did not specify.
    uid_t alice = site.add_user({.name = "alice", .password = "wonderland"});
    site.add_user({.name = "bob", .uid = 2300, .shell = "/bin/bash"});
    site.add_group("staff", 3000, {"alice", "bob"});
    // Read outside the child, so the final check shows the child's /etc/passwd was a view of the
    // site and not an edit of the machine's file.
    std::string machine_passwd = file_content("/etc/passwd");
    std::string root = site.root_path();

    // The lambda's returned string becomes result.output: "" when every check passes, otherwise
    // the label of the first check that failed.
    ChildResult result = run_in_world(site_world(site), [&]() -> std::string {
        // getpwnam returns one static entry: check each before the next lookup.
        const passwd* ftp = getpwnam("ftp");
        // The ftp account's home directory is the site root itself.
        if (ftp == nullptr || ftp->pw_uid != ftp_uid || root != ftp->pw_dir) return "ftp account";
        const passwd* entry = getpwnam("alice");
        if (entry == nullptr || entry->pw_uid != alice || entry->pw_gid != users_gid ||
            site.root_path("home/alice") != entry->pw_dir ||
            std::string(entry->pw_shell) != "/bin/sh")
            return "alice's account";
        const passwd* bob = getpwnam("bob");
        if (bob == nullptr || bob->pw_uid != 2300) return "bob's account";
        const group* staff = getgrnam("staff");
        // Only the first member is checked, and alice was listed first when staff was added.
        if (staff == nullptr || staff->gr_mem[0] == nullptr ||
            std::string(staff->gr_mem[0]) != "alice")
            return "group staff";
        if (pam_result("alice", "wonderland") != PAM_SUCCESS) return "alice's password refused";
        if (pam_result("alice", "wrong") == PAM_SUCCESS) return "a wrong password accepted";
        // Bob was added without a password, so even an empty password must not get him through
        // authentication and account checks.
        if (pam_result("bob", "") == PAM_SUCCESS) return "bob accepted without a password entry";
        if (name_of(AF_INET, "127.0.0.1") != site_host_ipv4) return "name of 127.0.0.1";
        if (name_of(AF_INET6, "::1") != site_host_ipv6) return "name of ::1";
        return "";
    });
    EXPECT_EQ(result.status, ExitStatus::exit_code(0));
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(file_content("/etc/passwd"), machine_passwd);

    // add_user also creates the home directory, owned by the new uid with mode 0755.
    struct stat home {};
    ASSERT_EQ(stat(site.root_path("home/alice").c_str(), &home), 0);
    EXPECT_EQ(home.st_uid, alice);
    EXPECT_EQ(home.st_mode & 07777, 0755u);
}

TEST(SiteWorld, RunDevAndRecordsArePrivate) {
    TestSite site;
    // Written before the child starts, so the check on /var/run/nologin shows the site's run
    // directory is what the child sees there.
    ASSERT_TRUE(site.write_nologin("closed\n"));
    ChildResult result = run_in_world(site_world(site), []() -> std::string {
        struct stat utmp {};
        struct stat wtmp {};
        struct stat null_device {};
        // utmp and wtmp must exist inside the world and start empty.
        if (stat("/var/run/utmp", &utmp) != 0 || utmp.st_size != 0) return "utmp";
        if (stat("/var/log/wtmp", &wtmp) != 0 || wtmp.st_size != 0) return "wtmp";
        if (access("/var/run/nologin", R_OK) != 0) return "nologin";
        if (stat("/dev/null", &null_device) != 0 || !S_ISCHR(null_device.st_mode))
            return "/dev/null";
        if (access("/dev/log", F_OK) == 0) return "/dev/log";  // only servers get a capture
        // This file is written inside the world; the checks after the child show it landed in the
        // site's run directory and not in the machine's /run.
        std::ofstream("/var/run/wharfd.pids-test") << "1\n";
        return "";
    });
    EXPECT_EQ(result.status, ExitStatus::exit_code(0));
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(file_content(site.run_path("wharfd.pids-test")), "1\n");
    EXPECT_NE(access("/run/wharfd.pids-test", F_OK), 0);
}

// A function runs in its world, logs the way the server does into the world's
// capture, and its text and exit come back; the test's own files stay as they were.
TEST(PrivateWorld, FunctionsReturnTheirTextExitAndLog) {
    TempDir dir;
    std::unique_ptr<SyslogCapture> log = SyslogCapture::open(dir.file("log"));
    ASSERT_NE(log, nullptr);
    // Bound over /etc/hosts for the child only, so reading /etc/hosts in the child returns this
    // text.
    std::string hosts = dir.write("hosts", "192.0.2.7 private.test\n");
    World world{
        .binds = {{hosts, "/etc/hosts"}}, .private_dev = true, .syslog_socket = log->path()};
    ChildResult result = run_in_world(world, []() {
        syslog(LOG_WARNING, "from the child");
        return file_content("/etc/hosts");
    });
    EXPECT_EQ(result.status, ExitStatus::exit_code(0));
    EXPECT_EQ(result.output, "192.0.2.7 private.test\n");
    // The test process still sees the machine's own /etc/hosts.
    EXPECT_NE(file_content("/etc/hosts"), result.output);
    ASSERT_EQ(log->lines().size(), 1u) << log->dump();
    // The lambda calls only syslog, yet the captured line carries the LOG_FTP facility and a
    // "wharfd[" tag.
    EXPECT_EQ(log->lines()[0].facility, LOG_FTP);
    EXPECT_EQ(log->lines()[0].priority, LOG_WARNING);
    EXPECT_EQ(log->lines()[0].message, "from the child");
    EXPECT_NE(log->lines()[0].raw.find("wharfd["), std::string::npos) << log->dump();

    // A function that ends the process itself: its exit status, and no text.
    ChildResult ended = run_in_world(world, []() -> std::string { _exit(3); });
    // _exit skips the return, so the status comes back and the output is empty.
    EXPECT_EQ(ended.status, ExitStatus::exit_code(3));
    EXPECT_EQ(ended.output, "");
}

// A program runs in the directory and under the ids it is given, with no
// supplementary groups, and sees only its standard descriptors.
TEST(PrivateWorld, ProgramsTakeTheirDirectoryAndIds) {
    TempDir dir;
    std::string output_path = dir.file("output");
    // O_CLOEXEC keeps this descriptor out of the child except where stdio places it, as standard
    // output and error; standard input is given -1.
    Fd output(open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(output.valid());
    std::optional<ChildProcess> child = start_in_world(
        World{}, {.argv = {"/bin/sh", "-c", "id -u; id -g; id -G; pwd; ls /proc/self/fd"},
                  .environment = {"PATH=/usr/bin:/bin"},
                  .stdio = {-1, output.get(), output.get()},
                  .directory = "/tmp",
                  .ids = Ids{.uid = 65534, .gid = 65534}});
    ASSERT_TRUE(child);
    // Trace of the expected output: id -u, id -g and id -G each print 65534, the last alone
    // because there are no supplementary groups. pwd prints /tmp, and ls then lists descriptors 0
    // through 3.
    EXPECT_EQ(child->wait_exit(), ExitStatus::exit_code(0));
    // The last descriptor is the one ls opens to read the directory.
    EXPECT_EQ(file_content(output_path), "65534\n65534\n65534\n/tmp\n0\n1\n2\n3\n");
}

TEST(SiteFiles, EntriesGetTheirAttributesAndKeepTheirParentsTimes) {
    TestSite site;
    constexpr time_t pub_time = 1600000000;
    constexpr time_t file_time = 1500000000;
    ASSERT_TRUE(
        site.add_dir("pub", {.mode = 0711, .uid = ftp_uid, .gid = ftp_gid, .mtime = pub_time}));
    ASSERT_TRUE(site.add_file("pub/a/b.txt", "hello\n",
                              {.mode = 04750, .uid = 2200, .gid = 100, .mtime = file_time}));
    ASSERT_TRUE(
        site.add_symlink("pub/link", "a/b.txt", {.uid = 2200, .gid = 100, .mtime = file_time}));

    struct stat pub {};
    struct stat middle {};
    struct stat file {};
    struct stat link {};
    ASSERT_EQ(stat(site.root_path("pub").c_str(), &pub), 0);
    // "pub/a" was never added explicitly. It is created on the way to b.txt with mode 0755, owner
    // root and the time site_mtime.
    ASSERT_EQ(stat(site.root_path("pub/a").c_str(), &middle), 0);
    ASSERT_EQ(stat(site.root_path("pub/a/b.txt").c_str(), &file), 0);
    // lstat, so the attributes checked are the link's own and not those of b.txt.
    ASSERT_EQ(lstat(site.root_path("pub/link").c_str(), &link), 0);
    EXPECT_EQ(pub.st_mode & 07777, 0711u);
    EXPECT_EQ(pub.st_uid, ftp_uid);
    EXPECT_EQ(pub.st_mtime, pub_time);  // kept although entries were added below it
    EXPECT_EQ(middle.st_mode & 07777, 0755u);
    EXPECT_EQ(middle.st_uid, 0u);
    EXPECT_EQ(middle.st_mtime, site_mtime);
    EXPECT_EQ(file.st_mode & 07777, 04750u);  // set-id bits survive the chown
    EXPECT_EQ(file.st_uid, 2200u);
    // Six bytes: "hello\n".
    EXPECT_EQ(file.st_size, 6);
    EXPECT_EQ(file.st_mtime, file_time);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(link.st_uid, 2200u);
    EXPECT_EQ(link.st_mtime, file_time);
}

TEST(SiteFiles, TheSiteIsRemovedAtTheEnd) {
    std::string dir;
    {
        TestSite site;
        dir = site.dir();
        // Mode 0 leaves the file and the directory unreadable, so removing the site must cope with
        // entries it cannot read or list.
        ASSERT_TRUE(site.add_file("deep/er/file", "x", {.mode = 0}));
        ASSERT_TRUE(site.add_dir("locked", {.mode = 0}));
    }
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

// The kernel queues only a few unread datagrams on a syslog socket and then blocks
// the sender; the harness drains it during every wait, so a server that logs every
// line never stalls.
TEST(SyslogCapture, ChattyServerDoesNotStall) {
    TestSite site;
    // "-d" makes the server log each command and reply, which is what floods the capture.
    auto server = ServerProcess::start(site, {.arguments = {"-d", "-V", "-"}});
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->client().read_reply().code, 220);
    constexpr int rounds = 40;
    for (int i = 0; i < rounds; ++i)
        ASSERT_EQ(server->client().command("NOOP").code, 200);
    EXPECT_EQ(server->client().command("QUIT").code, 221);
    // With 40 rounds the capture should hold 2 * 40 + 3 = 83 lines.
    EXPECT_EQ(server->wait_exit(), ExitStatus::exit_code(0));
    // The greeting, a command line and a reply per NOOP, the QUIT line and reply.
    EXPECT_EQ(server->log().lines().size(), 2u * rounds + 3);
    const SyslogLine& first = server->log().lines().front();
    // A reply the server sends is logged with "<--- " before it and without its CRLF, at
    // LOG_DEBUG.
    EXPECT_EQ(first.message, "<--- 220 ftp.wharfd.test FTP server ready.");
    EXPECT_EQ(first.priority, LOG_DEBUG);
    EXPECT_EQ(first.facility, LOG_FTP);
}

// A fake server on the other end of a socket pair.
struct FakeServer {
    Fd server_end;
    std::unique_ptr<FtpClient> client;

    FakeServer() {
        int ends[2];
        // EXPECT because a failed socketpair should be reported while the object is still built.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        server_end = Fd(ends[0]);
        client = std::make_unique<FtpClient>(Fd(ends[1]));
    }
    // An ASSERT here stops only send itself; the calling test then continues.
    void send(std::string_view bytes) { ASSERT_TRUE(write_all(server_end.get(), bytes)); }
};

TEST(ClientReplies, MultiLineRepliesEndAtTheirOwnCode) {
    FakeServer fake;
    // The 214 reply ends only at "214 last", a line with the same code followed by a space. "200
    // not the end" and "214-still not" count as inner lines. The last reply ends with a bare LF.
    fake.send(
        "220 one line\r\n"
        "214-first\r\n    inner\r\n200 not the end\r\n214-still not\r\n214 last\r\n"
        "500 next\n");
    Reply single = fake.client->read_reply();
    EXPECT_EQ(single.code, 220);
    EXPECT_EQ(single.text(), "one line");
    Reply multi = fake.client->read_reply();
    // text() is what follows the code and space on the last line, here "last".
    EXPECT_EQ(multi.code, 214);
    EXPECT_THAT(multi.lines, ElementsAre("214-first", "    inner", "200 not the end",
                                         "214-still not", "214 last"));
    EXPECT_EQ(multi.raw,
              "214-first\r\n    inner\r\n200 not the end\r\n214-still not\r\n214 last\r\n");
    EXPECT_EQ(multi.text(), "last");
    Reply bare = fake.client->read_reply();
    EXPECT_EQ(bare.code, 500);
    // raw keeps the line ending exactly as received, including a bare "\n".
    EXPECT_EQ(bare.raw, "500 next\n");
}

TEST(ClientReplies, BytesBeforeAReplyAreReadExactly) {
    FakeServer fake;
    fake.send(
        "\xff\xfe\x01"
        "200 ok\r\n");
    // read_bytes takes exactly three bytes and does not parse them, so the reply after them is
    // read whole.
    EXPECT_EQ(fake.client->read_bytes(3), "\xff\xfe\x01");
    EXPECT_EQ(fake.client->read_reply().code, 200);
}

TEST(ClientReplies, FailuresAreReportedAndDoNotWaitTwice) {
    FakeServer fake;
    fake.send("331 half a li");
    // With no CRLF the line never completes. The read gives up after 50 ms, and the harness
    // reports that as a nonfatal failure, which is what this captures.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(fake.client->read_reply(Millis(50)).complete()),
                            "timed out waiting for a reply line");
    // Broken now: the next read fails at once without a second report.
    EXPECT_FALSE(fake.client->read_reply(Millis(60000)).complete());

    FakeServer garbage;
    garbage.send("hello\r\n");
    // A line that does not start with a reply code is reported as malformed.
    EXPECT_NONFATAL_FAILURE(garbage.client->read_reply(), "malformed reply line");

    FakeServer closing;
    closing.send("221 bye\r\n");
    // Closing the server end right after the reply: the reply is still read in full, and then end
    // of file is seen.
    closing.server_end.reset();
    EXPECT_EQ(closing.client->read_reply().code, 221);
    EXPECT_EQ(closing.client->read_until_eof(), "");
}

TEST(ClientData, PassiveRepliesGiveTheAddress) {
    Reply pasv{.code = 227, .lines = {"227 Entering Passive Mode (127,0,0,1,4,210)"}};
    std::optional<Endpoint> endpoint = parse_pasv_reply(pasv);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->address, "127.0.0.1");
    // The last two numbers give the port as high byte times 256 plus low byte: 4 * 256 + 210 =
    // 1234.
    EXPECT_EQ(endpoint->port, 4 * 256 + 210);
    // A field of 256 does not fit in a byte, so the reply is rejected; the next check rejects a
    // well-formed tuple because the code is not 227.
    EXPECT_FALSE(parse_pasv_reply(
        {.code = 227, .lines = {"227 Entering Passive Mode (127,0,0,256,4,210)"}}));
    EXPECT_FALSE(parse_pasv_reply({.code = 500, .lines = {"500 (127,0,0,1,4,210)"}}));

    EXPECT_EQ(parse_epsv_reply(
                  {.code = 229, .lines = {"229 Entering Extended Passive Mode (|||50123|)"}}),
              50123);
    // Port 0 is rejected.
    EXPECT_FALSE(
        parse_epsv_reply({.code = 229, .lines = {"229 Entering Extended Passive Mode (|||0|)"}}));
}

TEST(ClientData, ActiveListenerArgumentsReachIt) {
    // The listener takes the address of the client's end of a real loopback connection.
    Endpoint control{.family = AF_INET, .address = "127.0.0.1"};
    // listen_on followed by connect_to gives the client a real loopback socket, whose local
    // address ActiveListener::open reads.
    std::optional<Fd> listener = listen_on(control);
    ASSERT_TRUE(listener);
    std::optional<Fd> client_end = connect_to(control);
    ASSERT_TRUE(client_end);
    FtpClient client(std::move(*client_end));

    std::optional<ActiveListener> active = ActiveListener::open(client);
    ASSERT_TRUE(active);
    std::uint16_t port = active->endpoint().port;
    // For example, port 50000 gives "127,0,0,1,195,80", since 195 * 256 + 80 = 50000. In the EPRT
    // form, "1" is the address-family number for IPv4.
    EXPECT_EQ(active->port_argument(),
              "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256));
    EXPECT_EQ(active->eprt_argument(), "|1|127.0.0.1|" + std::to_string(port) + "|");

    std::optional<Fd> server_side = connect_to(active->endpoint());
    ASSERT_TRUE(server_side);
    std::optional<Fd> data = active->accept();
    ASSERT_TRUE(data);
    std::string payload(20000, 'z');  // fits the socket buffers: written before it is read
    ASSERT_TRUE(write_all(server_side->get(), payload));
    // Closing the writer lets read_stream see end of file after the 20000 bytes.
    server_side->reset();
    EXPECT_EQ(read_stream(data->get()), payload);
}

}  // namespace
