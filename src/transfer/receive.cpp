// Receiving from the client: STOR, APPE and STOU.
#include "transfer/receive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/alarm.h"
#include "base/counters.h"
#include "base/fatal.h"
#include "base/reply.h"
#include "base/session.h"
#include "config/class_settings.h"
#include "platform/open_file.h"
#include "tls/data_tls.h"
#include "transfer/ascii_receive.h"
#include "transfer/copy_io.h"
#include "transfer/data_channel.h"
#include "transfer/data_connection.h"
#include "transfer/errno_reply.h"
#include "transfer/oob.h"
#include "transfer/parameters.h"
#include "transfer/restart.h"
#include "transfer/transfer_log.h"

namespace {

constexpr std::size_t unique_name_size = 1023;
constexpr int most_unique_suffixes = 99;
// The block of an upload when the class sets no `readsize`: the pipe the socket's
// pages pass through holds one block, so few splice calls move a large upload;
// an urgent ABOR is still looked at after every block, and `maxfilesize` stops
// an upload within a block of its limit. (The pipe holds what is in flight, not
// a megabyte of its own.)
constexpr std::size_t default_block_size = 1024 * 1024;
constexpr const char* stou_restart_refusal = "Restart not allowed with STOU";

bool network_failure() { return fail_transfer(426, "Data Connection"); }

bool file_failure() { return fail_transfer(452, "Error writing file"); }

// Where a received block waits between the data connection and the file: a
// buffer of ours, or a pipe that the kernel moves the socket's pages through
// (splice), so the bytes are not copied into the process and out again.
struct BlockHolder {
    char* buffer = nullptr;
    int pipe_ends[2] = {-1, -1};
    std::size_t size = 0;  // the most one block holds

