// The lexer and the grammar: exact replies, the login check, the carry-over of
// REST and RNFR, the argument rules and the destinations of PORT and LPRT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "command/command_state.h"
#include "freed_blocks.h"
#include "session_fixture.h"

namespace {

// run returns every byte sent for the line, so an extra or duplicated reply line fails the
// comparison.
struct DialogueCase {
    const char* line;
    bool logged_in;
    const char* reply;  // every byte the server sends for the line
};

// Replies that do not depend on other state than the login.
const DialogueCase dialogue_cases[] = {
    {"noop", false, "200 NOOP command successful.\r\n"},
    {"NOOP ", false, "501 'NOOP' command does not take any arguments.\r\n"},
    {"NoOp x", false, "501 'NoOp' command does not take any arguments.\r\n"},
    {"FOO bar", false, "500 'FOO bar': command not understood.\r\n"},
    {"ACCT secret", false, "502 ACCT command not implemented.\r\n"},
    {"rein", false, "502 REIN command not implemented.\r\n"},
    {"SMNT x", false, "502 SMNT command not implemented.\r\n"},
    {" NOOP", false, "500 ' NOOP': command not understood.\r\n"},
    {"", false, "500 '': command not understood.\r\n"},
    {"NOOP\rjunk after the carriage return", false, "200 NOOP command successful.\r\n"},
    {"SYST", false, "215 UNIX Type: L8 Version: quorvel 20231001\r\n"},
    // The login check answers once, and the malformed rest of the line adds nothing.
    {"CWD /tmp", false, "530 Please login with USER and PASS.\r\n"},
    {"CDUP", false, "530 Please login with USER and PASS.\r\n"},
    {"PORT 1,2", false, "530 Please login with USER and PASS.\r\n"},
    {"RETR", false, "530 Please login with USER and PASS.\r\n"},
    {"STAT /tmp", false, "530 Please login with USER and PASS.\r\n"},
    {"SITE IDLE 60", false, "530 Please login with USER and PASS.\r\n"},
    {"SITE CHMOD 644 x", false, "530 Please login with USER and PASS.\r\n"},
    {"SITE UMASK 022", false, "530 Please login with USER and PASS.\r\n"},
    {"DELE x", false, "530 Please login with USER and PASS.\r\n"},
    {"STOR x", false, "530 Please login with USER and PASS.\r\n"},
    // A command without arguments given one: the login check's reply is the only one.
    {"PWD now", false, "530 Please login with USER and PASS.\r\n"},
    {"CDUP x", false, "530 Please login with USER and PASS.\r\n"},
    {"PASV 1", false, "530 Please login with USER and PASS.\r\n"},
    {"ABOR x", false, "530 Please login with USER and PASS.\r\n"},
    {"PWD now", true, "501 'PWD' command does not take any arguments.\r\n"},
    {"FEAT x", false, "501 'FEAT' command does not take any arguments.\r\n"},
    {"SITE BOGUS", false, "500 'SITE BOGUS': command not understood.\r\n"},
    {"SITE", false, "500 'SITE': command not understood.\r\n"},
    // After login.
    {"PORT 1,2", true, "500 'PORT 1,2': command not understood.\r\n"},
    {"PORT 1,2,3,4,5,6,7", true, "500 'PORT 1,2,3,4,5,6,7': command not understood.\r\n"},
    {"PORT 1,2,x", true, "500 'PORT 1,2,x': command not understood.\r\n"},
    {"RETR ", true, "500 'RETR ': command not understood.\r\n"},
    {"RETR", true, "500 'RETR': command not understood.\r\n"},
    {"TYPE A", true, "200 Type set to A.\r\n"},
    {"TYPE A N", true, "200 Type set to A.\r\n"},
    {"TYPE A T", true, "504 Form must be N.\r\n"},
    {"TYPE A C", true, "504 Form must be N.\r\n"},
    {"TYPE E", true, "504 Type E not implemented.\r\n"},
    {"TYPE I", true, "200 Type set to I.\r\n"},
    {"TYPE L", true, "200 Type set to L (byte size 8).\r\n"},
    {"TYPE L8", true, "200 Type set to L (byte size 8).\r\n"},
    {"TYPE L 8", true, "200 Type set to L (byte size 8).\r\n"},
    {"TYPE L 16", true, "504 Byte size must be 8.\r\n"},
    {"TYPE L ", true, "500 'TYPE L ': command not understood.\r\n"},
    {"TYPE Q", true, "500 'TYPE Q': command not understood.\r\n"},
    {"STRU F", true, "200 STRU F ok.\r\n"},
    {"STRU R", true, "504 Unimplemented STRU type.\r\n"},
    {"STRU P", true, "504 Unimplemented STRU type.\r\n"},
    {"MODE S", true, "200 MODE S ok.\r\n"},
    {"MODE B", true, "502 Unimplemented MODE type.\r\n"},
    {"MODE C", true, "502 Unimplemented MODE type.\r\n"},
    {"ALLO 100", true, "202 ALLO command ignored.\r\n"},
    {"ALLO 100 R 10", true, "202 ALLO command ignored.\r\n"},
    {"ABOR", true, "225 ABOR command successful.\r\n"},
    {"EPSV all", true, "200 EPSV ALL command successful.\r\n"},
    {"EPSV ALLx", true, "500 'EPSV ALLx': command not understood.\r\n"},
    {"EPSV ALL1", true, "500 'EPSV ALL1': command not understood.\r\n"},
    {"SITE  IDLE", true, "200 Current IDLE time limit is 900 seconds; max 7200\r\n"},
    {"SITE IDLE 29", true, "501 IDLE time limit must be between 30 and 7200 seconds\r\n"},
    {"SITE IDLE 7200", true, "200 IDLE time limit set to 7200 seconds\r\n"},
    {"SITE UMASK 999", true, "501 Bad UMASK value\r\n"},
    {"SITE UMASK 1000", true, "501 Bad UMASK value\r\n"},
    {"SITE RATEGET", true, "200 Current RATEGET is 0 bytes/sec\r\n"},
    {"SITE RATEPUT 1k", true, "200 RATEPUT set to 1024 bytes/sec\r\n"},
    {"SITE RATEGET 10 x", true, "501 RATEGET `10 x': illegal number\r\n"},
    {"MDTM", true, "500 'MDTM': command not understood.\r\n"},
    // The RFC 2228 commands need no login and ignore their arguments.
    {"AUTH TLS", false, "502 RFC 2228 authentication not implemented.\r\n"},
    {"MIC abc", false, "502 RFC 2228 authentication not implemented.\r\n"},
    {"CONF abc", false, "502 RFC 2228 authentication not implemented.\r\n"},
    {"ENC abc", false, "502 RFC 2228 authentication not implemented.\r\n"},
    {"ADAT abc", false, "503 Please set authentication state with AUTH.\r\n"},
    {"PBSZ 0", false, "503 Please set authentication state with AUTH.\r\n"},
    {"PROT P", false, "503 Please set protection buffer size with PBSZ.\r\n"},
    {"CCC", false, "533 No protection enabled.\r\n"},
};

// GrammarTest adds nothing to SessionTest. Tests that need a login call log_in themselves.
class GrammarTest : public SessionTest {};

// reset_session_state clears what the previous case left behind, and login_complete is set
// directly, so each case sees only its own login flag. After every line the lexer must be back at
// COMMAND_WORD, or the next line would be read mid-argument.
TEST_F(GrammarTest, RepliesToSingleLines) {
    for (const DialogueCase& c : dialogue_cases) {
        reset_session_state();
        login_state.login_complete = c.logged_in;
        EXPECT_EQ(run(c.line), c.reply) << "line: '" << c.line << "'";
        EXPECT_EQ(command_state.lexer_state, COMMAND_WORD) << "line: '" << c.line << "'";
    }
}

// Each X command must give, byte for byte, the same replies as its modern form, both before login
// and after.
TEST_F(GrammarTest, XFormsAnswerLikeTheirModernForms) {
    // Each sequence leaves the directory as it found it, so both forms meet the
    // same state.
    const std::vector<std::vector<std::string>> modern = {
        {"PWD"}, {"CWD ."}, {"CDUP", "CWD " + work_dir_}, {"MKD d", "RMD d"}, {"RMD missing"}};
    const std::vector<std::vector<std::string>> x_forms = {{"XPWD"},
                                                           {"XCWD ."},
                                                           {"XCUP", "XCWD " + work_dir_},
                                                           {"XMKD d", "XRMD d"},
                                                           {"XRMD missing"}};
    // For each pair the modern sequence runs first and the X sequence second. The login flag is
    // set again before every pair.
    for (bool logged_in : {false, true}) {
        for (std::size_t i = 0; i < modern.size(); ++i) {
            login_state.login_complete = logged_in;
            std::string expected;
            for (const std::string& line : modern[i])
                expected += run(line);
            std::string got;
            for (const std::string& line : x_forms[i])
                got += run(line);
            EXPECT_EQ(got, expected) << x_forms[i][0];
        }
    }
}

// Only accepted TYPE commands change the stored code. The accepted TYPE A also sets the form to
// FORM_N.
TEST_F(GrammarTest, TypeCodesAreStored) {
    log_in();
    run("TYPE I");
    EXPECT_EQ(transfer_parameters.transfer_type, TYPE_I);
    run("TYPE A T");  // refused: the type stays
    EXPECT_EQ(transfer_parameters.transfer_type, TYPE_I);
    run("TYPE L 8");
    EXPECT_EQ(transfer_parameters.transfer_type, TYPE_L);
    run("TYPE A");
    EXPECT_EQ(transfer_parameters.transfer_type, TYPE_A);
    EXPECT_EQ(transfer_parameters.transfer_form, FORM_N);
}

// The offset is kept as a 64-bit value, so 12345678901 survives even though it exceeds 32 bits. It
// then lasts only until the next command: after NOOP it is 0.
TEST_F(GrammarTest, RestOffsetLivesUntilTheNextCommand) {
    log_in();
    EXPECT_EQ(run("REST 12345678901"),
              "350 Restarting at 12345678901. Send STORE or RETRIEVE to initiate transfer.\r\n");
    EXPECT_EQ(transfer_parameters.restart_offset, 12345678901LL);
    run("NOOP");
    EXPECT_EQ(transfer_parameters.restart_offset, 0);

    run("REST 10");
    run("RNFR a");  // RNFR clears the offset first
    EXPECT_EQ(transfer_parameters.restart_offset, 0);
}

// strdup gives rename_from an owned heap copy, like the source an RNFR would leave behind.
TEST_F(GrammarTest, RenameSourceIsForgottenByPlainCommands) {
    log_in();
    command_state.rename_from = strdup("a");
    run("REST 10");  // REST forgets it itself
    EXPECT_EQ(command_state.rename_from, nullptr);

    command_state.rename_from = strdup("a");
    run("NOOP");
    EXPECT_EQ(command_state.rename_from, nullptr);
    // Because NOOP forgot the source, the following RNTO is out of sequence.
    EXPECT_EQ(run("RNTO b"), "503 Bad sequence of commands.\r\n");

    // A syntax error that reaches the line's end counts as a command...
    command_state.rename_from = strdup("a");
    transfer_parameters.restart_offset = 5;
    // "PORT 1,2" is lexed to the end of the line and then fails in the grammar, so it still clears
    // both the rename source and the restart offset.
    EXPECT_EQ(run("PORT 1,2"), "500 'PORT 1,2': command not understood.\r\n");
    EXPECT_EQ(command_state.rename_from, nullptr);
    EXPECT_EQ(transfer_parameters.restart_offset, 0);

    // ...while a line the lexer gave up keeps both.
    command_state.rename_from = strdup("a");
    transfer_parameters.restart_offset = 5;
    // In "PORT 1,2,x" the lexer meets the x and gives up, so neither piece of carried-over state
    // is touched.
    EXPECT_EQ(run("PORT 1,2,x"), "500 'PORT 1,2,x': command not understood.\r\n");
    ASSERT_NE(command_state.rename_from, nullptr);
    EXPECT_STREQ(command_state.rename_from, "a");
    EXPECT_EQ(transfer_parameters.restart_offset, 5);
}

// Before login the login check answers REST, and the restart offset keeps the 7 set before it.
TEST_F(GrammarTest, RestBeforeLoginKeepsItsState) {
    transfer_parameters.restart_offset = 7;
    EXPECT_EQ(run("REST 100"), "530 Please login with USER and PASS.\r\n");
    EXPECT_EQ(transfer_parameters.restart_offset, 7);
}

// The buffer is sized for the longest IPv6 text, which also fits any IPv4 address. The family
// passed to inet_ntop is the destination's own.
std::string address_text(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(address.family(), address.address_bytes(), text, sizeof text);
    return text;
}

// port is expected in host order, and address is the inet_ntop text of the destination.
struct DestinationCase {
    const char* line;
    int family;  // 0: refused, so no destination is written
    const char* address;
    int port;
};

// PORT's last two numbers give the port as high*256+low, so 4,1 is 1025. PORT keeps only the low
// eight bits of each number: 383 becomes 127, and 260,257 become 4,1. LPRT lists the family, the
// address length, the address bytes, the port length and the port bytes. It is refused for a port
// length of 3, for family 5, and for family 6 with only 4 address bytes. Port bytes 19,137 give
// 19*256+137 = 5001.
const DestinationCase destination_cases[] = {
    {"PORT 127,0,0,1,4,1", AF_INET, "127.0.0.1", 1025},
    {"PORT 383,256,0,1,260,257", AF_INET, "127.0.0.1", 1025},  // low eight bits of each
    {"LPRT 4,4,10,1,2,3,2,0,21", AF_INET, "10.1.2.3", 21},
    {"LPRT 4,4,10,1,2,3,3,0,21", 0, "", 0},
    {"LPRT 5,4,10,1,2,3,2,0,21", 0, "", 0},
    {"LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,19,137", AF_INET6, "::1", 5001},
    {"LPRT 6,4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,19,137", 0, "", 0},
};

// The numbers reach active_dest only through an accepted command, so the control
// connection is of the line's family and the class does not check the host.
TEST_F(GrammarTest, PortAndLprtSetTheActiveDestination) {
    for (const DestinationCase& c : destination_cases) {
        reset_session_state();
        log_in();
        curclass.flags &= ~class_flag::checkportcmd;
        // Only the IPv6 LPRT line has 21 numbers and therefore 20 commas: family, length, 16
        // address bytes, port length and 2 port bytes.
        bool ipv6 = std::count(c.line, c.line + std::strlen(c.line), ',') == 20;
        // The peer starts as IPv4 loopback. For the IPv6 line it becomes ::1 with the sockaddr_in6
        // length, so the peer's family always matches the command's.
        connection.remote_addr = loopback(40021);
        if (ipv6) {
            connection.remote_addr.clear();
            connection.remote_addr.in6.sin6_family = AF_INET6;
            connection.remote_addr.in6.sin6_addr = in6addr_loopback;
            connection.remote_addr.length = sizeof(sockaddr_in6);
        }
        std::string reply = run(c.line);
        // Accepted lines answer 200 and refused ones 500. use_default_dest stays set only when the
        // line is refused.
        EXPECT_EQ(reply.substr(0, 4), c.family != 0 ? "200 " : "500 ") << c.line << ": " << reply;
        EXPECT_EQ(data_channel.use_default_dest, c.family == 0) << c.line;
        const SocketAddress& dest = data_channel.active_dest;
        EXPECT_EQ(dest.family(), c.family) << c.line;
        if (c.family == 0) continue;
        EXPECT_EQ(address_text(dest), c.address) << c.line;
        EXPECT_EQ(ntohs(dest.port()), c.port) << c.line;
        // The expected lengths are sizeof(sockaddr_in) (16) and sizeof(sockaddr_in6) (28).
        EXPECT_EQ(dest.length, c.family == AF_INET ? 16u : 28u) << c.line;
    }
}

// The cleared flags add up. DELE and SITE UMASK with an argument are checked with both upload and
// modify off, and the reply is 502 rather than a file error.
TEST_F(GrammarTest, ModifyingCommandsObeyTheClass) {
    log_in();
    curclass.flags &= ~class_flag::upload;
    EXPECT_EQ(run("STOR x"), "502 No permission to use this command.\r\n");
    curclass.flags &= ~class_flag::modify;
    EXPECT_EQ(run("DELE x"), "502 No permission to use this command.\r\n");
    EXPECT_EQ(run("SITE UMASK 022"), "502 No permission to use this command.\r\n");
    // Showing the mask changes nothing, so it needs no permission.
    EXPECT_EQ(run("SITE UMASK").substr(0, 22), "200 Current UMASK is 0");
}

TEST_F(GrammarTest, SaneNamesAreCheckedOnlyWhenTheClassAsks) {
    log_in();
    // DELE of names that do not exist: whatever the handler answers, it is not the
    // name check's 553.
    auto refused_by_name_check = [&](const std::string& name) {
        // The lambda is true only when DELE's reply begins with the name check's 553 for exactly
        // this name.
        return run("DELE " + name).starts_with("553 File name `" + name + "' not allowed.");
    };
    // Each name must be refused with sanenames set and pass the name check with it cleared. Names
    // are refused for a leading dot, a blank, a slash or an asterisk. The last name shows that
    // letters, digits, -, _, ., + and , are all accepted.
    for (const char* name : {".hidden", "a b", "x/y", "bad*"}) {
        curclass.flags |= class_flag::sanenames;
        EXPECT_TRUE(refused_by_name_check(name)) << name;
        curclass.flags &= ~class_flag::sanenames;
        EXPECT_FALSE(refused_by_name_check(name)) << name;
    }
    curclass.flags |= class_flag::sanenames;
    EXPECT_FALSE(refused_by_name_check("Good-name_1.2+3,4"));
}

// Without the passive flag every passive command, EPSV ALL included, answers 500, and epsv_all
// stays 0. Once EPSV ALL is accepted, LPSV is refused with 501.
TEST_F(GrammarTest, PassiveCommandsNeedThePassiveFlag) {
    log_in();
    curclass.flags &= ~class_flag::passive;
    EXPECT_EQ(run("PASV"), "500 PASV mode not available.\r\n");
    EXPECT_EQ(run("LPSV"), "500 LPSV mode not available.\r\n");
    EXPECT_EQ(run("EPSV"), "500 EPSV mode not available.\r\n");
    EXPECT_EQ(run("EPSV ALL"), "500 EPSV mode not available.\r\n");
    EXPECT_EQ(data_channel.epsv_all, 0);
    curclass.flags |= class_flag::passive;
    run("EPSV ALL");
    EXPECT_NE(data_channel.epsv_all, 0);
    EXPECT_EQ(run("LPSV"), "501 LPSV disallowed after EPSV ALL\r\n");
}

TEST_F(GrammarTest, UmaskUsesTheOctalRule) {
    log_in();
    // umask is process-wide, so a known 027 is set first to make the "was" part predictable, and
    // the old mask is restored afterwards. The argument is read as octal and shown back in octal.
    mode_t before = umask(0027);
    EXPECT_EQ(run("SITE UMASK 022"), "200 UMASK set to 022 (was 027)\r\n");
    EXPECT_EQ(run("SITE UMASK"), "200 Current UMASK is 022\r\n");
    umask(before);
}

// mkstemp creates a uniquely named file and its descriptor is closed at once; only the path is
// kept for the commands.
class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/wharfd-grammar-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
    }
    // The file is unlinked on destruction, so it is removed even when an ASSERT ends the test
    // early.
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

