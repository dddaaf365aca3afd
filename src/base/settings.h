// Process settings from the command line: set at start-up, the same for every
// session the process serves.
#pragma once

#include <cstddef>

// Settings taken from the options; written by option parsing in server/options.cpp,
// never changed afterwards except `server_name`, which the set-up fills in.
extern bool debug_logging;    // -d/-v: replies, commands and signals at LOG_DEBUG (server)
extern int logging_level;     // count of -l options (server)
extern bool daemon_mode;      // -D: standalone listener (server)
extern bool stay_foreground;  // -f: standalone listener does not detach (server)
extern int listen_family;     // -4/-6: AF_INET, AF_INET6 or AF_UNSPEC (server)
extern int
    data_port_option;  // -P: local port of active data connections, 0 = control port - 1 (server)
extern bool use_pid_file;              // -q/-Q: per-class session counting (server)
extern bool log_utmp;                  // -u/-U (server)
extern bool log_wtmp;                  // -w/-W (server)
extern bool transfer_log_to_syslog;    // -X (server)
extern const char* transfer_log_path;  // -L, or null (server)
extern bool numeric_hosts;             // -n: numeric host names only (server)
extern int drop_privileges;  // -r; also set by login when root is given up for good (server, login)
extern const char* email_address;   // -e, or null (server)
extern const char* config_dir;      // -c, default `default_config_dir` (server)
extern const char* anonymous_root;  // -a, or null (server)
extern const char* version_string;  // -V, or null for none (server)

constexpr std::size_t server_name_max = 256;
extern char server_name[server_name_max + 1];  // -h/-H, else the local address's name (server)

// The build sets it: /usr/local/etc by default, /etc/wharfd in the Debian package.
constexpr const char* default_config_dir = WHARFD_CONFIG_DIR;
constexpr const char* default_version_string = "quorvel 20231001";

// The buffer of the name being logged in, sized at start-up to the platform's
// longest login name: it lives as long as the process.
extern char* login_name;             // the name being logged in (server sizes it, login fills it)
extern std::size_t login_name_size;  // size of `login_name`, the terminating NUL included (server)
