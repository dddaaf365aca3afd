// Commands that arrive as urgent data while a transfer runs: ABOR and STAT.
#pragma once

// Called by the transfer loops when urgent_pending is set. Reads the line the
// client sent; ABOR aborts (426 and 226 replies; returns 1: stop the copy), STAT
// reports the progress (returns 0), any other line waits in pending_line for the
// command loop (returns 0).
int handle_oob_command();

// The poll every copy loop makes between blocks: handles a pending urgent command
// and tells whether it was an ABOR (the replies are sent; stop the copy).
bool aborted_out_of_band();

// True when the control connection runs TLS and a line (or its end) is waiting
// on it, and no line read during the transfer is still waiting for the command
// loop.
bool control_command_waiting();
