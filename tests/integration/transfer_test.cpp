// Transfers through the real binary: downloads and uploads over passive and active
// connections, listings by the built-in lister inside a chroot, urgent ABOR and
// STAT, and the transfer log.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "harness/harness.h"
#include "transfer_fixture.h"

namespace {

// Deterministic bytes, so a test can build the expected content again by calling it with the same
// size. The i/251 term shifts the 7-step sequence once every 251 bytes, so the pattern does not
// repeat every 256 bytes. For example, byte 1 is 7 and byte 251 is (1757 + 1) & 0xff = 222.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

// Adds to the shared site one helper, for the tests that send urgent data while a download is
// still running.
class Transfer : public TransferSite {
protected:
    // A download that is under way: RETR answered 150 and a first block read, so
    // the server is still sending when the test sends urgent data. Null on failure.
    static std::optional<Fd> start_download(FtpClient& client, const std::string& path) {
        std::optional<Fd> data = client.open_passive();
        if (!data) return std::nullopt;
        EXPECT_EQ(client.command("RETR " + path).code, 150);
        // Exactly 4096 bytes are taken off the stream and dropped. The urgent tests therefore add
        // 4096 to what read_stream returns afterwards.
        char first[4096];
        // read may return fewer bytes than asked for, so the loop runs until the whole block is
        // in. An end of stream (0) or an error (-1) before that ends the download with a failure.
        for (std::size_t got = 0; got < sizeof first;) {
            ssize_t n = read(data->get(), first + got, sizeof first - got);
            if (n <= 0) {
                ADD_FAILURE() << "no first block of " << path;
                return std::nullopt;
            }
            got += static_cast<std::size_t>(n);
        }
        return data;
    }
};

// Sends the same 300000-byte file over all four kinds of data connection and compares every byte
// each time.
TEST_F(Transfer, DownloadOverEachKindOfDataConnection) {
    std::string data = patterned(300000);
    site.add_file("pub/big.bin", data);
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("TYPE I").code, 200);

    // On a failure it returns a marker string instead of failing, so the comparison fails and is
    // labelled with the mode.
    auto fetch = [&](std::optional<Fd> connection) -> std::string {
        if (!connection) return "<no connection>";
        EXPECT_EQ(client.command("RETR /pub/big.bin").raw,
                  "150 Opening BINARY mode data connection for '/pub/big.bin' (300000 bytes).\r\n");
        std::optional<std::string> got = read_stream(connection->get());
        EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
        return got.value_or("<timeout>");
    };
    EXPECT_TRUE(fetch(client.open_passive()) == data) << "PASV";
    EXPECT_TRUE(fetch(client.open_extended_passive()) == data) << "EPSV";

    // Active: the server connects back to the test's listener.
    for (const char* command : {"PORT", "EPRT"}) {
        // In active mode the RETR goes out without waiting for its reply, and the connection is
        // accepted before the 150 is read. The test then does not depend on whether the server
        // connects back before or after it answers.
        auto listener = ActiveListener::open(client);
        ASSERT_TRUE(listener);
        std::string argument =
            std::string(command) == "PORT" ? listener->port_argument() : listener->eprt_argument();
        EXPECT_EQ(client.command(std::string(command) + " " + argument).raw,
                  std::string("200 ") + command + " command successful.\r\n");
        client.send_line("RETR /pub/big.bin");
        std::optional<Fd> connection = listener->accept();
        ASSERT_TRUE(connection) << command;
        EXPECT_EQ(client.read_reply().code, 150);
        std::optional<std::string> got = read_stream(connection->get());
        EXPECT_TRUE(got && *got == data) << command;
        EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    }
}

