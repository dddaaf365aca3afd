// The copy paths of binary transfers: a file sent by sendfile in chunks, through
// mapped windows, or read and written in blocks, and uploads in blocks. Whatever
// the path, the client gets exactly the file's bytes from the restart point on, a
// rate limit holds, a size limit stops an upload, and a file that shrinks while it
// is sent ends the transfer with a reply instead of a signal.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness/harness.h"
#include "transfer_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that differ from their neighbours and from any other offset's, so a
// piece sent twice, dropped or shifted changes the result.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251 + i / 65536) & 0xff);
    return data;
}

// Sends as much of `data` as the peer takes before it closes or resets the
// connection or `limit` passes; the bytes it took.
std::size_t send_until_refused(int fd, std::string_view data, Millis limit) {
    Deadline deadline(limit);
    std::size_t done = 0;
    while (done < data.size() && wait_ready(fd, POLLOUT, deadline)) {
        ssize_t sent =
            send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            done += static_cast<std::size_t>(sent);
        else if (errno != EAGAIN && errno != EINTR)
            break;
    }
    return done;
}

// More than one sendfile chunk and not a whole number of pages or blocks.
constexpr std::size_t large_size = 5 * 1024 * 1024 + 123;

class FastCopy : public TransferSite {
protected:
    // bob logged in under `config`, the type set, a passive data connection open.
    struct Opened {
        std::unique_ptr<ServerProcess> server;
        std::optional<Fd> data;
    };
    Opened open_session(const std::string& config, const char* type = "TYPE I") {
        site.write_etc("wharfd.conf", config);
        Opened opened{session(true), std::nullopt};
        if (opened.server == nullptr) return opened;
        EXPECT_EQ(opened.server->client().command(type).code, 200);
        opened.data = opened.server->client().open_passive(std::chrono::seconds(20));
        return opened;
    }
};

struct CopyCase {
    const char* label;
    const char* config;
    long long restart;
};

const CopyCase copy_cases[] = {
    {"SendfileWhole", "", 0},
    {"SendfileFromAnOffsetPastTheFirstChunk", "", 3 * 1024 * 1024 + 17},
    {"SendfileFromTheLastByte", "", static_cast<long long>(large_size) - 1},
    {"SendfileAtTheEnd", "", static_cast<long long>(large_size)},
    {"SendfileInSmallChunksAndPieces", "readsize all 40093\nwritesize all 10000\n", 5},
    {"MappedWindows", "mmapsize all 1m\n", 0},
    {"MappedWindowsFromAnOffsetInsideAPage", "mmapsize all 1m\nwritesize all 70000\n", 4097},
};

class CopyPaths : public FastCopy, public testing::WithParamInterface<CopyCase> {};

TEST_P(CopyPaths, DownloadGivesTheFileFromTheRestartPoint) {
    const CopyCase& c = GetParam();
    std::string content = patterned(large_size);
    ASSERT_TRUE(site.add_file("pub/large.bin", content));
    auto [server, data] = open_session(c.config);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(data);
    FtpClient& client = server->client();
    if (c.restart != 0) {
        EXPECT_EQ(client.command("REST " + std::to_string(c.restart)).code, 350);
    }
    EXPECT_EQ(client.command("RETR " + site.root_path("pub/large.bin")).code, 150);
    std::optional<std::string> got = read_stream(data->get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), large_size - static_cast<std::size_t>(c.restart));
    EXPECT_TRUE(*got == content.substr(static_cast<std::size_t>(c.restart)));
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, CopyPaths, testing::ValuesIn(copy_cases), CaseLabel());

struct UploadCase {
    const char* label;
    const char* config;
    const char* command;
    long long restart;  // for STOR; for APPE the size of what is appended to
};

const UploadCase upload_cases[] = {
    {"DefaultBlocks", "", "STOR", 0},
    {"SmallBlocks", "readsize all 4093\n", "STOR", 0},
    {"LargeBlocks", "readsize all 8m\n", "STOR", 0},
    {"DefaultBlocksFromARestartPoint", "", "STOR", 1000001},
    // A file opened for appending takes the read-and-write copy.
    {"AppendedInDefaultBlocks", "", "APPE", 1000001},
};

class UploadPaths : public FastCopy, public testing::WithParamInterface<UploadCase> {};

TEST_P(UploadPaths, StoredFileHoldsExactlyWhatWasSent) {
    const UploadCase& c = GetParam();
    std::string before = std::string(static_cast<std::size_t>(c.restart), 'o');
    ASSERT_TRUE(site.add_file("incoming/up.bin", before, {.uid = bob_uid}));
    std::string sent = patterned(large_size);
    auto [server, data] = open_session(c.config);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(data);
    FtpClient& client = server->client();
    if (c.restart != 0 && std::string(c.command) == "STOR") {
        EXPECT_EQ(client.command("REST " + std::to_string(c.restart)).code, 350);
    }
    EXPECT_EQ(client.command(std::string(c.command) + " " + site.root_path("incoming/up.bin")).code,
              150);
    ASSERT_TRUE(write_all(data->get(), sent));
    data.reset();
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    EXPECT_TRUE(file_content(site.root_path("incoming/up.bin")) == before + sent);
}

