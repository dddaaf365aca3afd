// Message files and their escapes, path templates, and the directory notices
// (display file and notify list once per directory and login).
#include "config/messages.h"
#include "base/counters.h"
#include "base/memory.h"
#include "base/reply.h"
#include "base/session.h"
#include "base/settings.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness/private_world.h"
#include "harness/syslog_capture.h"
#include "harness/temp_dir.h"
#include "session_fixture.h"

namespace {

// Writable arrays rather than literals because passwd's fields are plain char pointers; use_bob
// points the account at them, and the cases expect "bob" for %U and "/home/ftp" for %d.
char bob_name[] = "bob";
char bob_home[] = "/home/ftp";
char bob_password[] = "";

// Resets the message state both before and after each test, so that directories visited and
// session facts set by one test never decide what another test sees.
class MessagesTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        reset_message_state();
    }
    void TearDown() override {
        reset_message_state();
        SessionTest::TearDown();
    }
    void reset_message_state() {
        // A negative code forgets every directory already visited and writes nothing; later tests
        // rely on this as the start of a new login.
        show_cwd_messages(-1);
        login_state.messages_suppressed = false;
        // One connection, so %N prints 1 unless a case sets another count.
        login_state.class_connections = 1;
        email_address = nullptr;
        login_state.user_account = nullptr;
        // The client name that %R is expected to print in the escape cases.
        std::strcpy(connection.client_name, "client.example");
    }
    static void write_file(const std::string& name, const std::string& content) {
        // A temporary stream, so the file is complete and closed when the statement ends; binary
        // mode keeps the bytes exactly as given, and each call replaces the old content.
        std::ofstream(name, std::ios::binary) << content;
    }
    // Point user_account at a fixed account "bob" with home /home/ftp.
    void use_bob() {
        account_.pw_name = bob_name;
        account_.pw_dir = bob_home;
        account_.pw_passwd = bob_password;
        // account_ is a member, so this pointer stays valid until the fixture is destroyed.
        login_state.user_account = &account_;
    }
    // Show a message file holding `content` with code 230; returns what the client got.
    std::string show(const std::string& content, int* result = nullptr) {
        // Always the same file in the work directory, overwritten each time, so each call shows
        // only the text it was given.
        write_file("message", content);
        // The result is 1 when something was shown and 0 when nothing was, as the checks below
        // expect.
        int shown = display_message_file("message", 230);
        if (result != nullptr) *result = shown;
        return drain();
    }

    // Zero-initialised; only the three fields that use_bob sets are given values.
    passwd account_{};
};

// One message line, the session it is shown in, and the text after the four blanks.
struct EscapeCase {
    const char* name;
    const char* line;
    // The class limit printed by %M; -1 means no limit and prints "unlimited".
    long long limit;
    // The count printed by %N.
    int connections;
    // Null and empty both make %E write nothing.
    const char* email;
    // Null makes %c print "<unknown>".
    const char* classname;
    // Whether %U sees the account "bob" or no account, which prints "<unknown>".
    bool with_account;
    const char* expected;
};

// Plural rules traced by the cases: %s and %S add "s" or "S" unless the last count printed was 1,
// and "unlimited" counts as plural. So with limit 2 and one connection, "%M%S %N%S" gives "2",
// "S", " ", "1", "" and thus "2S 1". Before any count has been printed, both letters are added.
const EscapeCase escape_cases[] = {
    {"ten users, three on", "%N of %M user%s", 10, 3, nullptr, nullptr, false, "3 of 10 users"},
    {"one of one is singular", "%N of %M user%s", 1, 1, nullptr, nullptr, false, "1 of 1 user"},
    {"no limit", "%N of %M user%s", -1, 4, nullptr, nullptr, false, "4 of unlimited users"},
    {"unlimited counts as plural", "%N %M user%s", -1, 1, nullptr, nullptr, false,
     "1 unlimited users"},
    {"capital plural follows the last count", "%M%S %N%S", 2, 1, nullptr, nullptr, false, "2S 1"},
    {"plural before any count", "%s and %S", 1, 1, nullptr, nullptr, false, "s and S"},
    {"a lone percent sign", "%", -1, 1, nullptr, nullptr, false, ""},
    {"percent ends the line", "100%", -1, 1, nullptr, nullptr, false, "100"},
    {"unknown escape vanishes", "a%xb%Zc", -1, 1, nullptr, nullptr, false, "abc"},
    {"double percent", "%%x", -1, 1, nullptr, nullptr, false, "%x"},
    {"e-mail address set", "mail %E", -1, 1, "ftp@example.org", nullptr, false,
     "mail ftp@example.org"},
    {"e-mail address unset", "mail %E.", -1, 1, nullptr, nullptr, false, "mail ."},
    {"e-mail address empty", "mail %E.", -1, 1, "", nullptr, false, "mail ."},
    {"server and client names", "%L to %R", -1, 1, nullptr, nullptr, false,
     "test.example to client.example"},
    {"account", "user %U", -1, 1, nullptr, nullptr, true, "user bob"},
    {"no account", "user %U", -1, 1, nullptr, nullptr, false, "user <unknown>"},
    {"class", "class %c", -1, 1, nullptr, "staff", false, "class staff"},
    {"no class", "class %c", -1, 1, nullptr, nullptr, false, "class <unknown>"},
    // Message files are raw text: nothing of the configuration syntax applies.
    {"no comments or escapes", "C:\\dir # not a comment \\", -1, 1, nullptr, nullptr, false,
     "C:\\dir # not a comment \\"},
    {"empty line", "", -1, 1, nullptr, nullptr, false, ""},
};

