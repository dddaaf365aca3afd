// The lister's output over a large, varied tree, compared byte for byte with the
// output the lister gave before its formatting was rewritten for speed (saved once
// in lister_output.expected). The tree lives in a squashfs image, so inode
// numbers, link counts, block counts and directory sizes are the same on every
// machine; the times squashfs cannot hold (before 1970, past 2106) lie in a
// directory of empty files on the test's own file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lister_fixture.h"

namespace lister_test {
namespace {

const std::string expected_path =
    std::string(WHARFD_SOURCE_DIR) + "/tests/integration/lister_output.expected";

// Far from any "now" the test can run at, so the six-month rule never moves them.
constexpr std::time_t fixed_times[] = {
    0,           // the epoch
    1,           //
    951782400,   // 2000-02-29
    1569931205,  // 2019-10-01 12:00:05
    1700000000,  //
    4102444799,  // 2099-12-31 23:59:59
    4294967295,  // the last second squashfs holds (2106)
};

// Owners and groups: named ids of several lengths and ids with no name.
constexpr unsigned owner_ids[] = {0, 1, 1234, 4242, 70000, 2000000000, 17};
constexpr unsigned group_ids[] = {0, 1234, 5, 4243, 99999, 17, 31337};

constexpr mode_t file_modes[] = {0644,  0755, 04755, 04644, 02755, 02644, 01755,
                                 01644, 0600, 0000,  0777,  06711, 0444,  0310};

// Names a client may have given: spaces, control bytes, a newline, bytes above
// 127, a UTF-8 character, leading dashes and dots, the longest a name may be.
const std::vector<std::string> odd_names = {
    "with space",
    " leading space",
    "trailing space ",
    "new\nline",
    "tab\there",
    "bell\x07",
    "esc\x1b[31mred",
    "del\x7f",
    "high\x80\xff",
    "caf\xc3\xa9",
    "-dash",
    "--double",
    "...",
    ".hidden",
    ".hidden dir",
    std::string(255, 'L'),
    std::string(200, 'M') + "\x01",
    "%s%n%d",
    "back\\slash",
    "quote\"'",
};

std::string numbered(const char* prefix, int i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%04d", prefix, i);
    return text;
}

// The squashfs tree: "m" with about 330 entries of every type, and a few
// subdirectories for the recursive formats.
void build_image_tree(TempTree& tree) {
    tree.dir("src");
    tree.dir("src/m");
    int count = 0;
    auto own = [&](const std::string& name) {
        tree.owner(name, owner_ids[count % std::size(owner_ids)],
                   group_ids[(count / 3) % std::size(group_ids)]);
        ++count;
    };
    for (int i = 0; i < 260; ++i) {
        std::string name = "src/m/" + numbered(i % 4 == 0 ? "File" : "file", i);
        // Sizes from 0 to nine digits; holes keep the image small.
        off_t size =
            i == 7 ? 123456789 : static_cast<off_t>((i * 7919L) % (i % 3 == 0 ? 97 : 65536));
        tree.sparse_file(name, size, file_modes[i % std::size(file_modes)]);
        own(name);
        tree.times(name, fixed_times[i % std::size(fixed_times)]);
    }
    for (std::size_t i = 0; i < odd_names.size(); ++i) {
        std::string name = "src/m/" + odd_names[i];
        if (odd_names[i] == ".hidden dir")
            tree.dir(name);
        else
            tree.sparse_file(name, static_cast<off_t>(i * 1000),
                             file_modes[i % std::size(file_modes)]);
        own(name);
        tree.times(name, fixed_times[(i + 3) % std::size(fixed_times)]);
    }
    // Hard links raise the link counts.
    for (int i = 0; i < 12; ++i) {
        std::string from = tree.path("src/m/" + numbered("file", 1));
        std::string to = tree.path("src/m/" + numbered("hard", i));
        ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
    }
    struct DeviceRow {
        const char* name;
        mode_t type;
        unsigned major_number;
        unsigned minor_number;
    };
    constexpr DeviceRow devices[] = {
        {"tty0", S_IFCHR, 4, 0},         {"null", S_IFCHR, 1, 3},      {"sda", S_IFBLK, 8, 0},
        {"nvme", S_IFBLK, 259, 1048575}, {"wide", S_IFCHR, 4095, 255}, {"zero0", S_IFCHR, 0, 0},
    };
    for (const DeviceRow& device : devices) {
        std::string name = std::string("src/m/") + device.name;
        tree.device(name, device.type, device.major_number, device.minor_number, 0660);
        own(name);
        tree.times(name, fixed_times[count % std::size(fixed_times)]);
    }
    struct LinkRow {
        const char* name;
        std::string target;
    };
    const LinkRow links[] = {
        {"to_file", "file0001"},
        {"to_dir", "sub"},
        {"dangling", "no/such/place"},
        {"odd target", "new\nline\x01\x80"},
        {"long_target", std::string(1000, 't')},
        {"absolute", "/no/such/absolute/place"},
        {"self", "self"},
    };
    for (const LinkRow& link_row : links) {
        std::string name = std::string("src/m/") + link_row.name;
        tree.symlink(link_row.target, name);
        own(name);
        tree.times(name, fixed_times[count % std::size(fixed_times)]);
    }
    tree.fifo("src/m/pipe", 0640);
    tree.socket("src/m/sock");
    for (const char* name : {"src/m/pipe", "src/m/sock"}) {
        own(name);
        tree.times(name, fixed_times[count % std::size(fixed_times)]);
    }
    // Subdirectories: one with files, one empty, one nested, one hidden.
    for (const char* name :
         {"src/m/sub", "src/m/empty", "src/m/sub/deeper", "src/m/.hidden dir/in"})
        tree.dir(name);
    for (int i = 0; i < 5; ++i) {
        std::string name = "src/m/sub/" + numbered("s", i);
        tree.sparse_file(name, i * 100000);
        own(name);
        tree.times(name, fixed_times[i]);
    }
    tree.sparse_file("src/m/sub/deeper/bottom", 1);
    tree.times("src/m/sub/deeper/bottom", fixed_times[2]);
    // Directories last, since adding entries changes their times.
    for (const char* name : {"src/m/sub/deeper", "src/m/sub", "src/m/empty", "src/m/.hidden dir/in",
                             "src/m/.hidden dir", "src/m", "src"}) {
        own(name);
        tree.times(name, fixed_times[count % std::size(fixed_times)]);
    }
}

// Empty files (no blocks on any file system; no links, whose access time the
// long format's readlink moves) at times a
// squashfs image cannot hold: before 1970 and after 2106, up to the last second
// ext4 keeps (2446).
void build_time_tree(TempTree& tree) {
    tree.dir("times");
    const std::time_t far_times[] = {-1, -1000000000L, 4294967296L, 10000000000L, 15000000000L};
    for (std::size_t i = 0; i < std::size(far_times); ++i) {
        std::string name = "times/" + numbered("t", static_cast<int>(i));
        tree.file(name);
        tree.times(name, far_times[i], 0, far_times[(i + 1) % std::size(far_times)]);
    }
}

struct OutputCase {
    std::vector<std::string> args;
    std::vector<std::string> env = {"TZ=UTC", "LC_ALL=C"};
};

// Everything the server asks of the lister ("-lgA", "-LlgA", a plain name list)
// and what a client can add to LIST: every format, sort, time and column letter.
const std::vector<OutputCase> output_cases = {
    {{"-lgA", "m"}},
    {{"-LlgA", "m"}},
    {{"m"}},
    {{"-1", "m"}},
    {{"-la", "m"}},
    {{"-lan", "m"}},
    {{"-lA", "m"}, {"TZ=IST-5:30", "LC_ALL=C"}},
    {{"-lgA", "m"}, {"TZ=UTC", "LC_ALL=C.UTF-8"}},
    {{"-lq", "m"}, {"TZ=UTC", "LC_ALL=C.UTF-8"}},
    {{"-q", "m"}},
    {{"-lT", "m"}},
    {{"-lu", "m"}},
    {{"-lc", "m"}},
    {{"-lt", "m"}},
    {{"-ltr", "m"}},
    {{"-lS", "m"}},
    {{"-lSr", "m"}},
    {{"-lr", "m"}},
    {{"-lf", "m"}},
    {{"-f", "m"}},
    {{"-lo", "m"}},
    {{"-lis", "m"}},
    {{"-lsk", "m"}},
    {{"-lF", "m"}},
    {{"-lp", "m"}},
    {{"-lR", "m"}},
    {{"-R", "m"}},
    {{"-C", "m"}},
    {{"-x", "m"}},
    {{"-m", "m"}},
    {{"-Fs", "m"}},
    {{"-ld", "m", "m/sub", "m/to_dir"}},
    {{"-lgA", "m/file0001", "m/sub", "m/to_file", "m/null", "m/empty"}},
    {{"-lgA", "m/missing", "m/sub"}},
    {{"-lgA", "times"}},
    {{"-lTu", "times"}},
    {{"-lT", "times"}, {"TZ=IST-5:30", "LC_ALL=C"}},
};

std::string shown_case(const OutputCase& c) {
    std::string text;
    for (const std::string& part : c.env)
        text += part + " ";
    text += "ls";
    for (const std::string& arg : c.args)
        text += " " + arg;
    return text;
}

// One saved run: a header line with the case and the lengths, then the exact
// bytes of standard output and standard error.
std::string record(const OutputCase& c, const RunResult& result) {
    std::ostringstream text;
    text << "== " << shown_case(c) << " | status " << result.status << " out " << result.out.size()
         << " err " << result.err.size() << "\n"
         << result.out << result.err;
    return text.str();
}

std::string read_file(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Each case in the table gives exactly the saved bytes. With
// LISTER_OUTPUT_RECORD=1 the test writes the file instead (run once with the
// lister whose output is to be kept).
TEST(ListerSavedOutput, SameBytesForEveryCase) {
    TempTree tree;
    tree.write_text("passwd",
                    "root:x:0:0:root:/root:/bin/sh\n"
                    "daemon:x:1:1::/:/bin/sh\n"
                    "owner:x:1234:1234::/:/bin/sh\n"
                    "u17:x:17:17::/:/bin/sh\n"
                    "a_rather_long_user_name_here:x:70000:70000::/:/bin/sh\n");
    tree.write_text("group",
                    "root:x:0:\nstaff:x:1234:\ntty:x:5:\nsixteen_char_grp:x:17:\n"
                    "elite_group_name_of_some_length:x:31337:\n");
    build_image_tree(tree);
    build_time_tree(tree);
    if (HasFatalFailure()) return;
    tree.dir("mnt");
    std::string command = "mksquashfs " + tree.path("src") + " " + tree.path("image") +
                          " -noappend -quiet -no-progress -no-xattrs >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "mksquashfs (package squashfs-tools) failed";

    RunOptions options;
    options.cwd = tree.path("mnt");
    options.world.binds = {{tree.path("passwd"), "/etc/passwd"},
                           {tree.path("group"), "/etc/group"}};
    options.world.images = {{tree.path("image"), tree.path("mnt")}};
    RunOptions time_options = options;
    time_options.cwd = tree.root();

    std::string all;
    std::string saved = read_file(expected_path);
    bool recording = std::getenv("LISTER_OUTPUT_RECORD") != nullptr;
    for (const OutputCase& c : output_cases) {
        RunOptions run_options = c.args.back() == "times" ? time_options : options;
        run_options.env = c.env;
        std::string one = record(c, run_lister(c.args, run_options));
        all += one;
        if (recording) continue;
        // Compare case by case, so a failure names the case it is in.
        std::size_t at = saved.find("== " + shown_case(c) + " | ");
        ASSERT_NE(at, std::string::npos) << "no saved run for: " << shown_case(c);
        EXPECT_EQ(saved.substr(at, one.size()), one) << "case: " << shown_case(c);
    }
    if (recording) {
        std::ofstream(expected_path, std::ios::binary) << all;
        return;
    }
    EXPECT_EQ(all.size(), saved.size());
}

}  // namespace
}  // namespace lister_test