INSTANTIATE_TEST_SUITE_P(Paths, UploadPaths, testing::ValuesIn(upload_cases), CaseLabel());

// An upload that passes `maxfilesize` is refused at the block that would pass it:
// what was stored is a beginning of what was sent and never more than the limit.
TEST_F(FastCopy, SizeLimitStopsAnUploadInDefaultBlocks) {
    constexpr std::size_t limit = 300 * 1024;
    auto [server, data] = open_session("maxfilesize all " + std::to_string(limit) + "\n");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(data);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("STOR " + site.root_path("incoming/big.bin")).code, 150);
    std::string sent = patterned(4 * limit);
    // The server stops reading at the limit: what it never takes is dropped.
    send_until_refused(data->get(), sent, std::chrono::seconds(10));
    data.reset();
    EXPECT_EQ(client.read_reply().raw, "452 Error writing file: File too large.\r\n");
    std::string stored = file_content(site.root_path("incoming/big.bin"));
    EXPECT_LE(stored.size(), limit);
    EXPECT_TRUE(sent.starts_with(stored));
    EXPECT_EQ(client.command("NOOP").code, 200);
}

// A file that takes no splice (this device refuses it, as some special files do)
// finds out only when the first block already waits in the pipe: that block is
// copied out by read and write, and the file's own error is the one answered.
TEST_F(FastCopy, UploadIntoAFileThatRefusesSpliceReportsTheFilesOwnError) {
    std::string full = site.root_path("incoming/full");
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    ASSERT_EQ(chmod(full.c_str(), 0666), 0);
    auto [server, data] = open_session("");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(data);
    FtpClient& client = server->client();
    Reply opened = client.command("STOR " + full);
    ASSERT_EQ(opened.code, 150) << opened.raw;
    send_until_refused(data->get(), patterned(100000), std::chrono::seconds(10));
    data.reset();
    EXPECT_EQ(client.read_reply().raw, "452 Error writing file: No space left on device.\r\n");
    EXPECT_EQ(client.command("NOOP").code, 200);
}

// An urgent ABOR in the middle of a large upload stops it at the next block: the
// client, still sending, is refused long before the end, the file keeps what came
// before the abort, and the session goes on.
TEST_F(FastCopy, UrgentAbortStopsALargeUpload) {
    constexpr std::size_t before_abort = 8 * 1024 * 1024;
    std::string sent = patterned(64 * 1024 * 1024);
    auto [server, data] = open_session("");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(data);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("STOR " + site.root_path("incoming/aborted.bin")).code, 150);
    ASSERT_TRUE(write_all(data->get(), std::string_view(sent).substr(0, before_abort)));
    // write_all returns once the bytes are queued: the abort is sent only when
    // the server has stored some of them, so it lands in the middle of the copy.
    std::string target = site.root_path("incoming/aborted.bin");
    struct stat status {};
    bool storing = false;
    for (int round = 0; round < 1000 && !storing; ++round) {
        storing = stat(target.c_str(), &status) == 0 && status.st_size > 0;
        if (!storing) wait_ready(-1, 0, Deadline(Millis(10)));
    }
    ASSERT_TRUE(storing) << "the server stored nothing of the upload";
    EXPECT_TRUE(client.send_urgent_line("ABOR"));
    std::size_t more = send_until_refused(data->get(), std::string_view(sent).substr(before_abort),
                                          std::chrono::seconds(20));
    EXPECT_LT(before_abort + more, sent.size());
    data.reset();
    EXPECT_EQ(client.read_reply().raw, "426 Transfer aborted. Data connection closed.\r\n");
    EXPECT_EQ(client.read_reply().raw, "226 Abort successful\r\n");
    EXPECT_EQ(client.command("NOOP").code, 200);
    std::string stored = file_content(target);
    EXPECT_GE(stored.size(), std::size_t{1});
    EXPECT_TRUE(sent.starts_with(stored));
}

struct StalledCase {
    const char* label;
    const char* config;
    const char* type;
};

const StalledCase stalled_cases[] = {
    {"Sendfile", "", "TYPE I"},
    {"MappedWindows", "mmapsize all 1m\n", "TYPE I"},
    {"Ascii", "", "TYPE A"},
};

class AbortWhileStalled : public FastCopy, public testing::WithParamInterface<StalledCase> {};