TEST_F(MessagesTest, EscapesAreReplacedByFactsOfTheSession) {
    for (const EscapeCase& c : escape_cases) {
        // Every fact is set anew for each case, so a case never inherits what the case before it
        // set.
        curclass.limit = c.limit;
        login_state.class_connections = c.connections;
        email_address = c.email;
        // The old class name is freed before a new copy replaces it, since the class owns it.
        std::free(curclass.classname);
        curclass.classname = c.classname != nullptr ? strdup_or_die(c.classname) : nullptr;
        login_state.user_account = nullptr;
        if (c.with_account) use_bob();
        int shown = 0;
        std::string got = show(std::string(c.line) + "\n", &shown);
        EXPECT_EQ(shown, 1) << c.name;
        // One opening line with the code and a hyphen, then each message line indented by four
        // blanks and ended by CR LF; no closing line follows.
        EXPECT_EQ(got, std::string("230-\r\n    ") + c.expected + "\r\n") << c.name;
    }
}

TEST_F(MessagesTest, DirectoryAndTimeEscapes) {
    // SetUp entered work_dir_, so %C prints that absolute path.
    EXPECT_EQ(show("in %C\n"), "230-\r\n    in " + work_dir_ + "\r\n");
    std::string got = show("now %T.\n");
    // The 24-character ctime shape: weekday, month, day padded by a blank, time and a four-digit
    // year, followed here by the literal dot.
    const std::regex ctime_shape(
        R"(230-\r\n    now [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\.\r\n)");
    EXPECT_TRUE(std::regex_match(got, ctime_shape)) << got;
}

TEST_F(MessagesTest, PluralStateLastsForOneFile) {
    login_state.class_connections = 1;
    // The count on the first line still decides on the second; a new file starts afresh.
    EXPECT_EQ(show("%N\nuser%s\n"), "230-\r\n    1\r\n    user\r\n");
    // This file has no count before %s, so it is plural again: "users".
    EXPECT_EQ(show("user%s\n"), "230-\r\n    users\r\n");
}

TEST_F(MessagesTest, LinesAreCountedAsTrafficAndFlushed) {
    long long sent_before = transfer_counters.traffic_bytes_sent;
    long long total_before = transfer_counters.traffic_bytes_total;
    // The last line has no newline; the middle one is empty.
    std::string got = show("first %c line\n\nlast %%");
    EXPECT_EQ(got, "230-\r\n    first <unknown> line\r\n    \r\n    last %\r\n");
    // The counters are compared with every byte the client received, the opening "230-" line
    // included.
    auto size = static_cast<long long>(got.size());
    EXPECT_EQ(transfer_counters.traffic_bytes_sent - sent_before, size);
    EXPECT_EQ(transfer_counters.traffic_bytes_total - total_before, size);
    // Message text is control traffic, so the data counter stays at zero.
    EXPECT_EQ(transfer_counters.data_bytes_sent, 0);
}