// No TYPE command is sent, so both transfers run in ASCII mode, as the 150 text confirms. bob is a
// real user, so the paths are the site's full paths rather than chroot ones.
TEST_F(Transfer, AsciiDownloadAndUploadConvertLineEnds) {
    auto server = session(true);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    std::optional<Fd> down = client.open_passive();
    ASSERT_TRUE(down);
    EXPECT_EQ(client.command("RETR " + site.root_path("pub/small.txt")).code, 150);
    // ASCII download turns each LF of the 18-byte file into CR LF.
    EXPECT_EQ(read_stream(down->get()), "line one\r\nline two\r\n");
    EXPECT_EQ(client.read_reply().code, 226);

    std::optional<Fd> up = client.open_passive();
    ASSERT_TRUE(up);
    std::string target = site.root_path("incoming/text.txt");
    EXPECT_EQ(client.command("STOR " + target).raw,
              "150 Opening ASCII mode data connection for '" + target + "'.\r\n");
    EXPECT_TRUE(write_all(up->get(), "first\r\nsecond\r\n"));
    // Closing the data connection is what ends the upload. The 226 comes only after that end of
    // stream.
    up->reset();
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    EXPECT_EQ(file_content(target), "first\nsecond\n");
}

// With umask 027 a created file gets 0666 & ~027 = 0640, and it belongs to bob, not to the
// server's own user.
TEST_F(Transfer, UploadsBelongToTheUserAndObeyTheUmask) {
    site.write_etc("wharfd.conf", "umask real 027\n");
    auto server = session(true);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("TYPE I");
    std::string target = site.root_path("incoming/owned.bin");
    std::optional<Fd> up = client.open_extended_passive();
    ASSERT_TRUE(up);
    EXPECT_EQ(client.command("STOR " + target).code, 150);
    EXPECT_TRUE(write_all(up->get(), patterned(70000)));
    up->reset();
    EXPECT_EQ(client.read_reply().code, 226);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, bob_uid);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(file_content(target), patterned(70000));
}

// The class setting rejects STOR and DELE with 502 before any data connection is needed, so none
// is opened.
TEST_F(Transfer, GuestsCannotUploadWhenTheClassSaysSo) {
    site.write_etc("wharfd.conf", "upload guest off\n");
    auto server = session();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->client().command("STOR /incoming/x").raw,
              "502 No permission to use this command.\r\n");
    EXPECT_EQ(server->client().command("DELE /pub/small.txt").raw,
              "502 No permission to use this command.\r\n");
}

TEST_F(Transfer, ListingsByTheBuiltInListerInsideTheChroot) {
    site.add_file("pub/b.txt", "bb", {.mode = 0640});
    site.add_dir("pub/sub");
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();

    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    // The 150 reply names '/bin/ls', although the listing is produced by the built-in lister.
    EXPECT_EQ(client.command("LIST /pub").raw,
              "150 Opening ASCII mode data connection for '/bin/ls'.\r\n");
    std::optional<std::string> listing = read_stream(data->get());
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    ASSERT_TRUE(listing);
    // The listing is expected to start with a "total" line, the same form as ls -l.
    EXPECT_TRUE(std::regex_search(*listing, std::regex(R"(^total \d+\r\n)"))) << *listing;
    // Inside the guest's chroot there is no password file: owners show as numbers.
    EXPECT_TRUE(std::regex_search(*listing,
                                  std::regex(R"(\n-rw-r----- +1 0 +0 +2 Oct  1  2023 b\.txt\r\n)")))
        << *listing;
    EXPECT_TRUE(std::regex_search(*listing, std::regex(R"(\ndrwxr-xr-x +2 0 +0 .* sub\r\n)")))
        << *listing;

    data = client.open_passive();
    ASSERT_TRUE(data);
    // NLST reports each entry as the full path that was asked for, with CR LF line ends.
    EXPECT_EQ(client.command("NLST /pub").raw,
              "150 Opening ASCII mode data connection for 'file list'.\r\n");
    listing = read_stream(data->get());
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    ASSERT_TRUE(listing);
    for (const char* name : {"/pub/b.txt\r\n", "/pub/small.txt\r\n", "/pub/sub\r\n"})
        EXPECT_NE(listing->find(name), std::string::npos) << name << " in " << *listing;

    // STAT with a path answers with a 211 reply of several lines, whose body holds an ls-style
    // line for the file.
    Reply stat = client.command("STAT /pub/b.txt");
    EXPECT_EQ(stat.lines.front(), "211-status of /pub/b.txt:");
    EXPECT_EQ(stat.lines.back(), "211 End of Status");
    EXPECT_TRUE(
        std::regex_search(stat.raw, std::regex(R"(\r\n-rw-r----- +1 0 +0 .* /pub/b\.txt\r\n)")))
        << stat.raw;

    // A glob that matches nothing gives 450, not an empty listing.
    EXPECT_EQ(client.command("NLST /pub/nothing*").raw,
              "450 /pub/nothing*: No such file or directory.\r\n");
}

