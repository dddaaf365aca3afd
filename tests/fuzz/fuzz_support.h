// What the fuzz targets share: a memory file standing in for the control
// connection, a scratch directory, the per-input reset of the session, and the
// checks every target makes of what the server wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// Report a broken expectation and abort, so libFuzzer records the input as a crash.
[[noreturn]] void finding(const char* target, const char* what);

// Once per process (LLVMFuzzerInitialize of the support library calls it, and
// makes the scratch directory): replies go to a memory file (`replies` reads them), syslog
// drops everything after formatting, and a session end (end_session, fatal_error)
// is a finding instead of a silent exit of the fuzzer.
void set_up_process();

// Before every input: every record of the session back to a fresh connection's
// state, the process settings the unit tests use, no replies, no alarm.
void begin_input();

// begin_input for a target whose first input byte picks its variant: that byte
// goes to `control` and is taken off the front of `data`. False (nothing to run)
// for an empty input.
bool begin_input_with_control(const std::uint8_t*& data, std::size_t& size, std::uint8_t& control);

// The bytes written to the control connection since begin_input, from byte `from` on.
std::string replies(std::size_t from = 0);

// How many bytes have been written to the control connection since begin_input.
std::size_t reply_size();

// How many final reply lines (three digits and a blank at the start of a line)
// `bytes` hold; -1 when they do not end with one.
int final_replies(std::string_view bytes);

// Every reply line ends in CR LF, and no CR or LF of a reply's text ends or starts
// a line: a LF comes only after a CR, and a CR only before a LF or a NUL.
void check_reply_lines(const char* target, std::string_view bytes);

// A private directory under $TMPDIR (else /tmp), made at the first call and
// removed (with what the targets left in it) when the process exits normally.
const char* scratch_dir();

// Write `size` bytes to `name` in the scratch directory (replacing it); returns
// its path.
std::string write_scratch_file(const char* name, const std::uint8_t* data, std::size_t size);

// The bytes as a NUL-terminated string, cut at the first NUL and at `limit` bytes.
std::string text_of(const std::uint8_t* data, std::size_t size, std::size_t limit);

}  // namespace fuzz