TEST_F(MessagesTest, NothingIsShownWithoutAReadableFile) {
    write_file("present", "text\n");
    ASSERT_EQ(mkdir("directory", 0755), 0);
    // Beside the missing file and the suppressed case, the directory and the pipe cover paths that
    // exist but are not readable regular files.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    struct Case {
        const char* name;
        const char* path;
        bool suppressed;
    } cases[] = {
        {"no path", nullptr, false},
        {"empty path", "", false},
        {"missing file", "absent", false},
        {"messages suppressed", "present", true},
        {"a directory", "directory", false},
        // A named pipe without writer would block a plain open for ever.
        {"a named pipe", "fifo", false},
    };
    // For each case the call returns 0, the client receives nothing and the traffic counter does
    // not move.
    for (const Case& c : cases) {
        login_state.messages_suppressed = c.suppressed;
        long long before = transfer_counters.traffic_bytes_sent;
        EXPECT_EQ(display_message_file(c.path, 230), 0) << c.name;
        EXPECT_EQ(drain(), "") << c.name;
        EXPECT_EQ(transfer_counters.traffic_bytes_sent, before) << c.name;
    }
    login_state.messages_suppressed = false;
    // The code in the opening line comes from the argument, here 220 instead of 230.
    EXPECT_EQ(display_message_file("present", 220), 1);
    EXPECT_EQ(drain(), "220-\r\n    text\r\n");
}

// A current directory that no longer exists: %C writes nothing and says why.
TEST(MessageEscapes, FailedGetcwdIsLogged) {
    TempDir dir;
    std::string base = dir.path();
    // Collects what the code logs through syslog, so the warnings can be checked after the child
    // ends.
    std::unique_ptr<SyslogCapture> log = SyslogCapture::open(dir.file("log"));
    ASSERT_NE(log, nullptr);
    // The body runs through run_in_world; the string it returns is compared as result.output, and
    // its syslog goes to the capture's socket.
    World world{.private_dev = true, .syslog_socket = log->path()};
    ChildResult result = run_in_world(world, [&]() {
        // A temporary file serves as the control output, so the body can read back exactly what
        // was written to the client.
        FILE* out = std::tmpfile();
        attach_control_channel(stdin, out);
        login_state.messages_suppressed = false;
        std::string message = base + "/message";
        std::ofstream(message) << "[%C]\n";
        std::string gone = base + "/gone";
        // The directory is created, entered and removed, so any later getcwd fails with "No such
        // file or directory"; a failed step returns a text that fails the output check.
        if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
            return std::string("setup failed");
        // %C writes nothing here, so the line shows as "[]".
        display_message_file(message.c_str(), 230);
        show_cwd_messages(250);  // nothing to show in a directory that is gone
        std::rewind(out);
        std::string written;
        // After the rewind the whole control output is read back byte by byte as the child's
        // result.
        for (int c = std::getc(out); c != EOF; c = std::getc(out))
            written.push_back(static_cast<char>(c));
        return written;
    });
    // The body must finish normally rather than end the child in some other way.
    ASSERT_EQ(result.status, ExitStatus::exit_code(0));
    EXPECT_EQ(result.output, "230-\r\n    []\r\n");
    std::vector<std::string> warnings;
    for (const SyslogLine& line : log->lines()) {
        // Each logged line must use the FTP facility at warning priority.
        EXPECT_EQ(line.facility, LOG_FTP) << line.message;
        EXPECT_EQ(line.priority, LOG_WARNING) << line.message;
        warnings.push_back(line.message);
    }
    // Two identical warnings are expected, one for each failed getcwd: the %C escape and
    // show_cwd_messages.
    EXPECT_EQ(warnings, (std::vector<std::string>{"can't getcwd: No such file or directory",
                                                  "can't getcwd: No such file or directory"}));
}

TEST_F(MessagesTest, PathTemplates) {
    // With "%d%d", a 600-character home would expand past 1200 characters; the expected result is
    // cut at 1023.
    std::string long_home(600, 'h');
    struct Case {
        const char* name;
        // %d is the home, %c the class and %u the user; %% gives a percent sign, while a trailing
        // % or an unknown escape vanishes. Without an account %d expands to nothing, and a null
        // template yields an empty string.
        std::optional<std::string> path_template;  // none: a null template
        const char* home;                          // null: no account
        std::string expected;
    } cases[] = {
        {"home directory", "%d/pub", bob_home, "/home/ftp/pub"},
        {"class and user", "/srv/%c/%u", bob_home, "/srv/staff/bob"},
        {"percent sign", "/100%%/x", bob_home, "/100%/x"},
        {"percent at the end", "/a%", bob_home, "/a"},
        {"unknown escape", "/a%xb", bob_home, "/ab"},
        {"no account", "%d/pub", nullptr, "/pub"},
        {"no template", std::nullopt, bob_home, ""},
        {"long template", std::string(1500, 't'), bob_home, std::string(1023, 't')},
        {"long expansion", "%d%d/tail", long_home.c_str(), std::string(1023, 'h')},
    };
    std::free(curclass.classname);
    // Every case expands %c to "staff".
    curclass.classname = strdup_or_die("staff");
    for (const Case& c : cases) {
        // Each case starts without an account; a case with a home uses bob but replaces his home
        // with its own.
        login_state.user_account = nullptr;
        if (c.home != nullptr) {
            use_bob();
            account_.pw_dir = const_cast<char*>(c.home);
        }
        char buffer[path_template_size];
        // Filling the buffer with 'z' shows up any byte the expansion leaves unwritten, including
        // a missing terminator after a null template.
        std::memset(buffer, 'z', sizeof buffer);
        expand_path_template(buffer, c.path_template ? c.path_template->c_str() : nullptr);
        EXPECT_EQ(std::string(buffer), c.expected) << c.name;
    }
}

