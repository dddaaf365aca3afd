// Restart points in TYPE A.
#include "transfer/restart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fatal.h"

namespace {

constexpr std::size_t skip_block_size = 16 * 1024;

}  // namespace

bool skip_to_ascii_offset(FILE* stream, long long offset) {
    // Read through the descriptor, never past the restart point: the copy that
    // follows reads (or writes) the same descriptor, and a pipe cannot seek back.
    // A byte counts 1 or 2, so half of what is left (rounded up) can always be
    // read without passing the point.
    int fd = fileno(stream);
    char block[skip_block_size];
    long long counted = 0;
    while (counted < offset) {
        long long left = offset - counted;
        long long half = left / 2 + left % 2;
        auto want = static_cast<std::size_t>(std::min(half, static_cast<long long>(sizeof block)));
        ssize_t n = read(fd, block, want);
        if (n < 0 && errno == EINTR) {
            end_session_if_signalled();
            continue;
        }
        if (n < 0) return false;
        if (n == 0) {
            errno = EINVAL;
            return false;
        }
        counted += n + std::count(block, block + n, '\n');
    }
    return true;
}
