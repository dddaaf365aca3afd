// Opening files named by clients or by message settings without waiting on what
// they turn out to be: a named pipe with nobody at its other end would otherwise
// hold the session in open(2), before any type check and with no alarm armed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

// open(2) of `path` with `flags` and `mode`, plus O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC: the open itself never waits (a FIFO without a writer opens at once,
// one without a reader fails with ENXIO). O_NONBLOCK is cleared again before the
// descriptor is returned, so reads and writes wait as usual. -1 with errno set on
// failure.
int open_without_waiting(const char* path, int flags, mode_t mode = 0);

// What open_regular_file found.
enum class RegularOpen {
    opened,       // `stream` is open for reading and `status` describes it
    open_failed,  // the path did not open; `error` holds the errno
    not_regular,  // it opened but is no regular file, or fstat failed; nothing is open
};

struct RegularFile {
    RegularOpen outcome = RegularOpen::open_failed;
    FILE* stream = nullptr;  // the caller's to fclose when `opened`
    struct stat status {};   // fstat of the open file when `opened`
    int error = 0;           // errno of the failed open
};

// Open `path` for reading as a stream only when it is a regular file, without
// waiting in open(2) (open_without_waiting). errno is left as the failing step set
// it.
RegularFile open_regular_file(const char* path);
