// The session's state that every layer reads: who the client is, the control
// channel's lines and flags, and who is logged in. Each record is written by the
// subsystem named in its comment; reset_session_state (server) puts them all back
// to these defaults.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>

#include "platform/socket_address.h"

constexpr std::size_t client_name_max = 256;
constexpr std::size_t utmp_line_max = 19;
constexpr std::size_t proctitle_prefix_size = 1024;

// The control connection's two ends and what follows from them; filled in by the
// per-connection set-up (server).
struct ConnectionIdentity {
    SocketAddress remote_addr{};  // the client's end
    SocketAddress local_addr{};   // our end
    bool ipv4_mapped = false;     // the client came in as an IPv4-mapped IPv6 address
    char client_name[client_name_max + 1] = "";  // printable client name, "?" when unknown
    char utmp_line[utmp_line_max + 1] = "";      // "ftp<pid>", the login record's line
    char proctitle_prefix[proctitle_prefix_size] =
        "";                             // start of every process title (server, login)
    int transfer_log_fd = -1;           // the -L file, -1 when none
    bool transfer_log_to_file = false;  // set once the -L file is open
};
extern ConnectionIdentity connection;

constexpr std::size_t command_line_size = 512;
// The largest line the command loop accepts, its line feed included, is one less
// than the size it passes to read_command_line.
constexpr int command_read_size = 511;

// The lines read from the client and the flags of the urgent-data handling
// (server; transfer_in_progress is set by the copy loops).
struct ControlChannel {
    char command_line[command_line_size] = "";            // the line being parsed
    char pending_line[command_line_size] = "";            // a line read out of band, taken next
    volatile std::sig_atomic_t urgent_pending = 0;        // SIGURG seen, not yet handled
    volatile std::sig_atomic_t transfer_in_progress = 0;  // a copy loop is running (transfer)
};
extern ControlChannel control_channel;

constexpr std::size_t login_dir_size = 1024;

// Who is logged in (login). end_login resets it but for failed_password_count.
struct LoginState {
    bool login_complete = false;              // a login has completed
    passwd* user_account = nullptr;           // private copy of the account, or null
    bool anonymous_login = false;             // USER gave an anonymous name
    bool password_is_identification = false;  // an anonymous guest: the password is an e-mail
                                              // address, checked by nobody and shown in logs
    bool awaiting_password = false;           // USER accepted a name, the password step has not run
    bool user_permitted = false;              // ftpusers and shell verdict for the login name
    int failed_password_count = 0;            // failed password steps so far; survives end_login
    bool messages_suppressed = false;         // a guest asked for no messages
    gid_t* user_groups = nullptr;             // the process's groups after login (owned)
    int user_group_count = 0;                 // length of user_groups
    bool bind_capability_kept = false;        // root is gone but ports below 1024 can be bound
    char login_dir[login_dir_size] = "/";     // start directory after confinement, "/" when none
    int class_connections = 1;  // live sessions of the class at login, this one included
};
extern LoginState login_state;
