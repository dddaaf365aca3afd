// TYPE A transfers through the real binary, checked byte for byte against the
// plain byte-at-a-time conversion written out here: inputs that put CR, LF and NUL
// at and around the edges of the copy's 64 KiB blocks and of the reads of an
// upload, the counters and the transfer log, restart points, the size limit at its
// exact byte, and the number of system calls a large copy makes.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "transfer_fixture.h"

namespace {

constexpr std::size_t block = 64 * 1024;

// What a client receives for `file` in TYPE A.
std::string sent_form(std::string_view file) {
    std::string out;
    for (char c : file) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// What an upload of `sent` comes to, worked out a byte at a time: CR LF is
// stored as LF, CR NUL as CR, any other CR as it is; the LF of a CR LF is not
// counted; a CR is stored only after the byte that follows it has been read (and
// counted). `limit` (-1: none) is the most the file may get: storing one byte more
// stops the copy there.
struct Stored {
    std::string file;
    long long counted = 0;
    long long bare_linefeeds = 0;
    bool too_large = false;
};

Stored received_form(std::string_view sent, long long limit = -1) {
    Stored s;
    std::size_t at = 0;
    auto next = [&]() -> int {
        return at < sent.size() ? static_cast<unsigned char>(sent[at++]) : EOF;
    };
    auto store = [&](int c) {
        if (limit != -1 && static_cast<long long>(s.file.size()) >= limit) {
            s.too_large = true;
            return false;
        }
        s.file += static_cast<char>(c);
        return true;
    };
    int c = next();
    while (c != EOF) {
        ++s.counted;
        if (c == '\n') {
            ++s.bare_linefeeds;
        } else if (c == '\r') {
            while (c == '\r') {
                int after = next();
                if (after == '\n') {
                    c = '\n';
                    break;
                }
                if (after != EOF) ++s.counted;
                if (!store('\r')) return s;
                c = after;
                if (c == EOF || c == '\0') break;
            }
            if (c == EOF) break;
            if (c == '\0') {
                c = next();
                continue;
            }
        }
        if (!store(c)) return s;
        c = next();
    }
    return s;
}

// Lines of 20 to 60 bytes, the same every run.
std::string short_lines(std::size_t size) {
    std::string out;
    for (std::size_t line = 0; out.size() < size; ++line) {
        std::size_t length = 20 + (line * 37) % 41;
        for (std::size_t i = 0; i < length; ++i)
            out += static_cast<char>('a' + (line + i) % 26);
        out += '\n';
    }
    out.resize(size);
    return out;
}

// `text` with `bytes` written over it from `offset` on.
std::string with_at(std::string text, std::size_t offset, std::string_view bytes) {
    text.replace(offset, bytes.size(), bytes);
    return text;
}

std::string read_proc(pid_t pid, const char* name) {
    return file_content("/proc/" + std::to_string(pid) + "/" + name);
}

// Polls `condition` every 10 ms for at most ten seconds.
bool wait_for(const std::function<bool()>& condition) {
    for (int round = 0; round < 1000; ++round) {
        if (condition()) return true;
        wait_ready(-1, 0, Deadline(Millis(10)));
    }
    return false;
}

// The server has taken everything sent on `fd` and sleeps reading for more on a
// descriptor other than the control connection: the next bytes sent start a read
// of their own.
bool server_took_all(pid_t server, int fd) {
    int queued = -1;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) return false;
    std::string call = read_proc(server, "syscall");
    return call.starts_with("0 ") && !call.starts_with("0 0x0 ");
}

// The read and write system calls the process has made so far (/proc/<pid>/io).
long long read_write_calls(pid_t pid) {
    std::string io = read_proc(pid, "io");
    std::smatch m;
    if (!std::regex_search(io, m, std::regex(R"(syscr: (\d+)\nsyscw: (\d+))"))) return -1;
    return std::stoll(m[1]) + std::stoll(m[2]);
}

// The byte count of the last transfer-log record for `path`.
long long logged_bytes(const std::string& log, const std::string& path) {
    std::smatch m;
    long long bytes = -1;
    std::string rest = log;
    std::regex record(" (\\d+) " + path + " a _ [io] r bob FTP 0 \\* [ci]\n");
    while (std::regex_search(rest, m, record)) {
        bytes = std::stoll(m[1]);
        rest = m.suffix();
    }
    return bytes;
}

// "<label> N bytes" of the status report.
long long status_bytes(const Reply& status, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(status.raw, m, std::regex(label + R"(: +(\d+) bytes?)"))) return -1;
    return std::stoll(m[1]);
}