// After the urgent ABOR the server answers 426 for the transfer it cut off and 226 for the abort.
// NOOP then shows the control connection still works.
TEST_F(Transfer, UrgentAbortStopsADownload) {
    // Far more than the socket buffers hold, so the server is still sending.
    site.add_file("pub/huge.bin", patterned(8 * 1024 * 1024));
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("TYPE I");
    std::optional<Fd> data = start_download(client, "/pub/huge.bin");
    ASSERT_TRUE(data);
    EXPECT_TRUE(client.send_urgent_line("ABOR"));
    // Keep reading so the server's write does not block before it sees the abort.
    std::optional<std::string> rest = read_stream(data->get(), std::chrono::seconds(20));
    ASSERT_TRUE(rest);
    // The 4096 bytes that start_download already read plus everything after the abort must be less
    // than the 8 MiB file, which proves the transfer stopped early.
    EXPECT_LT(rest->size() + 4096, 8u * 1024 * 1024);
    EXPECT_EQ(client.read_reply().raw, "426 Transfer aborted. Data connection closed.\r\n");
    EXPECT_EQ(client.read_reply().raw, "226 Abort successful\r\n");
    EXPECT_EQ(client.command("NOOP").raw, "200 NOOP command successful.\r\n");
}

// ASCII mode sends 4000000 lines of "line\n" as "line\r\n". That makes 20000000 bytes on disk and
// 24000000 on the wire.
TEST_F(Transfer, UrgentAbortDuringAnAsciiDownloadAndAnUpload) {
    // Far more than the socket buffers hold (sent as 24 MB), so the server is still
    // sending when the abort comes.
    std::string text;
    for (int i = 0; i < 4000000; ++i)
        text += "line\n";
    site.add_file("pub/text.txt", text);
    auto server = session(true);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    std::optional<Fd> data = start_download(client, site.root_path("pub/text.txt"));
    ASSERT_TRUE(data);
    EXPECT_TRUE(client.send_urgent_line("ABOR"));
    std::optional<std::string> rest = read_stream(data->get(), std::chrono::seconds(20));
    ASSERT_TRUE(rest);
    // text.size() / 5 * 6 is 20000000 / 5 * 6 = 24000000, the full ASCII stream, so the abort must
    // have cut it short.
    EXPECT_LT(rest->size() + 4096, text.size() / 5 * 6);
    EXPECT_EQ(client.read_reply().raw, "426 Transfer aborted. Data connection closed.\r\n");
    EXPECT_EQ(client.read_reply().raw, "226 Abort successful\r\n");

    // The abort during upload is checked in both types. type[5] is 'A' or 'I', so each case gets
    // its own target file.
    for (const char* type : {"TYPE A", "TYPE I"}) {
        SCOPED_TRACE(type);
        client.command(type);
        std::optional<Fd> up = client.open_passive();
        ASSERT_TRUE(up);
        std::string target = site.root_path(std::string("incoming/aborted-") + type[5]);
        EXPECT_EQ(client.command("STOR " + target).code, 150);
        const std::string first_part = patterned(1024 * 1024);
        EXPECT_TRUE(write_all(up->get(), first_part));
        // The urgent ABOR is sent after the first 1 MiB has been written, while the data
        // connection is still open.
        EXPECT_TRUE(client.send_urgent_line("ABOR"));
        // The upload loop sees the urgent line when its next block arrives; it then
        // stores nothing more and closes the connection, so the client's sending
        // fails before it has sent the whole of the rest.
        const std::string more = patterned(8 * 1024 * 1024);
        std::size_t sent = 0;
        // Non-blocking sends of at most 4096 bytes, each after a poll of up to 10 s for room.
        // EAGAIN tries again, and an error or a timeout stops the loop. MSG_NOSIGNAL turns a write
        // to a connection the server has closed into an error instead of SIGPIPE. The round limit
        // bounds the loop whatever happens.
        for (int round = 0; round < 10000 && sent < more.size(); ++round) {
            pollfd room{.fd = up->get(), .events = POLLOUT, .revents = 0};
            if (poll(&room, 1, 10000) <= 0) break;
            ssize_t n =
                send(up->get(), more.data() + sent, std::min<std::size_t>(4096, more.size() - sent),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(client.read_reply().raw, "426 Transfer aborted. Data connection closed.\r\n");
        EXPECT_EQ(client.read_reply().raw, "226 Abort successful\r\n");
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        // Less than the first 1 MiB plus half of the 8 MiB on disk shows the server stopped
        // storing soon after the abort.
        EXPECT_LT(static_cast<std::size_t>(st.st_size), first_part.size() + more.size() / 2);
        // PWD answering 257 shows the session goes on after an aborted upload.
        EXPECT_EQ(client.command("PWD").code, 257);
    }
}

TEST_F(Transfer, UrgentStatDuringADownloadOfKnownSize) {
    site.add_file("pub/huge.bin", patterned(8 * 1024 * 1024));
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("TYPE I");
    std::optional<Fd> data = start_download(client, "/pub/huge.bin");
    ASSERT_TRUE(data);
    // Unlike ABOR, an urgent STAT does not stop the transfer.
    EXPECT_TRUE(client.send_urgent_line("STAT"));
    std::optional<std::string> rest = read_stream(data->get(), std::chrono::seconds(30));
    ASSERT_TRUE(rest);
    // The whole file still arrives: 4096 bytes from start_download plus the rest equals 8 MiB
    // exactly.
    EXPECT_EQ(rest->size() + 4096, 8u * 1024 * 1024);
    Reply status = client.read_reply();
    // The status is a single 213 line with the bytes sent so far and the known total of 8388608.
    // It comes before the 226 of the finished transfer.
    EXPECT_TRUE(std::regex_match(status.raw,
                                 std::regex(R"(213 Status: \d+ of 8388608 bytes transferred\r\n)")))
        << status;
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
}

// Not urgent, or not ending in CR LF: the line waits for the command loop.
TEST_F(Transfer, AborWithABareLineFeedAndUrgentDataWithoutATransfer) {
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    // With no transfer running, the command loop reads ABOR as an ordinary command and answers
    // 225.
    EXPECT_TRUE(client.send_urgent("ABOR\n"));
    EXPECT_EQ(client.read_reply().raw, "225 ABOR command successful.\r\n");
    EXPECT_TRUE(client.send_urgent_line("NOOP"));
    EXPECT_EQ(client.read_reply().raw, "200 NOOP command successful.\r\n");
}

// In TYPE A the count is of the bytes received, less the LF of each CR LF.
TEST_F(Transfer, UrgentStatReportsUploadProgress) {
    // Each case gives the bytes sent, the size the file must reach before STAT is sent, and the
    // exact status line expected.
    struct Case {
        const char* type;
        std::string sent;
        std::size_t stored;
        const char* status;
    };
    std::string lines;
    for (int i = 0; i < 250; ++i)
        lines += "ab\r\n";
    // The second case sends 250 lines of "ab\r\n", 1000 bytes in all. 250 * 3 = 750 bytes are
    // stored, and the count is 1000 - 250 = 750. In the third case, "ab\r" leaves 2 bytes in the
    // file while the count is 3, because the CR is followed by no LF.
    const Case cases[] = {
        {"TYPE I", std::string(1000, 'u'), 1000, "213 Status: 1000 bytes transferred\r\n"},
        {"TYPE A", lines, 750, "213 Status: 750 bytes transferred\r\n"},
        {"TYPE A", "ab\r", 2, "213 Status: 3 bytes transferred\r\n"},
    };
    auto server = session(true);
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + (" " + std::to_string(c.sent.size())));
        client.command(c.type);
        std::optional<Fd> up = client.open_passive();
        ASSERT_TRUE(up);
        std::string target = site.root_path("incoming/progress.bin");
        EXPECT_EQ(client.command("STOR " + target).code, 150);
        EXPECT_TRUE(write_all(up->get(), c.sent));
        // Wait until the server has stored what was sent, so the count is known.
        for (int i = 0; i < 100; ++i) {
            struct stat st {};
            if (stat(target.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == c.stored)
                break;
            usleep(20000);
        }
        // The upload loop looks at urgent data when its next block arrives.
        EXPECT_TRUE(client.send_urgent_line("STAT"));
        // This extra byte is the next block that makes the upload loop read the urgent STAT.
        EXPECT_TRUE(write_all(up->get(), "x"));
        // The 213 status arrives while the upload is still open.
        EXPECT_EQ(client.read_reply().raw, c.status);
        // An urgent line that is neither ABOR nor STAT waits for the end of the transfer.
        EXPECT_TRUE(client.send_urgent_line("NOOP"));
        EXPECT_TRUE(write_all(up->get(), "y"));
        up->reset();
        EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
        // The NOOP that was queued is answered only after the 226 that ends the transfer.
        EXPECT_EQ(client.read_reply().raw, "200 NOOP command successful.\r\n");
    }
}

// An ABOR sent as a normal line while RETR runs is queued. The replies come in order: 150, then
// 226 for the complete transfer, then 225 for the ABOR.
TEST_F(Transfer, AborWithoutUrgentDataRunsAfterTheTransfer) {
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    client.send_line("RETR /pub/small.txt");
    client.send_line("ABOR");
    EXPECT_EQ(client.read_reply().code, 150);
    EXPECT_TRUE(read_stream(data->get()));
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    EXPECT_EQ(client.read_reply().raw, "225 ABOR command successful.\r\n");
}

TEST_F(Transfer, XferlogRecordsForGuestsCarryTheirIdentification) {
    std::string log_path = site.file_path("xferlog");
    auto server = session(false, {"-L", log_path});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    // No TYPE command is sent, so the record's type field is "a" for ASCII.
    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    EXPECT_EQ(client.command("RETR /pub/small.txt").code, 150);
    read_stream(data->get());
    EXPECT_EQ(client.read_reply().code, 226);
    client.command("QUIT");
    server->wait_exit();
    std::string record = file_content(log_path);
    // 18 is the size of small.txt ("line one\n" plus "line two\n"). "o" is outgoing and the "a"
    // after it is the guest access mode. The user field holds the identification the guest gave as
    // its password.
    EXPECT_TRUE(std::regex_match(
        record,
        std::regex(
            R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} \d+ )"
            R"(ftp\.wharfd\.test 18 /pub/small\.txt a _ o a guest@example\.org FTP 0 \* c\n)")))
        << record;
}

TEST_F(Transfer, QuitSummarisesTheTraffic) {
    auto server = session();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    client.command("TYPE I");
    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    client.command("RETR /pub/small.txt");
    read_stream(data->get());
    client.read_reply();
    Reply quit = client.command("QUIT");
    // The QUIT reply has four lines: a "221-" opener, the file traffic, the total traffic, and the
    // closing 221.
    ASSERT_EQ(quit.lines.size(), 4u) << quit;
    EXPECT_EQ(quit.lines[0], "221-");
    // Only the one RETR of the 18-byte file counts as data traffic.
    EXPECT_EQ(quit.lines[1], "    Data traffic for this session was 18 bytes in 1 file.");
    EXPECT_TRUE(std::regex_match(
        quit.lines[2],
        std::regex(R"(    Total traffic for this session was \d+ bytes in 1 transfer\.)")))
        << quit.lines[2];
    EXPECT_EQ(quit.lines[3], "221 Thank you for using the FTP service on ftp.wharfd.test.");
}

}  // namespace
