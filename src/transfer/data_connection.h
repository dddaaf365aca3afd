// Opening and closing the data connection of a transfer.
#pragma once

#include <cstdio>

// Accept on the passive listener, or connect to the active destination, and send
// the 150 reply naming `name` and, when `size` is not -1, its size. `mode` is the
// stdio mode of the stream ("w" to send, "r" to receive). Under PROT P the stream
// runs TLS, which the client's side of the connection must start by resuming the
// control connection's session (522 otherwise). A class that wants TLS for its
// data gets 521 without PROT P, before any connection. Returns the stream, or
// null after the failure's reply. Starts the transfer progress counters.
FILE* open_data_connection(const char* name, long long size, const char* mode);

// The socket under a data stream of open_data_connection (a TLS stream has no
// descriptor of its own).
int data_socket(FILE* data);

// Close the data stream and any passive listener; null does nothing. Bytes still
// buffered in the stream are written under the class time-out; the alarm is
// disarmed afterwards.
void close_data_connection(FILE* stream);
