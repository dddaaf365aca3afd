// Load on the standalone server: many sessions at once, guests and real users,
// IPv4 and IPv6, listings, downloads and uploads over every kind of data
// connection, each transfer checked against a checksum. Afterwards the listener
// must have no children, the same descriptors as before, no live slot in the
// class pid files, no utmp entry left, and still serve a new session.
//
// Stress.ShortMixedLoad runs in the suite; Stress.DISABLED_FullMixedLoad is the
// same load with 200 sessions (or WHARFD_STRESS_SESSIONS), run by scripts/stress,
// which prints the figures.
#include <dirent.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <utmpx.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "standalone_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// One run of the load: the same code for the short and the full version.
struct LoadPlan {
    int sessions = 0;
    std::size_t download_size = 0;  // the file every session downloads
    std::size_t upload_size = 0;    // what each real user uploads and reads back
    Millis wait{};                  // the limit of each wait of a client
};

constexpr int real_users = 8;
constexpr const char* download_name = "pub/data.bin";

std::string user_name(int index) { return "loaduser" + std::to_string(index % real_users); }
std::string user_password(int index) { return "pass-" + std::to_string(index % real_users); }

// Bytes that differ per seed, so a transfer mixed up with another one shows.
std::string pseudo_random(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (char& byte : bytes) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ULL;
    }
    return hash;
}

enum class DataMode { pasv, epsv, port, eprt };

const char* to_string(DataMode mode) {
    switch (mode) {
        case DataMode::pasv:
            return "PASV";
        case DataMode::epsv:
            return "EPSV";
        case DataMode::port:
            return "PORT";
        case DataMode::eprt:
            return "EPRT";
    }
    return "?";
}

// What one client did.
struct SessionResult {
    bool logged_in = false;
    bool completed = false;  // every step answered as expected
    long long bytes = 0;     // data moved in either direction
    int transfers = 0;
    std::string failure{};  // the first step that went wrong
};

