// NLST: names one per line over a data connection, without the lister.
#include "transfer/name_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/alarm.h"
#include "base/counters.h"
#include "base/memory.h"
#include "base/reply.h"
#include "base/session.h"
#include "config/class_settings.h"
#include "pipe/command_pipe.h"
#include "pipe/lister_command.h"
#include "platform/bounded_glob.h"
#include "transfer/data_connection.h"
#include "transfer/oob.h"
#include "transfer/parameters.h"
#include "transfer/send.h"

namespace {

constexpr std::size_t entry_path_size = 1024;

// Holds the data stream until a first name needs it, so a request that finds no names never opens
// a connection and can still answer 450 on the control channel.
struct NameList {
    FILE* data = nullptr;       // opened when the first name is sent
    const char* line_end = "";  // "\r" before each line feed in TYPE A

    // Send one name, opening the data connection first if needed.
    bool send(const char* name) {
        if (data == nullptr) {
            // A size of -1 keeps the byte count out of the 150 reply, since the list's length is
            // not known in advance.
            data = open_data_connection("file list", -1, "w");
            if (data == nullptr) return false;  // the 425 reply has been sent
            // From here on, handle_oob_command answers urgent ABOR and STAT, and cmd_nlst no
            // longer takes a missing "-" name as lister options.
            control_channel.transfer_in_progress = 1;
        }
        // Bounded like every transfer: a client that never reads cannot hold the
        // session for ever.
        keep_alarm_armed(curclass.timeout);
        // In TYPE A, a name such as "a.txt" goes out as "a.txt\r\n"; otherwise it ends with the
        // bare line feed.
        counted_printf(data, "%s%s\n", name, line_end);
        return true;
    }
};

// Any of these characters sends the argument through the glob: "*.c" is a pattern, "notes" is not.
bool is_pattern(const char* argument) { return std::strpbrk(argument, "~{[*?") != nullptr; }

bool is_regular_file(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The entries of `directory`: all of them, or only regular files for a pattern.
bool list_directory(NameList& list, const char* directory, bool pattern) {
    DIR* dir = opendir(directory);
    // A directory that cannot be opened adds no names, and the list goes on without an error
    // reply.
    if (dir == nullptr) return true;
    bool going = true;
    for (dirent* entry = readdir(dir); going && entry != nullptr; entry = readdir(dir)) {
        if (aborted_out_of_band()) {
            going = false;  // ABOR: the reply has been sent
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::size_t length = std::strlen(directory);
        // This avoids a doubled slash: "dir/" and "dir" both join with "x" into "dir/x".
        const char* separator = length > 0 && directory[length - 1] == '/' ? "" : "/";
        char path[entry_path_size];
        std::snprintf(path, sizeof path, "%s%s%s", directory, separator, entry->d_name);
        if (pattern && !is_regular_file(path)) continue;
        // Drops a leading "./", so listing "." shows "file" rather than "./file".
        const char* shown = std::strncmp(path, "./", 2) == 0 ? path + 2 : path;
        going = list.send(shown);
    }
    closedir(dir);
    return going;
}

}  // namespace

void cmd_nlst(const char* argument) {
    control_channel.urgent_pending = 0;
    if (refused_without_protection()) return;
    NameList list;
    list.line_end = transfer_parameters.transfer_type == TYPE_A ? "\r" : "";
    bool pattern = is_pattern(argument);
    glob_t matches{};
    char* names_alone[2] = {nullptr, nullptr};
    char** names = names_alone;
    bool finished = false;
    if (pattern) {
        int status = bounded_glob(argument, GLOB_BRACE | GLOB_NOCHECK | GLOB_TILDE, &matches);
        if (status != 0) {
            send_reply(450, "Not found");
            finished = true;
        } else if (matches.gl_pathc == 0) {
            errno = ENOENT;
            reply_with_errno(450, argument);
            finished = true;
        }
        // Set even after a failed glob; the loop below is skipped because `finished` is already
        // true.
        names = matches.gl_pathv;
    } else {
        // A plain argument becomes a one-entry null-terminated list, so one loop serves both
        // cases.
        names_alone[0] = strdup_or_die(argument);
    }

    for (std::size_t i = 0; !finished && names != nullptr && names[i] != nullptr; ++i) {
        const char* name = names[i];
        struct stat st {};
        if (stat(name, &st) < 0) {
            // Only a last name starting with "-", before any name has been sent, is taken as
            // lister options; the name then goes to LIST's path through cmd_retr.
            if (name[0] == '-' && names[i + 1] == nullptr &&
                control_channel.transfer_in_progress == 0) {
                // Not a file: lister options, so the request is a listing.
                ListerCommand lister;
                build_lister_command(lister, {}, name);
                cmd_retr(lister.argv.data(), name);
            } else {
                reply_with_errno(450, argument);
            }
            finished = true;
            break;
        }
        if (S_ISREG(st.st_mode)) {
            if (!list.send(name)) finished = true;
        } else if (S_ISDIR(st.st_mode)) {
            if (!list_directory(list, name, pattern)) finished = true;
        }
    }

    if (!finished) {
        // The names may still sit in the 64 KiB stream buffer; a failed flush or a stream error
        // gives 451 instead of 226.
        bool flushed = list.data == nullptr || std::fflush(list.data) == 0;
        arm_alarm(0);
        if (list.data == nullptr)
            send_reply(450, "No files found.");
        else if (!flushed || std::ferror(list.data))
            reply_with_errno(451, "Data connection");
        else
            send_reply(226, "Transfer complete.");
    }
    // Disarmed again here because the early-stop paths skip the disarm inside the block above.
    arm_alarm(0);
    if (list.data != nullptr) close_data_connection(list.data);
    control_channel.transfer_in_progress = 0;
    control_channel.urgent_pending = 0;
    ++transfer_counters.transfers_sent;
    ++transfer_counters.transfers_total;
    // Null for a pattern, where free does nothing; the glob's own list is released by globfree
    // instead.
    std::free(names_alone[0]);
    if (pattern) globfree(&matches);
}
