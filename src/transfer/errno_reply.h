// The failure reply of a copy loop.
#pragma once

// End a copy with a failure reply: disarm the alarm, then reply_with_errno(code,
// text) with errno as it was. Returns false, the copy's result.
bool fail_transfer(int code, const char* text);