// Directory notices in a small tree of directories that the test enters.
class DirectoryMessagesTest : public MessagesTest {
protected:
    void SetUp() override {
        MessagesTest::SetUp();
        // Each directory shows its own ".message" file, and the notify list names whatever matches
        // "README*" there.
        curclass.display = strdup_or_die(".message");
        curclass.notify = strdup_or_die("README*");
    }
    // Enter `directory` (relative to the work directory) and show its messages.
    std::string enter(const std::string& directory, int code = 250) {
        // An absolute path, because the previous call to enter has already changed the current
        // directory; a failure is recorded but the messages are still shown.
        if (chdir((work_dir_ + "/" + directory).c_str()) != 0)
            ADD_FAILURE() << "cannot enter " << directory;
        show_cwd_messages(code);
        return drain();
    }
    // Set the modification time of `name` to noon `days_ago` local days before today.
    static time_t set_modified_days_ago(const std::string& name, int days_ago) {
        time_t now = time(nullptr);
        struct tm when {};
        localtime_r(&now, &when);
        // mktime normalises a day of the month below 1 into the previous month, so subtracting
        // days works on the first of a month too.
        when.tm_mday -= days_ago;
        when.tm_hour = 12;
        when.tm_min = 0;
        when.tm_sec = 0;
        // Lets mktime decide whether daylight saving time applies on the target day.
        when.tm_isdst = -1;
        // Zero days uses the present moment instead of noon, since noon today may still be in the
        // future.
        time_t modified = days_ago == 0 ? now : mktime(&when);
        // Access and modification times are both set to the same moment.
        timeval times[2] = {{modified, 0}, {modified, 0}};
        if (utimes(name.c_str(), times) != 0) ADD_FAILURE() << "utimes " << name;
        return modified;
    }
    static std::string ctime_text(time_t t) {
        char text[32] = "";
        ctime_r(&t, text);
        // ctime_r writes 24 characters followed by a newline and a terminator, which fit in 32
        // bytes; only the 24 characters are kept.
        return std::string(text, 24);
    }
};

TEST_F(DirectoryMessagesTest, ShownOncePerDirectoryAndLogin) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("b", 0755), 0);
    write_file("a/.message", "this is a\n");
    write_file("b/.message", "this is b in %C\n");
    std::string shown_a = "250-\r\n    this is a\r\n";
    std::string shown_b = "250-\r\n    this is b in " + work_dir_ + "/b\r\n";
    EXPECT_EQ(enter("a"), shown_a);
    // A second visit to the same directory during one login shows nothing.
    EXPECT_EQ(enter("a"), "");
    // The display name is relative: each directory shows its own file.
    EXPECT_EQ(enter("b"), shown_b);
    EXPECT_EQ(enter("a"), "");
    EXPECT_EQ(enter("b"), "");
    // A new login forgets the visited directories.
    show_cwd_messages(-1);
    EXPECT_EQ(drain(), "");
    // After the reset the first visit shows again, now with the code that was passed.
    EXPECT_EQ(enter("b", 230), "230-\r\n    this is b in " + work_dir_ + "/b\r\n");
    EXPECT_EQ(enter("a"), shown_a);
}

TEST_F(DirectoryMessagesTest, SuppressedMessagesShowNothing) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    write_file("a/.message", "this is a\n");
    write_file("a/README", "read me\n");
    login_state.messages_suppressed = true;
    // With messages suppressed, neither the display file nor the notify list is shown.
    EXPECT_EQ(enter("a"), "");
}

