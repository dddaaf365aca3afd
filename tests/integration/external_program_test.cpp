// Programs a session starts for the user (conversions) get descriptors 0, 1 and 2
// and nothing else: not the login-records files kept open for the logout entry, not
// the transfer log, not what a super-server left open. A program the user planted
// could otherwise write forged records into the host's utmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

// The descriptor numbers at the start of fd_report's lines.
std::vector<int> descriptors_in(const std::string& report) {
    std::vector<int> numbers;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
        numbers.push_back(std::stoi(line));
    return numbers;
}

// "<fd> <target>" for every descriptor above 2 of `pid` that an exec would keep.
std::vector<std::string> kept_across_exec(pid_t pid) {
    std::vector<std::string> kept;
    std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;
        std::ifstream info(entry.path());
        std::string key;
        std::string flags;
        while (info >> key >> flags && key != "flags:") {
        }
        if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0) continue;
        std::error_code error;
        auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
        kept.push_back(std::to_string(fd) + " " + target.string());
    }
    return kept;
}

TEST(ExternalProgram, InheritsOnlyTheStandardDescriptors) {
    TestSite site;
    ASSERT_TRUE(site.ok());
    site.add_user({.name = "bob", .password = "secret"});
    site.write_etc("ftpusers", "bob allow\n* deny\n");
    site.add_file("pub/small.txt", "small\n");
    // The user's own program, reached through a conversion.
    ASSERT_TRUE(site.add_file("bin/fd_report", file_content(FD_REPORT_BINARY), {.mode = 0755}));
    site.write_etc("wharfd.conf",
                   "conversion all .fds f . " + site.root_path("bin/fd_report") + " %s\n");

    // What a careless super-server leaves open, writable.
    Fd left_open(
        open(site.file_path("super-server-file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(left_open.valid());
    auto server = start_logged_in(
        site, "bob", "secret",
        {.arguments = {"-u", "-L", site.file_path("xferlog")}, .inherited = {left_open.get()}});
    ASSERT_NE(server, nullptr);
    FtpClient& client = server->client();

    std::optional<Fd> data = client.open_passive();
    ASSERT_TRUE(data);
    EXPECT_EQ(client.command("RETR " + site.root_path("pub/small.txt.fds")).code, 150);
    std::optional<std::string> report = read_stream(data->get());
    ASSERT_TRUE(report);
    EXPECT_EQ(client.read_reply().raw, "226 Transfer complete.\r\n");
    EXPECT_EQ(descriptors_in(*report), (std::vector<int>{0, 1, 2})) << *report;

    // The session itself holds utmp, wtmp, the transfer log and syslog open now:
    // none of them, and nothing it inherited, survives an exec.
    EXPECT_EQ(kept_across_exec(server->pid()), std::vector<std::string>{});
}

}  // namespace