    bool spliced() const { return pipe_ends[0] != -1; }
    ~BlockHolder() {
        std::free(buffer);
        if (spliced()) {
            close(pipe_ends[0]);
            close(pipe_ends[1]);
        }
    }
};

// Give `holder` a pipe for blocks of up to `block_size` bytes. False when the
// upload cannot go that way (a file opened for appending takes no splice, and
// the pipe cannot always hold a block as large as configured: it then holds less).
bool prepare_pipe(BlockHolder& holder, int file_fd, std::size_t block_size) {
    int flags = fcntl(file_fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0) return false;
    if (pipe2(holder.pipe_ends, O_CLOEXEC) < 0) {
        holder.pipe_ends[0] = holder.pipe_ends[1] = -1;
        return false;
    }
    int capacity = fcntl(holder.pipe_ends[1], F_SETPIPE_SZ,
                         static_cast<int>(std::min(block_size, std::size_t{1} << 30)));
    if (capacity < 0) capacity = fcntl(holder.pipe_ends[1], F_GETPIPE_SZ);
    if (capacity <= 0) {
        close(holder.pipe_ends[0]);
        close(holder.pipe_ends[1]);
        holder.pipe_ends[0] = holder.pipe_ends[1] = -1;
        return false;
    }
    holder.size = std::min(block_size, static_cast<std::size_t>(capacity));
    return true;
}

// Move what waits in the pipe into the file by read and write: for a file that
// refuses splice, found out when the first block already sits in the pipe.
bool drain_pipe_by_copy(BlockHolder& holder, int file_fd, std::size_t n) {
    char piece[65536];
    while (n > 0) {
        ssize_t got = read_retrying(holder.pipe_ends[0], piece, std::min(n, sizeof piece));
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        if (!write_all_retrying(file_fd, piece, static_cast<std::size_t>(got))) return false;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Write the `n` bytes the holder has into the file. False with errno set.
bool write_block(BlockHolder& holder, int file_fd, std::size_t n) {
    if (!holder.spliced()) return write_all_retrying(file_fd, holder.buffer, n);
    std::size_t written = 0;
    while (written < n) {
        ssize_t w =
            splice(holder.pipe_ends[0], nullptr, file_fd, nullptr, n - written, SPLICE_F_MOVE);
        if (w < 0 && errno == EINTR) {
            end_session_if_signalled();
            continue;
        }
        if (w < 0 && errno == EINVAL) return drain_pipe_by_copy(holder, file_fd, n - written);
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(w);
    }
    return true;
}

// The step every received block goes through: abort check, size limit, write,
// alarm, counters. False when the copy must stop (its reply has been sent). A
// block over the size limit is never written: it is dropped with the holder.
bool store_block(BlockHolder& holder, int file_fd, std::size_t n) {
    if (aborted_out_of_band()) return false;
    if (curclass.maxfilesize != -1 &&
        data_channel.transfer_bytes_done + static_cast<long long>(n) > curclass.maxfilesize) {
        errno = EFBIG;
        return file_failure();
    }
    if (!write_block(holder, file_fd, n)) return file_failure();
    arm_alarm(curclass.timeout);
    count_received(static_cast<long long>(n));
    return true;
}

// Take up to `want` bytes from the data connection into the holder; -1 on
// error, 0 at the end of data. Only a signal that ends the session interrupts it.
ssize_t take_block(BlockHolder& holder, int data_fd, std::size_t want) {
    if (!holder.spliced()) return receive_from_client(data_fd, holder.buffer, want);
    for (;;) {
        ssize_t n = splice(data_fd, nullptr, holder.pipe_ends[1], nullptr,
                           std::min(want, holder.size), SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) {
            end_session_if_signalled();
            continue;
        }
        return n;
    }
}

void sleep_out_the_second(const timeval& window_start) {
    timeval now{};
    gettimeofday(&now, nullptr);
    timeval spent = elapsed_between(window_start, now);
    if (spent.tv_sec == 0) usleep(static_cast<useconds_t>(1000000 - spent.tv_usec));
}

bool receive_binary(FILE* data, FILE* file) {
    arm_alarm(curclass.timeout);
    int data_fd = data_socket(data);
    int file_fd = fileno(file);
    std::size_t block_size =
        curclass.readsize != 0 ? static_cast<std::size_t>(curclass.readsize) : default_block_size;
    BlockHolder holder;
    // TLS records are decrypted in the process: they cannot be spliced.
    if (data_runs_tls(data_fd) || !prepare_pipe(holder, file_fd, block_size)) {
        holder.size = block_size;
        holder.buffer = static_cast<char*>(std::malloc(block_size));
        if (holder.buffer == nullptr) {
            errno = ENOMEM;
            return fail_transfer(451, "Local resource failure: malloc");
        }
    }
    bool ok = true;
    for (bool more = true; more && ok;) {
        timeval window_start{};
        gettimeofday(&window_start, nullptr);
        long long budget = curclass.rateput;
        // Without a rate limit the window never ends; with one it holds `rateput` bytes.
        while (more && ok && (curclass.rateput == 0 || budget > 0)) {
            std::size_t want = block_size;
            if (curclass.rateput != 0) want = std::min(want, static_cast<std::size_t>(budget));
            ssize_t n = take_block(holder, data_fd, want);
            if (n == 0) {
                more = false;
                break;
            }
            if (n == receive_aborted) {
                ok = false;
                break;
            }
            if (n < 0) {
                ok = network_failure();
                break;
            }
            ok = store_block(holder, file_fd, static_cast<std::size_t>(n));
            budget -= n;
        }
        if (more && ok && curclass.rateput != 0) sleep_out_the_second(window_start);
    }
    // An urgent ABOR met at the end of the data (see receive_ascii) is an abort.
    return ok && !aborted_out_of_band();
}

bool receive_data(FILE* data, FILE* file) {
    switch (transfer_parameters.transfer_type) {
        case TYPE_I:
        case TYPE_L:
            return receive_binary(data, file);
        case TYPE_A:
            return receive_ascii(data, file);
        case TYPE_E:
            send_reply(553, "TYPE E not implemented.");
            return false;
        default:
            send_reply(550, "Unimplemented TYPE %d in receive_data",
                       transfer_parameters.transfer_type);
            return false;
    }
}

// A file created for STOU under a name nobody else has: the path itself when it is
// free, else "<path>.<n>". Each name is created exclusively, so a file another
// session made a moment ago is never overwritten: the next number is tried. Null
// after the replies of a failure.
FILE* create_unique(const char* path, char* name, const char* word) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    constexpr mode_t mode = 0666;  // the session's umask applies
    std::snprintf(name, unique_name_size + 1, "%s", path);
    struct stat st {};
    if (stat(path, &st) < 0) {
        int fd = open(name, flags, mode);
        if (fd >= 0) return fdopen(fd, "w");
        if (errno != EEXIST) {
            reply_with_errno(553, name);
            log_transfer(word, -1, name, nullptr, nullptr, std::strerror(errno));
            return nullptr;
        }
    }
    const char* slash = std::strrchr(path, '/');
    char directory[unique_name_size + 1];
    if (slash == nullptr) {
        std::strcpy(directory, ".");
    } else {
        std::size_t length = std::min(static_cast<std::size_t>(slash - path), unique_name_size);
        std::memcpy(directory, path, length);
        directory[length] = '\0';
    }
    if (stat(directory, &st) < 0) {
        reply_with_errno(553, directory);
        log_transfer(word, -1, nullptr, nullptr, nullptr, "cannot create unique file");
        return nullptr;
    }
    for (int n = 1; n <= most_unique_suffixes; ++n) {
        std::snprintf(name, unique_name_size + 1, "%s.%d", path, n);
        if (stat(name, &st) == 0) continue;
        int fd = open(name, flags, mode);
        if (fd >= 0) return fdopen(fd, "w");
        if (errno == EEXIST) continue;
        reply_with_errno(553, name);
        log_transfer(word, -1, name, nullptr, nullptr, std::strerror(errno));
        return nullptr;
    }
    send_reply(452, "Unique file name cannot be created.");
    log_transfer(word, -1, nullptr, nullptr, nullptr, "cannot create unique file");
    return nullptr;
}

// The file STOR or APPE writes (`mode` "w" or "a"); with a restart point, the file
// as it is, opened for update. STOR's file is not emptied here but by
// `empty_target` once the data connection is up, so an upload that never gets one
// (refused, stolen, timed out) leaves the old file whole. The open does not wait,
// so a named pipe with no reader is refused (ENXIO) instead of holding the
// session. Null with errno set on failure.
FILE* open_target(const char* name, const char* mode) {
    constexpr mode_t new_file_mode = 0666;  // the session's umask applies
    const char* stream_mode = mode;
    int flags = O_WRONLY | O_CREAT | (mode[0] == 'a' ? O_APPEND : 0);
    if (transfer_parameters.restart_offset != 0) {
        stream_mode = "r+";
        flags = O_RDWR;
    }
    int fd = open_without_waiting(name, flags, new_file_mode);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, stream_mode);
    if (file == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

// Empty STOR's regular file before the upload is written into it. Other files
// (a device, a named pipe) are written as they are, as opening with truncation
// would have left them. False with errno set when it fails.
bool empty_target(FILE* file) {
    struct stat st {};
    if (fstat(fileno(file), &st) < 0) return false;
    return !S_ISREG(st.st_mode) || ftruncate(fileno(file), 0) == 0;
}

bool apply_restart(FILE* file) {
    if (transfer_parameters.transfer_type == TYPE_A) {
        if (transfer_parameters.restart_offset > 0 &&
            !skip_to_ascii_offset(file, transfer_parameters.restart_offset))
            return false;
        // Reading and writing one stream need a positioning call in between.
        return std::fseek(file, 0, SEEK_CUR) == 0;
    }
    return lseek(fileno(file), static_cast<off_t>(transfer_parameters.restart_offset), SEEK_SET) >=
           0;
}

}  // namespace

void cmd_store(const char* path, const char* mode, bool unique) {
    if (refused_without_protection()) return;
    const char* word = mode[0] == 'w' ? "put" : "append";
    char name[unique_name_size + 1];
    std::snprintf(name, sizeof name, "%s", path);
    FILE* file = nullptr;
    if (unique && transfer_parameters.restart_offset != 0) {
        // STOU never writes into a file that existed before it, and a restart point
        // only has a meaning in one that did: the restart is refused.
        send_reply(550, "%s: %s.", name, stou_restart_refusal);
        log_transfer(word, -1, name, nullptr, nullptr, stou_restart_refusal);
        return;
    }
    if (unique) {
        file = create_unique(path, name, word);
        if (file == nullptr) return;
    } else {
        file = open_target(name, mode);
        if (file == nullptr) {
            reply_with_errno(553, name);
            log_transfer(word, -1, name, nullptr, nullptr, std::strerror(errno));
            return;
        }
    }
    data_channel.transfer_bytes_done = -1;
    if (transfer_parameters.restart_offset != 0 && !apply_restart(file)) {
        reply_with_errno(550, name);
        log_transfer(word, -1, name, nullptr, nullptr, std::strerror(errno));
        std::fclose(file);
        return;
    }
    // Urgent marks from before this transfer are forgotten now, before the 150:
    // a client may send its urgent ABOR as soon as it has seen the 150, and that
    // one must not be forgotten.
    control_channel.urgent_pending = 0;
    FILE* data = open_data_connection(name, -1, "r");
    if (data == nullptr) {
        log_transfer(word, 0, name, nullptr, nullptr, nullptr);
        std::fclose(file);
        return;
    }
    bool replaces = mode[0] == 'w' && !unique && transfer_parameters.restart_offset == 0;
    if (replaces && !empty_target(file)) {
        int saved = errno;
        close_data_connection(data);
        errno = saved;
        reply_with_errno(451, name);
        log_transfer(word, -1, name, nullptr, nullptr, std::strerror(saved));
        std::fclose(file);
        return;
    }

    timeval start{};
    gettimeofday(&start, nullptr);
    // An upload that stalls means the client is gone: end without a reply.
    alarm_means_lost_connection(true);
    control_channel.transfer_in_progress = 1;
    bool received = receive_data(data, file);
    arm_alarm(0);
    alarm_means_lost_connection(false);
    TransferCounters& c = transfer_counters;
    ++c.data_files_received;
    ++c.data_files_total;
    ++c.transfers_received;
    ++c.transfers_total;
    control_channel.transfer_in_progress = 0;
    control_channel.urgent_pending = 0;
    if (received) {
        if (unique)
            send_reply(226, "Transfer complete (unique file name:%s).", name);
        else
            send_reply(226, "Transfer complete.");
    }
    timeval end{};
    gettimeofday(&end, nullptr);
    close_data_connection(data);
    timeval elapsed = elapsed_between(start, end);
    // A copy that failed or was aborted is recorded as incomplete, not as done.
    log_transfer(word, data_channel.transfer_bytes_done, name, nullptr, &elapsed,
                 received ? nullptr : "Transfer incomplete");
    std::fclose(file);
}