// The sessions wait here once logged in, so the test can measure them all at once.
class LoginBarrier {
public:
    explicit LoginBarrier(int sessions) : expected_(sessions) {}
    // A session is logged in (or gave up before): it waits for the release, at most `limit`.
    void arrive_and_wait(Millis limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        arrived_changed_.notify_all();
        released_changed_.wait_for(lock, limit, [this] { return released_; });
    }
    void arrive_without_waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++arrived_;
        arrived_changed_.notify_all();
    }
    // Waits, at most `limit`, until every session has arrived; true when they have.
    bool wait_for_all(Millis limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_changed_.wait_for(lock, limit, [this] { return arrived_ >= expected_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        released_changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_changed_;
    std::condition_variable released_changed_;
    int expected_;
    int arrived_ = 0;
    bool released_ = false;
};

class Stress : public StandaloneTest {
protected:
    // Fills the site and starts the listener with caps above the load.
    void prepare(const LoadPlan& plan) {
        std::string ftpusers = "ftp allow\nanonymous allow\n";
        for (int i = 0; i < real_users; ++i) {
            site_.add_user({.name = user_name(i), .password = user_password(i)});
            ftpusers += user_name(i) + " allow\n";
        }
        ftpusers += "* deny\n";
        ASSERT_TRUE(site_.write_etc("ftpusers", ftpusers));
        ASSERT_TRUE(site_.write_etc("wharfd.conf", ""));
        download_ = pseudo_random(plan.download_size, 0);
        ASSERT_TRUE(site_.add_file(download_name, download_));
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(site_.add_file("pub/note" + std::to_string(i) + ".txt", "note\n"));
        std::string cap = std::to_string(plan.sessions + 8);
        ASSERT_GT(start_listener({"-m", cap, "-M", cap}), 0);
    }

    // One client's whole dialogue; never fails the test itself, the result says how it went.
    SessionResult run_session(int index, const LoadPlan& plan, LoginBarrier& barrier) {
        SessionResult result;
        const bool guest = index % 2 == 0;
        const bool ipv6 = index % 3 == 2;
        auto fail = [&](std::string what) {
            if (result.failure.empty()) result.failure = std::move(what);
            return result;
        };
        std::optional<Fd> fd =
            connect_from(ipv6 ? "::1" : "127.0.0.1", ipv6 ? "::1" : "127.0.0.1", plan.wait);
        if (!fd) {
            barrier.arrive_without_waiting();
            return fail("connect");
        }
        FtpClient client(std::move(*fd));
        Reply greeting = client.read_reply(plan.wait);
        Reply user = client.command(guest ? "USER ftp" : "USER " + user_name(index), plan.wait);
        Reply pass = client.command(
            guest ? "PASS load@example.org" : "PASS " + user_password(index), plan.wait);
        if (greeting.code != 220 || pass.code != 230) {
            barrier.arrive_without_waiting();
            return fail("login: " + greeting.raw + user.raw + pass.raw);
        }
        result.logged_in = true;
        barrier.arrive_and_wait(plan.wait * 4);

        if (client.command("TYPE I", plan.wait).code != 200) return fail("TYPE I");
        const std::string pub = guest ? "/pub" : site_.root_path("pub");
        // Each step of a session takes the next kind of data connection; IPv6
        // has only the extended ones.
        int step = index;
        auto next_mode = [&]() {
            auto mode = static_cast<DataMode>(step++ % 4);
            if (ipv6 && mode == DataMode::pasv) return DataMode::epsv;
            if (ipv6 && mode == DataMode::port) return DataMode::eprt;
            return mode;
        };
        std::optional<std::string> listing =
            transfer(client, next_mode(), "LIST " + pub, nullptr, plan, result);
        if (!listing) return result;
        if (listing->find("data.bin") == std::string::npos) return fail("LIST: " + *listing);
        std::optional<std::string> data =
            transfer(client, next_mode(), "RETR " + pub + "/data.bin", nullptr, plan, result);
        if (!data) return result;
        if (checksum(*data) != checksum(download_)) return fail("RETR: checksum");
        if (!guest) {
            std::string name = "upload-" + std::to_string(index) + ".bin";
            std::string upload =
                pseudo_random(plan.upload_size, static_cast<std::uint64_t>(index) + 1);
            if (!transfer(client, next_mode(), "STOR " + name, &upload, plan, result))
                return result;
            std::optional<std::string> back =
                transfer(client, next_mode(), "RETR " + name, nullptr, plan, result);
            if (!back) return result;
            if (checksum(*back) != checksum(upload)) return fail("STOR/RETR: checksum");
            std::optional<std::string> stored =
                read_file(site_.root_path("home/" + user_name(index) + "/" + name));
            if (!stored || checksum(*stored) != checksum(upload)) return fail("STOR: file");
        }
        Reply quit = client.command("QUIT", plan.wait);
        if (quit.code != 221) return fail("QUIT: " + quit.raw);
        if (client.read_until_eof(plan.wait) != "") return fail("QUIT: more after 221");
        result.completed = true;
        return result;
    }

    // One transfer over a data connection of `mode`: what the server sent, or
    // (for `upload`) the bytes uploaded; none, with the failure noted, when a step failed.
    static std::optional<std::string> transfer(FtpClient& client, DataMode mode,
                                               const std::string& command,
                                               const std::string* upload, const LoadPlan& plan,
                                               SessionResult& result) {
        std::string what = std::string(to_string(mode)) + " " + command;
        auto fail = [&](const std::string& step) -> std::optional<std::string> {
            if (result.failure.empty()) result.failure = what + ": " + step;
            return std::nullopt;
        };
        std::optional<Fd> data;
        std::optional<ActiveListener> active;
        if (mode == DataMode::pasv || mode == DataMode::epsv) {
            data = mode == DataMode::pasv ? client.open_passive(plan.wait)
                                          : client.open_extended_passive(plan.wait);
            if (!data) return fail("passive connection");
        } else {
            active = ActiveListener::open(client);
            if (!active) return fail("active listener");
            std::string line = mode == DataMode::port ? "PORT " + active->port_argument()
                                                      : "EPRT " + active->eprt_argument();
            Reply set = client.command(line, plan.wait);
            if (set.code != 200) return fail(set.raw);
        }
        Reply opening = client.command(command, plan.wait);
        if (opening.code != 150) return fail(opening.raw);
        if (active) {
            data = active->accept(plan.wait);
            if (!data) return fail("active connection");
        }
        std::string moved;
        if (upload != nullptr) {
            if (!write_all(data->get(), *upload, plan.wait)) return fail("upload");
            data->reset();
            moved = *upload;
        } else {
            std::optional<std::string> received = read_stream(data->get(), plan.wait);
            if (!received) return fail("download");
            moved = std::move(*received);
        }
        Reply done = client.read_reply(plan.wait);
        if (done.code != 226) return fail(done.raw);
        result.bytes += static_cast<long long>(moved.size());
        ++result.transfers;
        return moved;
    }

    // The live slots of every class pid file: ids of sessions of this listener.
    std::vector<std::string> live_pid_slots() {
        std::vector<std::string> live;
        DIR* run = opendir(site_.run_path().c_str());
        if (run == nullptr) return {"cannot read the site's /run"};
        while (dirent* entry = readdir(run)) {
            std::string name = entry->d_name;
            if (name.rfind("wharfd.pids-", 0) != 0) continue;
            std::string slots = file_content(site_.run_path(name));
            for (std::size_t at = 0; at + 4 <= slots.size(); at += 4) {
                std::int32_t pid = 0;
                std::memcpy(&pid, slots.data() + at, sizeof pid);
                if (pid == 0) continue;
                std::optional<ProcessState> state = process_state(pid);
                if (state && state->parent == listener())
                    live.push_back(name + ": " + std::to_string(pid));
            }
        }
        closedir(run);
        return live;
    }

    void run_load(const LoadPlan& plan) {
        prepare(plan);
        if (HasFatalFailure()) return;
        const pid_t server = listener();
        const std::map<int, std::string> descriptors_before = open_descriptors(server);

        const auto start = Clock::now();
        LoginBarrier barrier(plan.sessions);
        std::vector<SessionResult> results(static_cast<std::size_t>(plan.sessions));
        std::vector<std::thread> clients;
        for (int i = 0; i < plan.sessions; ++i) {
            clients.emplace_back([this, i, &plan, &barrier, &results] {
                results[static_cast<std::size_t>(i)] = run_session(i, plan, barrier);
            });
        }
        // Every session logged in at once: what each one costs in memory.
        EXPECT_TRUE(barrier.wait_for_all(plan.wait * 4)) << "not every session logged in";
        MemoryUse total;
        int measured = 0;
        for (pid_t session : live_children(server)) {
            if (std::optional<MemoryUse> use = memory_use(session)) {
                total.rss_kib += use->rss_kib;
                total.pss_kib += use->pss_kib;
                ++measured;
            }
        }
        barrier.release();
        for (std::thread& client : clients)
            client.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        int completed = 0;
        int logged_in = 0;
        int transfers = 0;
        long long bytes = 0;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const SessionResult& r = results[i];
            completed += r.completed ? 1 : 0;
            logged_in += r.logged_in ? 1 : 0;
            transfers += r.transfers;
            bytes += r.bytes;
            EXPECT_TRUE(r.completed) << "session " << i << ": " << r.failure;
        }
        std::printf(
            "stress: %d sessions (%d guests, %d real users), %d logged in at once, "
            "%d completed, %d errors\n",
            plan.sessions, (plan.sessions + 1) / 2, plan.sessions / 2, measured, completed,
            plan.sessions - completed);
        std::printf("stress: %d transfers, %lld bytes moved, %.2f s elapsed\n", transfers, bytes,
                    seconds);
        if (measured > 0) {
            std::printf(
                "stress: memory per logged-in session: PSS %ld KiB, RSS %ld KiB "
                "(average of %d)\n",
                total.pss_kib / measured, total.rss_kib / measured, measured);
        }
        EXPECT_EQ(measured, plan.sessions);
        EXPECT_EQ(logged_in, plan.sessions);

        // Afterwards: nothing left of the load.
        EXPECT_TRUE(wait_for_children(0, plan.wait * 2)) << live_children(server).size();
        Deadline reaped(plan.wait);
        while (!children_of(server).empty() && !reaped.expired())
            wait_ready(-1, 0, Deadline(Millis(20)));
        EXPECT_EQ(children_of(server).size(), 0u) << "zombies or sessions left";
        EXPECT_EQ(open_descriptors(server), descriptors_before);
        EXPECT_EQ(live_pid_slots(), std::vector<std::string>{});
        int left = 0;
        for (const utmpx& entry : read_login_records(site_.run_path("utmp")))
            left += entry.ut_type == USER_PROCESS ? 1 : 0;
        EXPECT_EQ(left, 0) << "utmp entries of ended sessions";
        int logins = 0;
        int logouts = 0;
        for (const utmpx& entry : read_login_records(site_.file_path("wtmp"))) {
            logins += entry.ut_type == USER_PROCESS ? 1 : 0;
            logouts += entry.ut_type == DEAD_PROCESS ? 1 : 0;
        }
        EXPECT_EQ(logins, plan.sessions);
        EXPECT_EQ(logouts, plan.sessions);

        // And the listener serves the next session, which counts only itself.
        for (bool guest : {true, false}) {
            std::optional<Fd> fd = connect_from("127.0.0.1", "127.0.0.1");
            ASSERT_TRUE(fd.has_value());
            FtpClient client(std::move(*fd));
            EXPECT_EQ(client.read_reply().code, 220);
            client.command(guest ? "USER ftp" : "USER " + user_name(1));
            EXPECT_EQ(
                client.command(guest ? "PASS again@example.org" : "PASS " + user_password(1)).code,
                230);
            Reply status = client.command("STAT");
            EXPECT_NE(status.raw.find("Current connections: 1\r\n"), std::string::npos) << status;
            EXPECT_EQ(client.command("QUIT").code, 221);
        }
        // No errors logged. Linux-PAM's complaint that the site's pam.d has no
        // "other" service is the test site's, not the server's.
        for (const SyslogLine& line : log_->lines()) {
            if (line.message.rfind("PAM _pam_init_handlers: no default config", 0) == 0) continue;
            EXPECT_GT(line.priority, LOG_ERR) << line.raw;
        }
    }

    std::string download_;
};

TEST_F(Stress, ShortMixedLoad) {
    run_load({.sessions = 50,
              .download_size = 64 * 1024,
              .upload_size = 32 * 1024,
              .wait = Millis(20000)});
}

TEST_F(Stress, DISABLED_FullMixedLoad) {
    int sessions = 200;
    if (const char* text = std::getenv("WHARFD_STRESS_SESSIONS")) sessions = std::atoi(text);
    ASSERT_GT(sessions, 0);
    run_load({.sessions = sessions,
              .download_size = 256 * 1024,
              .upload_size = 128 * 1024,
              .wait = Millis(60000)});
}

}  // namespace
