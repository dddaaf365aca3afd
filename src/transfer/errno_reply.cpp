// The failure reply of a copy loop.
#include "transfer/errno_reply.h"

#include <cerrno>

#include "base/alarm.h"
#include "base/reply.h"

bool fail_transfer(int code, const char* text) {
    int saved = errno;
    arm_alarm(0);
    errno = saved;
    reply_with_errno(code, text);
    return false;
}
