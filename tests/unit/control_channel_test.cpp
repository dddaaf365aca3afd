// The reply writer and the command-line reader.
#include <chrono>
#include <csignal>
#include <string>

#include "base/alarm.h"
#include "base/command_reader.h"
#include "base/counters.h"
#include "base/reply.h"
#include "base/session.h"
#include "server/control.h"
#include "server/signals.h"
#include "session_fixture.h"

namespace {

using namespace std::string_literals;

class ControlChannelTest : public SessionTest {};

TEST_F(ControlChannelTest, ReplyPrefixes) {
    send_reply(0, "%s", "abc");
    EXPECT_EQ(drain(), "    abc\r\n");
    send_reply(-214, "%s", "");
    EXPECT_EQ(drain(), "214-\r\n");
    send_reply(250, "done %d", 7);
    EXPECT_EQ(drain(), "250 done 7\r\n");
    EXPECT_EQ(transfer_counters.traffic_bytes_sent, 9 + 6 + 12);
    EXPECT_EQ(transfer_counters.traffic_bytes_total, 9 + 6 + 12);
}

TEST_F(ControlChannelTest, LongReplyIsCutTo2147Characters) {
    std::string text(5000, 'x');
    send_reply(200, "%s", text.c_str());
    std::string got = drain();
    ASSERT_EQ(got.size(), 2147u + 2u);
    EXPECT_EQ(got.substr(0, 4), "200 ");
    EXPECT_EQ(got.substr(2147), "\r\n");
}

std::string read_line_result(int& result) {
    result = read_command_line(control_channel.command_line, command_read_size, control_in);
    return result == 0 ? std::string(control_channel.command_line) : std::string();
}

TEST_F(ControlChannelTest, LineOfExactly510BytesFits) {
    std::string line = "HELP " + std::string(510 - 7, 'a') + "\r\n";
    ASSERT_EQ(line.size(), 510u);
    client_sends(line + "NOOP\r\n");
    int result = 0;
    EXPECT_EQ(read_line_result(result), line);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_line_result(result), "NOOP\r\n");
}

TEST_F(ControlChannelTest, LineOf511BytesIsTooLongAndDropped) {
    std::string line = "HELP " + std::string(511 - 7, 'a') + "\r\n";
    client_sends(line + "NOOP\r\n");
    int result = 0;
    read_line_result(result);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(read_line_result(result), "NOOP\r\n");
    std::string much_longer = std::string(3000, 'b') + "\r\nSYST\r\n";
    client_sends(much_longer);
    read_line_result(result);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(read_line_result(result), "SYST\r\n");
}

TEST_F(ControlChannelTest, TelnetOptionsAreRefused) {
    const std::string iac = "\xff";
    client_sends("NO" + iac + "\xfb\x01" + "OP" + iac + "\xfd\x03" + iac + iac + iac + "\xf1" +
                 "\r\n");
    int result = 0;
    EXPECT_EQ(read_line_result(result), "NOOP\xff\r\n");
    EXPECT_EQ(drain(), iac + "\xfe\x01" + iac + "\xfc\x03");
    // Every byte read counts, Telnet bytes included; the answers count as sent.
    EXPECT_EQ(transfer_counters.traffic_bytes_received, 16);
    EXPECT_EQ(transfer_counters.traffic_bytes_sent, 6);
}

TEST_F(ControlChannelTest, EndOfInputAfterAPartialLine) {
    client_sends("NOOP");
    client_closes();
    int result = 0;
    EXPECT_EQ(read_line_result(result), "NOOP");
    EXPECT_EQ(result, 0);
    read_line_result(result);
    EXPECT_EQ(result, -1);
}

TEST_F(ControlChannelTest, LoneIacBeforeTheEndIsKept) {
    client_sends("A\xff");
    client_closes();
    int result = 0;
    EXPECT_EQ(read_line_result(result), "A\xff");
}