TEST_F(DirectoryMessagesTest, NotifyListNamesRegularFilesWithTheirAge) {
    time_t now = time(nullptr);
    struct tm today {};
    localtime_r(&now, &today);
    // tm_year counts from 1900, so adding 1899 gives the year before the current one.
    int year = today.tm_year + 1899;
    bool leap_before = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The age ignores leap years, so the day after a leap year's last day is age 0.
    if (today.tm_yday == 0 && leap_before) GTEST_SKIP() << "1 January after a leap year";

    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("d/README.dir", 0755), 0);  // a directory is never announced
    write_file("d/README", "old\n");
    write_file("d/README.new", "new\n");
    // README is dated one day back and README.new now; the expected list has README first, then
    // README.new.
    time_t yesterday = set_modified_days_ago(work_dir_ + "/d/README", 1);
    time_t modified_now = set_modified_days_ago(work_dir_ + "/d/README.new", 0);
    // No display file here: the notify list has the one opening line.
    EXPECT_EQ(enter("d"),
              "250-\r\n"
              "    Please read the file README\r\n"
              "      it was last modified on " +
                  ctime_text(yesterday) +
                  " - 1 day ago\r\n"
                  "    Please read the file README.new\r\n"
                  "      it was last modified on " +
                  ctime_text(modified_now) + " - 0 days ago\r\n");

    // With a display file too, each part has its opening line.
    std::string e = work_dir_ + "/e";
    ASSERT_EQ(mkdir(e.c_str(), 0755), 0);
    write_file(e + "/.message", "welcome\n");
    write_file(e + "/README", "x\n");
    time_t ten_days = set_modified_days_ago(work_dir_ + "/e/README", 10);
    // The display file comes first under its own "230-" line, then the notify list under a second
    // one.
    EXPECT_EQ(enter("e", 230),
              "230-\r\n    welcome\r\n230-\r\n"
              "    Please read the file README\r\n"
              "      it was last modified on " +
                  ctime_text(ten_days) + " - 10 days ago\r\n");
}

TEST_F(DirectoryMessagesTest, NotifyGlobMatchingOnlyDirectoriesShowsNothing) {
    ASSERT_EQ(mkdir("only-dirs", 0755), 0);
    ASSERT_EQ(mkdir("only-dirs/README", 0755), 0);
    ASSERT_EQ(mkdir("only-dirs/README.d", 0755), 0);
    ASSERT_EQ(mkdir("nothing", 0755), 0);
    // When only directories match, not even an opening line is written; an empty directory with
    // neither a display file nor a match writes nothing.
    EXPECT_EQ(enter("only-dirs"), "");
    EXPECT_EQ(enter("nothing"), "");
}

TEST_F(DirectoryMessagesTest, NotifyGlobExpandsBraces) {
    std::free(curclass.notify);
    curclass.notify = strdup_or_die("{NEWS,README}");
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/NEWS", "n\n");
    write_file("d/README", "r\n");
    write_file("d/OTHER", "o\n");
    std::string got = enter("d");
    // Only presence is checked, not the order of the two names.
    EXPECT_NE(got.find("Please read the file NEWS\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Please read the file README\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("OTHER"), std::string::npos) << got;
    // Without a display file, the list's own opening line is the first thing written.
    EXPECT_TRUE(got.starts_with("250-\r\n    Please")) << got;
}

TEST_F(DirectoryMessagesTest, NotifyGlobIsBounded) {
    // 2^15 brace expansions pass the glob result limit: the list is not shown
    // even though one of them names a file.
    std::string pattern;
    for (int i = 0; i < 15; ++i)
        pattern += "{a,b}";
    std::free(curclass.notify);
    curclass.notify = strdup_or_die(pattern.c_str());
    ASSERT_EQ(mkdir("d", 0755), 0);
    // Fifteen 'a's match exactly one of the 32768 expansions.
    write_file("d/" + std::string(15, 'a'), "x\n");
    EXPECT_EQ(enter("d"), "");
    // Within the limit the same kind of pattern works.
    std::free(curclass.notify);
    // Each "{a,b}" is five characters, so ten groups give 1024 expansions; the limit thus lies
    // above 1024 and at or below 32768.
    curclass.notify = strdup_or_die(pattern.substr(0, 5 * 10).c_str());
    // An absolute path, because the current directory is now d.
    ASSERT_EQ(mkdir((work_dir_ + "/e").c_str(), 0755), 0);
    write_file(work_dir_ + "/e/" + std::string(10, 'a'), "x\n");
    EXPECT_NE(enter("e").find("Please read the file aaaaaaaaaa\r\n"), std::string::npos);
}

}  // namespace
