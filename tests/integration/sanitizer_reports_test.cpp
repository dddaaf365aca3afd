// The reports of a sanitizer build reach the test run from a process that changed
// root and user after it started, as every confined session does, and the script
// that prints them afterwards resolves the frames the confined process could not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness/harness.h"
#include "platform/sanitizer_build.h"
#include "platform/sanitizer_reports.h"

namespace {

constexpr uid_t nobody = 65534;

// Reads one byte past the end of a heap block, after giving up the file system and
// root the way a confined session does.
[[gnu::noinline]] int overflow_in_a_confined_process(const std::string& empty_root) {
    send_sanitizer_reports_to_directory();
    prepare_sanitizer_for_confinement();
    if (chroot(empty_root.c_str()) != 0 || chdir("/") != 0) return 10;
    if (setgid(nobody) != 0 || setuid(nobody) != 0) return 11;
    volatile std::size_t size = 16;
    char* block = static_cast<char*>(std::malloc(size));
    volatile char past_the_end = block[size];
    std::free(block);
    return past_the_end;
}

std::string output_of(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

}  // namespace

TEST(SanitizerReports, ReportOfAConfinedProcessIsKeptAndSymbolized) {
    if (!address_sanitizer_build) GTEST_SKIP() << "not a sanitizer build";
    TempDir reports;
    TempDir empty_root;
    ASSERT_EQ(chmod(reports.path().c_str(), 0700), 0);
    // The variable is set for the child only; the child is this test's own fork,
    // so its report must not land in the suite's report directory.
    std::string reports_path = reports.path();
    std::string root_path = empty_root.path();
    ChildResult result = run_in_world(World{}, [&]() -> std::string {
        setenv("WHARFD_SANITIZER_REPORTS", reports_path.c_str(), 1);
        return std::to_string(overflow_in_a_confined_process(root_path));
    });
    EXPECT_NE(result.status, ExitStatus::exit_code(0));

    std::string printed = output_of(std::string(WHARFD_SOURCE_DIR) + "/scripts/sanitizer-reports " +
                                    reports_path + " 2>&1; echo status=$?");
    EXPECT_NE(printed.find("heap-buffer-overflow"), std::string::npos) << printed;
    EXPECT_NE(printed.find("overflow_in_a_confined_process"), std::string::npos) << printed;
    EXPECT_NE(printed.find("sanitizer_reports_test.cpp"), std::string::npos) << printed;
    EXPECT_NE(printed.find("status=1"), std::string::npos) << printed;
}

TEST(SanitizerReports, AnEmptyDirectoryPasses) {
    TempDir reports;
    ASSERT_TRUE(!reports.write("empty.1", "").empty());
    std::string printed = output_of(std::string(WHARFD_SOURCE_DIR) + "/scripts/sanitizer-reports " +
                                    reports.path() + " 2>&1; echo status=$?");
    EXPECT_EQ(printed, "status=0\n");
}