TEST_F(GrammarTest, SiteChmodChangesTheModeWithinRange) {
    log_in();
    TempFile file;
    EXPECT_EQ(run("SITE CHMOD 640 " + file.path), "200 CHMOD command successful.\r\n");
    struct stat st {};
    ASSERT_EQ(stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The mode is octal and at most 0777. "1000" is too large, and "8" and "779" hold a digit that
    // is not octal. Each is refused, and the file's mode stays 0640.
    for (const char* mode : {"1000", "8", "779"}) {
        EXPECT_EQ(run(std::string("SITE CHMOD ") + mode + " " + file.path),
                  "501 CHMOD: Mode value must be between 0 and 0777\r\n")
            << mode;
    }
    ASSERT_EQ(stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(run("SITE CHMOD 644 /nonexistent/file"),
              "550 /nonexistent/file: No such file or directory.\r\n");
}

TEST_F(GrammarTest, MdtmShowsTheModificationTimeInUtc) {
    log_in();
    TempFile file;
    // Both the access and the modification time are set. The reply must give the modification time
    // in UTC as YYYYMMDDHHMMSS, and a directory counts as not a plain file.
    timespec times[2] = {{.tv_sec = 1704164645, .tv_nsec = 0},
                         {.tv_sec = 1704164645, .tv_nsec = 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.path.c_str(), times, 0), 0);
    EXPECT_EQ(run("MDTM " + file.path), "213 20240102030405\r\n");
    EXPECT_EQ(run("MDTM /tmp"), "550 /tmp: not a plain file.\r\n");
    EXPECT_EQ(run("MDTM /nonexistent"), "550 /nonexistent: No such file or directory.\r\n");
}

// Before login the login check answers first, so no expansion is seen. After login, ~ and ~/x use
// login_dir, and ~user uses that user's home directory from the password database. For an unknown
// user the path is left as written.
TEST_F(GrammarTest, TildeIsExpandedAfterLogin) {
    std::strcpy(login_state.login_dir, "/srv/home");
    EXPECT_EQ(run("MDTM ~/x"), "530 Please login with USER and PASS.\r\n");
    log_in();
    EXPECT_EQ(run("MDTM ~/x"), "550 /srv/home/x: No such file or directory.\r\n");
    EXPECT_EQ(run("MDTM ~"), "550 /srv/home: No such file or directory.\r\n");
    passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(run("MDTM ~root/nothing-here"),
              std::string("550 ") + root->pw_dir + "/nothing-here: No such file or directory.\r\n");
    EXPECT_EQ(run("MDTM ~no-such-user-here/x"),
              "550 ~no-such-user-here/x: No such file or directory.\r\n");
}

// With maxrateget at 1000 a larger rate is refused and rateget stays 0, while 1000 itself is
// accepted. The k suffix multiplies by 1024, so 64k becomes 65536.
TEST_F(GrammarTest, RateLimitsRespectTheClassBound) {
    log_in();
    curclass.maxrateget = 1000;
    EXPECT_EQ(run("SITE RATEGET 2000"), "501 RATEGET 2000 is greater than 1000.\r\n");
    EXPECT_EQ(curclass.rateget, 0);
    EXPECT_EQ(run("SITE RATEGET 1000"), "200 RATEGET set to 1000 bytes/sec\r\n");
    EXPECT_EQ(curclass.rateget, 1000);
    EXPECT_EQ(run("SITE RATEPUT 64k"), "200 RATEPUT set to 65536 bytes/sec\r\n");
    EXPECT_EQ(curclass.rateput, 65536);
    // Without a class maximum, 0 lifts the limit; under one it would escape it.
    EXPECT_EQ(run("SITE RATEPUT 0"), "200 RATEPUT set to 0 bytes/sec\r\n");
    EXPECT_EQ(curclass.rateput, 0);
    EXPECT_EQ(run("SITE RATEGET 0"), "501 RATEGET 0 is less than 1.\r\n");
    EXPECT_EQ(curclass.rateget, 1000);
    // A class maximum now applies to RATEPUT as well, so its 0 is refused in the same way, while 1
    // is within range.
    curclass.maxrateput = 500;
    curclass.rateput = 500;
    EXPECT_EQ(run("SITE RATEPUT 0"), "501 RATEPUT 0 is less than 1.\r\n");
    EXPECT_EQ(run("SITE RATEPUT 1"), "200 RATEPUT set to 1 bytes/sec\r\n");
    EXPECT_EQ(curclass.rateput, 1);
}

TEST_F(GrammarTest, SystWithoutVersion) {
    // With no version string, SYST leaves out the " Version:" part of its reply.
    version_string = nullptr;
    EXPECT_EQ(run("SYST"), "215 UNIX Type: L8\r\n");
}

TEST_F(GrammarTest, PasswordIsEmptyWhenOnlyABlankFollows) {
    // PASS out of turn is answered by its handler: the line was accepted as SP CRLF.
    EXPECT_EQ(run("PASS "), "503 Login with USER first.\r\n");
    EXPECT_EQ(run("PASS"), "500 'PASS': command not understood.\r\n");
}

// The grammar's copy of a password is wiped before it goes back to the allocator,
// whatever the command's handler did with it: a plain memset there would be
// removed by the compiler as a store nobody reads.
TEST_F(GrammarTest, PasswordCopyIsWipedBeforeItIsFreed) {
    const std::string password = "correct-horse-battery-staple";
    // wiped is the password's length plus the terminating NUL, all zero. A freed block that starts
    // with it counts as the wiped copy.
    const std::string wiped(password.size() + 1, '\0');
    // Both spellings are tried. Each gets its own FreedBlocks, since only one may live at a time,
    // and its destruction at the end of the iteration stops recording.
    for (const char* word : {"PASS", "pass"}) {
        FreedBlocks freed;
        EXPECT_EQ(run(std::string(word) + " " + password), "503 Login with USER first.\r\n");
        bool wiped_copy_freed = false;
        // No freed block may start with the password, and at least one must start with the zeros.
        for (const std::string& block : freed.blocks()) {
            EXPECT_FALSE(block.starts_with(password))
                << word << ": a copy of the password was freed as it was";
            if (block.starts_with(wiped)) wiped_copy_freed = true;
        }
        EXPECT_TRUE(wiped_copy_freed) << word << ": no freed block held a wiped copy";
    }
}

TEST_F(GrammarTest, PassLineIsWipedFromTheCommandLine) {
    const std::string password = "correct-horse-battery-staple";
    EXPECT_EQ(run("PASS " + password), "503 Login with USER first.\r\n");
    // The whole buffer is read, NUL included, so stale bytes past the end of the line count too.
    // The search uses the password from its fifth character on.
    std::string line(control_channel.command_line, sizeof control_channel.command_line);
    EXPECT_EQ(line.find(password.substr(4)), std::string::npos) << "the raw PASS line was kept";
    // NOOP shows that the wiped buffer still serves the next line.
    EXPECT_EQ(run("NOOP"), "200 NOOP command successful.\r\n");
}

struct QuitCase {
    const char* label;
    long long data_bytes;
    long long files;
    long long transfers;
    const char* data_line;
    // PrintTo makes gtest show only the label when it prints a case.
    friend void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.label; }
};

// The data line uses "byte" and "file" for 1 and the plural otherwise, zero included.
const QuitCase quit_cases[] = {
    {"OneOfEach", 1, 1, 1, "    Data traffic for this session was 1 byte in 1 file.\r\n"},
    {"PluralsAndNoFiles", 2, 0, 3, "    Data traffic for this session was 2 bytes in 0 files.\r\n"},
};

class GrammarQuit : public SessionTest, public testing::WithParamInterface<QuitCase> {};

TEST_P(GrammarQuit, SummarisesTheSession) {
    const QuitCase& c = GetParam();
    // QUIT ends the process, so the session runs in a child. run_in_child returns what the child
    // sent and its exit status.
    auto [output, status] = run_in_child([&] {
        log_in();
        transfer_counters.data_bytes_total = c.data_bytes;
        transfer_counters.data_files_total = c.files;
        transfer_counters.transfers_total = c.transfers;
        run("QUIT");
    });
    EXPECT_EQ(status, 0);
    std::string expected_start = std::string("221-\r\n") + c.data_line;
    EXPECT_EQ(output.substr(0, expected_start.size()), expected_start);
    // The total counts the traffic so far: the two reply lines already sent.
    long long sent_before_total = 6 + static_cast<long long>(std::strlen(c.data_line));
    std::string total = std::string("    Total traffic for this session was ") +
                        std::to_string(sent_before_total) + " bytes in " +
                        std::to_string(c.transfers) +
                        (c.transfers == 1 ? " transfer." : " transfers.");
    EXPECT_NE(output.find(total), std::string::npos) << output;
    EXPECT_NE(output.find("221 Thank you for using the FTP service on test.example.\r\n"),
              std::string::npos);
}

// The name generator uses each case's label as the test's suffix, as in OneOfEach.
INSTANTIATE_TEST_SUITE_P(Counters, GrammarQuit, testing::ValuesIn(quit_cases),
                         [](const testing::TestParamInfo<QuitCase>& case_info) {
                             return std::string(case_info.param.label);
                         });

// Before login QUIT sends only the closing line, with no traffic summary, and the child exits with
// status 0.
TEST_F(GrammarTest, QuitBeforeLoginIsOneLine) {
    auto [output, status] = run_in_child([&] { run("QUIT"); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "221 Thank you for using the FTP service on test.example.\r\n");
}

}  // namespace