class AsciiTransfer : public TransferSite {
protected:
    std::unique_ptr<ServerProcess> bob() { return session(true, {"-L", log_path}); }

    std::string log_path = site.file_path("xferlog");
};

struct DownloadCase {
    const char* name;
    std::string file;
};

TEST_F(AsciiTransfer, DownloadsMatchTheConversion) {
    const std::string lines = short_lines(3 * block + 100);
    const std::vector<DownloadCase> cases = {
        {"empty", ""},
        {"one-line-feed", "\n"},
        {"only-line-feeds", std::string(3 * block + 7, '\n')},
        {"no-final-line-feed", "first\nsecond"},
        {"short-lines", lines},
        {"lf-before-block-end", with_at(lines, block - 1, "\n")},
        {"lf-at-block-start", with_at(std::string(2 * block, 'x'), block, "\n")},
        {"lf-after-block-start", with_at(std::string(2 * block, 'x'), block + 1, "\n")},
        {"lf-both-sides", with_at(std::string(2 * block, 'x'), block - 1, "\n\n")},
        {"cr-nul-pass-through", with_at(lines, block - 2, std::string("\r\n\0\r\r\n", 6))},
        {"cr-at-the-end", lines + "\r"},
    };
    auto server = bob();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("TYPE A").code, 200);
    long long data_sent = 0;
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = site.root_path(std::string("pub/") + c.name);
        site.add_file(std::string("pub/") + c.name, c.file);
        std::optional<Fd> data = client.open_passive();
        ASSERT_TRUE(data);
        EXPECT_EQ(client.command("RETR " + path).raw,
                  "150 Opening ASCII mode data connection for '" + path + "' (" +
                      std::to_string(c.file.size()) + " byte" + (c.file.size() == 1 ? "" : "s") +
                      ").\r\n");
        std::optional<std::string> got = read_stream(data->get());
        EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == sent_form(c.file)) << got->size() << " bytes";
        data_sent += static_cast<long long>(sent_form(c.file).size());
    }
    // The data counters count the bytes sent, a line feed as two...
    Reply status = client.command("STAT");
    EXPECT_EQ(status_bytes(status, "Data sent"), data_sent) << status;
    client.command("QUIT");
    server->wait_exit();
    // ...and the transfer log the bytes of the file, as a restart point does.
    std::string log = file_content(log_path);
    for (const DownloadCase& c : cases) {
        EXPECT_EQ(logged_bytes(log, site.root_path(std::string("pub/") + c.name)),
                  static_cast<long long>(c.file.size()))
            << c.name;
    }
}

// An upload sent in `pieces`, each taken by the server before the next is sent,
// so that every piece boundary is also the boundary of one of the server's reads.
struct UploadCase {
    const char* name;
    std::vector<std::string> pieces;
    long long limit = -1;  // maxfilesize
};

// `size` bytes thick with CR, LF and NUL, the same every run: every way the line
// ends can meet falls inside a 16-byte stretch, on its edges and across them.
std::string control_byte_soup(std::size_t size) {
    static constexpr char alphabet[] = {'a', 'b', '\r', '\r', '\n', '\0', '\r', '\n'};
    std::string out(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : out) {
        state = state * 1664525U + 1013904223U;
        c = alphabet[(state >> 24) % sizeof alphabet];
    }
    return out;
}

