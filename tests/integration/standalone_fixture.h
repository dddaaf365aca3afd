// The standalone server ("wharfd -D -f") on port 21 of a private network namespace
// that the test process enters for the duration of each test, with what the
// listener and load tests need to look at it from outside: its children and
// descriptors from /proc, connections from chosen loopback addresses, and the
// memory of its sessions.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"

// The fields of /proc/<pid>/stat the tests look at.
struct ProcessState {
    pid_t pid = 0;
    char state = '?';  // 'Z' for a zombie
    pid_t parent = 0;
    pid_t session = 0;
    std::string name{};
};

// The process `pid`, none when it does not exist (any more).
std::optional<ProcessState> process_state(pid_t pid);
// Every process whose parent is `parent`, zombies included.
std::vector<ProcessState> children_of(pid_t parent);
// The pids of the children of `parent` that have not ended (no zombies).
std::vector<pid_t> live_children(pid_t parent);
// The open descriptors of `pid`: number -> what /proc/<pid>/fd/<number> names.
std::map<int, std::string> open_descriptors(pid_t pid);

// Resident memory of one process from /proc/<pid>/smaps_rollup, in KiB.
struct MemoryUse {
    long rss_kib = 0;
    long pss_kib = 0;
};
std::optional<MemoryUse> memory_use(pid_t pid);

// A control connection to port 21 at `server` (numeric), made from the local
// address `source` (numeric, port chosen by the system); none when it fails in time.
std::optional<Fd> connect_from(const std::string& source, const std::string& server,
                               Millis timeout = default_timeout);

class StandaloneTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts "wharfd -c <etc> -D -f" with `options` in the site's world and waits
    // until it listens on port 21 of both families (without connecting, so no
    // session is started). Returns the listener's pid, -1 with a test failure.
    pid_t start_listener(const std::vector<std::string>& options);
    pid_t listener() const { return server_ ? server_->pid() : -1; }
    // Waits until the listener has exactly `count` children, every ended one
    // reaped; false (no test failure) when it does not happen within `timeout`.
    bool wait_for_children(std::size_t count, Millis timeout = default_timeout);

    TestSite site_;
    std::unique_ptr<SyslogCapture> log_;

private:
    int original_net_ = -1;
    bool in_private_net_ = false;
    std::optional<ChildProcess> server_;
};
