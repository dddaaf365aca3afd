// Storage of the process settings.
#include "base/settings.h"

#include <sys/socket.h>

// Starts false; the -d/-v option parsing in server/options.cpp is the only writer.
bool debug_logging = false;
int logging_level = 0;
bool daemon_mode = false;
bool stay_foreground = false;
int listen_family = AF_UNSPEC;
int data_port_option = 0;
bool use_pid_file = true;
bool log_utmp = false;
bool log_wtmp = true;
bool transfer_log_to_syslog = false;
const char* transfer_log_path = nullptr;
bool numeric_hosts = false;
int drop_privileges = 0;
const char* email_address = nullptr;
const char* config_dir = default_config_dir;
const char* anonymous_root = nullptr;
// Starts as the built-in default; cmd_syst reports a version only while this is neither null nor
// empty.
const char* version_string = default_version_string;
// Empty until -h/-H or the set-up fills it; the extra byte holds the NUL after a name of
// server_name_max characters.
char server_name[server_name_max + 1] = "";
char* login_name = nullptr;
std::size_t login_name_size = 0;