// `text` cut into pieces of 1 to 40 000 bytes, the same every run.
std::vector<std::string> uneven_pieces(const std::string& text) {
    std::vector<std::string> pieces;
    std::uint32_t state = 777;
    for (std::size_t at = 0; at < text.size();) {
        state = state * 1664525U + 1013904223U;
        std::size_t length = 1 + (state >> 8) % 40000;
        pieces.push_back(text.substr(at, length));
        at += length;
    }
    return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces)
        all += piece;
    return all;
}

std::vector<UploadCase> upload_cases() {
    using namespace std::string_literals;
    const std::string lines = sent_form(short_lines(3 * block));
    const std::string filler(block, 'x');
    return {
        {"empty", {""}},
        {"only-line-feeds", {std::string(2 * block + 3, '\n')}},
        {"every-kind-of-line-end", {"a\r\nb\nc\r\0d\r"s}},
        {"cr-lf-split", {"abc\r", "\ndef\r\n"}},
        {"cr-nul-split", {"x\r", "\0y"s}},
        {"cr-cr-split", {"x\r", "\r\ny"}},
        {"cr-other-split", {"a\r", "b"}},
        {"cr-ends-a-read-and-the-data", {"a\r\n", "b\r"}},
        {"cr-runs", {"\r\r\r\n\r\r\0\0\r"s}},
        {"nul-alone", {"a\0\0b\n"s}},
        {"bare-lf-after-cr-nul", {"\r\0\n"s}},
        {"lines", {lines}},
        {"cr-before-block-end", {with_at(lines, block - 1, "\r\n")}},
        {"cr-at-block-end", {with_at(filler, block - 1, "\r"), "\n" + filler}},
        {"cr-cr-at-block-end", {with_at(filler, block - 1, "\r"), "\r\n" + filler}},
        {"cr-nul-at-block-end", {with_at(filler, block - 1, "\r"), "\0"s + filler}},
        {"cr-after-block-start", {filler + "a\r\nb" + filler}},
        {"control-byte-soup", {control_byte_soup(3 * block + 7)}},
        {"control-byte-soup-in-uneven-pieces", uneven_pieces(control_byte_soup(2 * block + 1))},
        // The size limit, on each kind of stored byte: a plain byte, the LF of a
        // CR LF, a lone CR (counted with the byte after it), a carried CR.
        {"limit-in-a-run", {"0123456789abcdef"}, 10},
        {"limit-exactly-reached", {"0123456789"}, 10},
        {"limit-on-cr-lf", {"012345678\r\nabc"}, 9},
        {"limit-on-lone-cr", {"012345678\rabc"}, 9},
        {"limit-on-cr-nul", {"012345678\r\0abc"s}, 9},
        {"limit-on-carried-cr", {"012345678\r", "abc"}, 9},
        {"limit-on-carried-cr-lf", {"012345678\r", "\nabc"}, 9},
        {"limit-on-final-cr", {"012345678\r"}, 9},
        {"limit-zero", {"\r\n"}, 0},
        {"limit-past-a-block", {lines}, static_cast<long long>(block) + 5},
    };
}

TEST_F(AsciiTransfer, UploadsMatchTheConversion) {
    long long data_received = 0;
    for (const UploadCase& c : upload_cases()) {
        SCOPED_TRACE(c.name);
        if (c.limit != -1)
            site.write_etc("wharfd.conf", "maxfilesize real " + std::to_string(c.limit) + "\n");
        else
            site.write_etc("wharfd.conf", "");
        unlink(log_path.c_str());
        auto server = bob();
        ASSERT_NE(server, nullptr);
        FtpClient& client = server->client();
        EXPECT_EQ(client.command("TYPE A").code, 200);
        std::string path = site.root_path(std::string("incoming/") + c.name);
        std::optional<Fd> up = client.open_passive();
        ASSERT_TRUE(up);
        EXPECT_EQ(client.command("STOR " + path).code, 150);
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_TRUE(write_all(up->get(), c.pieces[i]));
            if (i + 1 < c.pieces.size()) {
                ASSERT_TRUE(wait_for([&] { return server_took_all(server->pid(), up->get()); }));
            }
        }
        up->reset();
        Stored expected = received_form(joined(c.pieces), c.limit);
        Reply reply = client.read_reply();
        if (expected.too_large) {
            EXPECT_EQ(reply.raw, "452 Error writing file: File too large.\r\n");
        } else if (expected.bare_linefeeds > 0) {
            EXPECT_EQ(reply.raw, "226-WARNING! " + std::to_string(expected.bare_linefeeds) +
                                     " bare linefeeds received in ASCII mode\r\n"
                                     "    File may not have transferred correctly.\r\n"
                                     "226 Transfer complete.\r\n");
        } else {
            EXPECT_EQ(reply.raw, "226 Transfer complete.\r\n");
        }
        EXPECT_TRUE(file_content(path) == expected.file)
            << file_content(path).size() << " bytes stored, " << expected.file.size()
            << " expected";
        Reply status = client.command("STAT");
        EXPECT_EQ(status_bytes(status, "Data received"), expected.counted) << status;
        client.command("QUIT");
        server->wait_exit();
        EXPECT_EQ(logged_bytes(file_content(log_path), path), expected.counted);
        data_received += expected.counted;
    }
    EXPECT_GT(data_received, 0);
}