// The client takes the first bytes of a download and then nothing more, so the
// server waits for room on the data connection; the urgent ABOR it sends then is
// answered at once, not after the idle timeout.
TEST_P(AbortWhileStalled, UrgentAbortIsAnsweredWhileTheClientReadsNothing) {
    const StalledCase& c = GetParam();
    std::string line(63, 'x');
    line += '\n';
    std::string content;
    for (int i = 0; i < 48 * 1024 * 1024 / 64; ++i)
        content += line;
    ASSERT_TRUE(site.add_file("pub/stalled.txt", content));
    auto [server, data] = open_session(c.config, c.type);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(data);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("RETR " + site.root_path("pub/stalled.txt")).code, 150);
    char first[4096];
    ASSERT_GT(read(data->get(), first, sizeof first), 0);
    std::string syscall_file = "/proc/" + std::to_string(server->pid()) + "/syscall";
    std::string waiting = std::to_string(SYS_ppoll) + " ";
    bool blocked = false;
    for (int round = 0; round < 1000 && !blocked; ++round) {
        blocked = file_content(syscall_file).starts_with(waiting);
        if (!blocked) wait_ready(-1, 0, Deadline(Millis(10)));
    }
    ASSERT_TRUE(blocked) << "the server never waited for room";
    EXPECT_TRUE(client.send_urgent_line("ABOR"));
    EXPECT_EQ(client.read_reply().raw, "426 Transfer aborted. Data connection closed.\r\n");
    EXPECT_EQ(client.read_reply().raw, "226 Abort successful\r\n");
    EXPECT_EQ(client.command("NOOP").code, 200);
}

INSTANTIATE_TEST_SUITE_P(Paths, AbortWhileStalled, testing::ValuesIn(stalled_cases), CaseLabel());

struct RateCase {
    const char* label;
    const char* config;
    bool upload;
};

// 256 KiB per second: the first window's bytes leave at once, each later one a
// second after the one before.
constexpr std::size_t rate = 256 * 1024;

const RateCase rate_cases[] = {
    {"SendfileDownload", "rateget all 256k\n", false},
    {"MappedDownload", "rateget all 256k\nmmapsize all 1m\n", false},
    {"Upload", "rateput all 256k\n", true},
};

class RateLimit : public FastCopy, public testing::WithParamInterface<RateCase> {};

// Four windows' worth and a little more take at least four seconds: the limit
// holds over the whole transfer whatever size the copy's steps have.
TEST_P(RateLimit, HoldsOverSeveralSeconds) {
    const RateCase& c = GetParam();
    std::string content = patterned(4 * rate + 1000);
    ASSERT_TRUE(site.add_file("pub/rated.bin", content));
    auto [server, data] = open_session(c.config);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(data);
    FtpClient& client = server->client();
    Clock::time_point start = Clock::now();
    if (c.upload) {
        EXPECT_EQ(client.command("STOR " + site.root_path("incoming/rated.bin")).code, 150);
        ASSERT_TRUE(write_all(data->get(), content, std::chrono::seconds(20)));
        data.reset();
    } else {
        EXPECT_EQ(client.command("RETR " + site.root_path("pub/rated.bin")).code, 150);
        std::optional<std::string> got = read_stream(data->get(), std::chrono::seconds(20));
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == content);
    }
    EXPECT_EQ(client.read_reply(std::chrono::seconds(20)).raw, "226 Transfer complete.\r\n");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 3.9);
    if (c.upload) {
        EXPECT_TRUE(file_content(site.root_path("incoming/rated.bin")) == content);
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, RateLimit, testing::ValuesIn(rate_cases), CaseLabel());

struct ShrinkCase {
    const char* label;
    const char* config;
    const char* reply;
};

const ShrinkCase shrink_cases[] = {
    {"Sendfile", "", "551 Error on input file: Input/output error.\r\n"},
    {"MappedWindows", "mmapsize all 1m\n", "551 Error on input file: Bad address.\r\n"},
};

class ShrinkingFile : public FastCopy, public testing::WithParamInterface<ShrinkCase> {};

// The file is cut short while the server is sending it: far more than the
// connection holds is still unsent, so the copy meets the new end. The session
// answers 551 and goes on; nothing kills it.
TEST_P(ShrinkingFile, EndsTheTransferWith551) {
    const ShrinkCase& c = GetParam();
    constexpr std::size_t size = 48 * 1024 * 1024;
    ASSERT_TRUE(site.add_file("pub/shrinking.bin", std::string(size, 's')));
    auto [server, data] = open_session(c.config);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(data);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("RETR " + site.root_path("pub/shrinking.bin")).code, 150);
    char first[4096];
    ASSERT_GT(read(data->get(), first, sizeof first), 0);
    ASSERT_EQ(truncate(site.root_path("pub/shrinking.bin").c_str(), 1024 * 1024), 0);
    std::optional<std::string> rest = read_stream(data->get());
    ASSERT_TRUE(rest);
    EXPECT_LT(rest->size() + sizeof first, size);
    EXPECT_EQ(client.read_reply().raw, c.reply);
    EXPECT_EQ(client.command("NOOP").code, 200);
}

INSTANTIATE_TEST_SUITE_P(Paths, ShrinkingFile, testing::ValuesIn(shrink_cases), CaseLabel());

}  // namespace