TEST_F(ControlChannelTest, PendingLineComesFirst) {
    std::strcpy(control_channel.pending_line, "NOOP\r\n");
    client_sends("SYST\r\n");
    int result = 0;
    EXPECT_EQ(read_line_result(result), "NOOP\r\n");
    EXPECT_EQ(control_channel.pending_line[0], '\0');
    EXPECT_EQ(read_line_result(result), "SYST\r\n");

    // A pending line without its line feed is completed from the stream.
    std::strcpy(control_channel.pending_line, "NO");
    client_sends("OP\r\n");
    EXPECT_EQ(read_line_result(result), "NOOP\r\n");
}

TEST_F(ControlChannelTest, CommandLoopAnswersTooLongAndEndOfInput) {
    client_sends(std::string(600, 'x') + "\r\nNOOP\r\n");
    client_closes();
    auto [output, status] = run_in_child([&] { command_loop(); });
    EXPECT_EQ(output,
              "500 Command too long.\r\n"
              "200 NOOP command successful.\r\n"
              "221 You could at least say goodbye.\r\n");
    EXPECT_EQ(status, 0);
}

// Text inside a reply never ends the line: a CR goes out as CR NUL, a LF as NUL.
// Only the line end a format writes itself ends a line of counted_printf.
TEST_F(ControlChannelTest, NamesInRepliesCannotEndTheLine) {
    send_reply(257, "\"%s\" %s", "a\r\nb\nc\rd", "is it.");
    const std::string reply =
        "257 \"a\r"
        "\0"
        "\0"
        "b"
        "\0"
        "c\r"
        "\0"
        "d\" is it.\r\n"s;
    EXPECT_EQ(drain(), reply);
    counted_printf(control_out, " %s\r\n", "e\r\n");
    counted_printf(control_out, "%s", "f\r\n");
    std::fflush(control_out);
    const std::string lines =
        " e\r"
        "\0"
        "\0"
        "\r\n"
        "f\r"
        "\0"
        "\0"s;
    EXPECT_EQ(drain(), lines);
    // What is counted is what went out.
    EXPECT_EQ(transfer_counters.traffic_bytes_sent,
              static_cast<long long>(reply.size() + lines.size()));
    // Names without control characters are untouched.
    send_reply(0, "%s", "plain name \x01\t\xff");
    EXPECT_EQ(drain(), "    plain name \x01\t\xff\r\n");
}

// Telnet answers are protocol bytes, not reply text: option bytes 10 and 13 go out
// as they are.
TEST_F(ControlChannelTest, TelnetAnswersAreNotEscaped) {
    client_sends("\xff\xfb\x0d\xff\xfd\x0aNOOP\r\n");
    int result = 0;
    EXPECT_EQ(read_line_result(result), "NOOP\r\n");
    EXPECT_EQ(drain(), "\xff\xfe\x0d\xff\xfc\x0a");
}

class UnreadControlTest : public SessionTest {
protected:
    // Runs `body` in a child whose client never reads. The exit status, or -1 when
    // the child had not ended `limit` after it started (it is then killed), and
    // what it wrote before it ended.
    std::pair<int, std::string> run_unread(const std::function<void()>& body,
                                           std::chrono::seconds limit) {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            body();
            _exit(99);
        }
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            usleep(20000);
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        std::string written = drain();
        if (ended != pid) return {-1, written};
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, written};
    }

    // Replies for ever: the socket fills up and stays full.
    [[noreturn]] static void reply_for_ever() {
        const std::string text(2000, 'r');
        for (;;)
            send_reply(0, "%s", text.c_str());
    }
};

// A client that takes no replies holds the session only for the time-out.
TEST_F(UnreadControlTest, RepliesGiveUpAfterTheTimeout) {
    auto [status, written] = run_unread(
        [] {
            curclass.timeout = 1;
            reply_for_ever();
        },
        std::chrono::seconds(10));
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(written.empty());
}

// The alarm of a transfer that comes while a reply waits for the client ends the
// session at once, without another reply that would wait again.
TEST_F(UnreadControlTest, AlarmDuringAWaitingReplyWritesNothingMore) {
    auto [status, written] = run_unread(
        [] {
            install_signal_handlers();
            curclass.timeout = 900;
            arm_alarm(1);
            reply_for_ever();
        },
        std::chrono::seconds(10));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(written.find("421"), std::string::npos);
}

}  // namespace