// A restart point counts a line feed as two bytes, the CR LF it is sent as, also
// past the first block of the file; the upload then goes on from there.
TEST_F(AsciiTransfer, RestartPointsCountLineFeedsTwice) {
    site.add_file("pub/abc", "abc\ndef");
    site.add_file("pub/feeds", std::string(3 * block, '\n') + "end");
    site.add_file("incoming/lines", "line1\nline2\nline3\n", {.mode = 0666});
    struct Case {
        const char* file;
        long long offset;
        std::string rest;
    };
    const Case cases[] = {
        {"pub/abc", 3, "\r\ndef"},
        {"pub/abc", 4, "def"},
        {"pub/abc", 5, "def"},
        {"pub/feeds", 2 * static_cast<long long>(block) + 1,
         sent_form(std::string(2 * block - 1, '\n') + "end")},
        {"pub/feeds", 6 * static_cast<long long>(block) + 2, "d"},
    };
    auto server = bob();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("TYPE A").code, 200);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " from " + std::to_string(c.offset));
        std::optional<Fd> data = client.open_passive();
        ASSERT_TRUE(data);
        EXPECT_EQ(client.command("REST " + std::to_string(c.offset)).code, 350);
        EXPECT_EQ(client.command("RETR " + site.root_path(c.file)).code, 150);
        std::optional<std::string> got = read_stream(data->get());
        EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
        EXPECT_TRUE(got && *got == c.rest) << (got ? got->size() : 0) << " bytes";
    }
    // Past the end: refused before the data connection opens.
    std::string abc = site.root_path("pub/abc");
    for (const char* offset : {"9", "9223372036854775807"}) {
        EXPECT_EQ(client.command(std::string("REST ") + offset).code, 350) << offset;
        EXPECT_EQ(client.command("RETR " + abc).raw, "550 " + abc + ": Invalid argument.\r\n");
    }

    // "line1\n" counts 7: the upload overwrites from the second line on.
    std::string lines = site.root_path("incoming/lines");
    std::optional<Fd> up = client.open_passive();
    ASSERT_TRUE(up);
    EXPECT_EQ(client.command("REST 7").code, 350);
    EXPECT_EQ(client.command("STOR " + lines).code, 150);
    EXPECT_TRUE(write_all(up->get(), "X\r\n"));
    up->reset();
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    EXPECT_EQ(file_content(lines), "line1\nX\nne2\nline3\n");
}

