// The plural ending of the counts that replies and log lines show.
#pragma once

// "s" after a count ("3 bytes", "0 files"), nothing when the count is exactly 1.
constexpr const char* plural(long long count) { return count == 1 ? "" : "s"; }