// A large ASCII copy moves whole blocks: it makes no more read and write calls
// than one per 8 KiB of the file in each direction (the copy itself needs about
// one per 64 KiB; a copy through 4 KiB stdio buffers needs four times the bound).
TEST_F(AsciiTransfer, LargeCopiesMoveWholeBlocks) {
    constexpr std::size_t size = 8 * 1024 * 1024;
    constexpr long long most_calls = size / (8 * 1024);
    const std::string text = short_lines(size);
    site.add_file("pub/big.txt", text);
    auto server = bob();
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();
    EXPECT_EQ(client.command("TYPE A").code, 200);

    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    long long before = read_write_calls(server->pid());
    ASSERT_GE(before, 0);
    EXPECT_EQ(client.command("RETR " + site.root_path("pub/big.txt")).code, 150);
    std::optional<std::string> got = read_stream(data->get());
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    long long download_calls = read_write_calls(server->pid()) - before;
    EXPECT_TRUE(got && *got == sent_form(text));
    EXPECT_LE(download_calls, most_calls);

    std::string target = site.root_path("incoming/big.txt");
    std::optional<Fd> up = client.open_passive();
    ASSERT_TRUE(up);
    before = read_write_calls(server->pid());
    EXPECT_EQ(client.command("STOR " + target).code, 150);
    EXPECT_TRUE(write_all(up->get(), sent_form(text)));
    up->reset();
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    long long upload_calls = read_write_calls(server->pid()) - before;
    EXPECT_TRUE(file_content(target) == text);
    // The upload reads what the connection holds, at most a block at a time, and
    // writes each read's worth to the file.
    EXPECT_LE(upload_calls, 2 * most_calls);
}

// A client that stalls cannot hold an ASCII transfer: a download nobody reads ends
// with the idle time-out's 421, an upload that sends nothing or one byte every two
// seconds as a lost connection. The alarm is re-armed only as 4096 more bytes
// move, so the trickle does not keep it off.
TEST_F(AsciiTransfer, StalledTransfersEndAfterTheTimeout) {
    // Far more than the two ends of a loopback connection buffer.
    site.add_file("pub/big.txt", short_lines(32 * 1024 * 1024));
    site.write_etc("wharfd.conf", "timeout all 30\n");
    struct Stalled {
        const char* label;
        std::string command;
        std::string sent;
        std::string replies;  // what the client reads after the 150
        const char* logged;
        std::unique_ptr<ServerProcess> server;
        std::optional<Fd> data;
    };
    Stalled stalled[] = {
        {"unread download", "RETR " + site.root_path("pub/big.txt"), "",
         "421 Timeout (30 seconds): closing control connection.\r\n",
         "User bob timed out after 30 seconds", nullptr, std::nullopt},
        {"silent upload", "STOR " + site.root_path("incoming/silent"), "some\r\nbytes\r", "",
         "lost connection", nullptr, std::nullopt},
        {"trickling upload", "STOR " + site.root_path("incoming/trickle"), "t", "",
         "lost connection", nullptr, std::nullopt},
    };
    for (Stalled& s : stalled) {
        SCOPED_TRACE(s.label);
        s.server = session(true, {"-d", "-l"});
        ASSERT_NE(s.server, nullptr);
        EXPECT_EQ(s.server->client().command("TYPE A").code, 200);
        s.data = s.server->client().open_passive();
        ASSERT_TRUE(s.data);
        EXPECT_EQ(s.server->client().command(s.command).code, 150);
        EXPECT_TRUE(write_all(s.data->get(), s.sent));
    }
    // One byte every two seconds, for at most 60 seconds or until the session ends,
    // which must come first.
    Stalled& trickle = stalled[2];
    bool cut_off = false;
    for (int round = 0; round < 30 && !cut_off; ++round) {
        cut_off = trickle.server->wait_exit(Millis(2000)) != ExitStatus{};
        if (!cut_off) send(trickle.data->get(), "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    EXPECT_TRUE(cut_off) << "the trickling upload held the session for a minute";
    for (Stalled& s : stalled) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(s.server->wait_exit(Millis(60000)), ExitStatus::exit_code(1));
        EXPECT_EQ(s.server->client().read_until_eof(), s.replies);
        EXPECT_TRUE(s.server->log().wait_for(s.logged)) << s.server->log().dump();
    }
    // What came before the stall is stored, but for a CR still waiting for the byte
    // that says what it stands for: the data never ended.
    EXPECT_EQ(file_content(site.root_path("incoming/silent")), "some\nbytes");
}

}  // namespace
