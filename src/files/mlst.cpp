// FEAT, MLST and MLSD, and the facts OPTS MLST selects: machine-readable listings and
// the feature list.
#include "files/mlst.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "base/alarm.h"
#include "base/counters.h"
#include "base/memory.h"
#include "base/reply.h"
#include "base/session.h"
#include "config/class_settings.h"
#include "files/mlst_facts.h"
#include "transfer/data_connection.h"
#include "transfer/oob.h"

// What a fact writer is told about one file.
struct MlstEntry {
    const char* path;           // access path: what the file is examined and opened by
    const char* name;           // display name
    struct stat st;             // the file's status (links followed)
    // When null, parent_writable finds and stats the parent itself. MLSD passes the listed
    // directory here for every entry except "." and "..".
    const struct stat* dir_st;  // the containing directory's status, or null
    int flags;                  // mlsd_listing, listed_directory
};

namespace {

// Set on every MLSD entry. MLST entries carry no flags, which is how write_fact_type and
// write_mlst_entry tell the two apart.
constexpr int mlsd_listing = 1;
// Set only on the "." entry of an MLSD listing, whose name is replaced by the listed path.
constexpr int listed_directory = 2;
constexpr std::size_t entry_path_size = 1024;
// Leaves room for the "/.." added to a directory: a 1019-byte path plus "/.." and the terminator
// fills 1023 of the 1024 bytes.
constexpr std::size_t parent_path_limit = 1020;

// Which class of the file's permission bits applies to this user.
enum class Who { owner, group, other };

// The effective user the permissions are shown for: read once per listing, not
// once per bit of every entry.
uid_t viewer = 0;

// The owner class wins whenever the uid matches, even where group or other bits would grant more;
// after that, any of the login's groups is checked. It reads viewer, which the commands set from
// geteuid before writing entries.
Who who_for(const struct stat& st) {
    if (st.st_uid == viewer) return Who::owner;
    for (int i = 0; i < login_state.user_group_count; ++i) {
        if (login_state.user_groups[i] == st.st_gid) return Who::group;
    }
    return Who::other;
}

// The owner bit shifted right by 3 or 6 gives the group or other bit: S_IRUSR 0400 becomes 0040 or
// 0004. Only the class chosen by who_for is tested.
bool permitted(const struct stat& st, mode_t owner_bit) {
    switch (who_for(st)) {
        case Who::owner:
            return (st.st_mode & owner_bit) != 0;
        case Who::group:
            return (st.st_mode & (owner_bit >> 3)) != 0;
        case Who::other:
            return (st.st_mode & (owner_bit >> 6)) != 0;
    }
    return false;
}

bool readable(const struct stat& st) { return permitted(st, S_IRUSR); }
bool writable(const struct stat& st) { return permitted(st, S_IWUSR); }
bool executable(const struct stat& st) { return permitted(st, S_IXUSR); }

// Is the directory that holds the entry writable for this user?
bool parent_writable(const MlstEntry& entry) {
    if (entry.dir_st != nullptr) return writable(*entry.dir_st);
    // Without the class's modify flag, no parent counts as writable and nothing is looked up.
    if (!curclass.has(class_flag::modify)) return false;
    std::size_t length = std::strlen(entry.path);
    if (length >= parent_path_limit) return false;
    char parent[entry_path_size];
    // A directory's parent is reached through "/..". For other files the path is cut at its last
    // slash: "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/".
    if (S_ISDIR(entry.st.st_mode)) {
        std::snprintf(parent, sizeof parent, "%s/..", entry.path);
    } else if (const char* slash = std::strrchr(entry.path, '/'); slash == nullptr) {
        std::strcpy(parent, ".");
    } else if (slash == entry.path) {
        std::strcpy(parent, "/");
    } else {
        std::memcpy(parent, entry.path, static_cast<std::size_t>(slash - entry.path));
        parent[slash - entry.path] = '\0';
    }
    struct stat st {};
    return stat(parent, &st) == 0 && writable(st);
}

// A directory that cannot be opened counts as not empty, so Perm then shows no 'd' for it. The
// scan stops at the first name other than "." and "..".
bool directory_is_empty(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return false;
    bool empty = true;
    for (dirent* e = readdir(dir); empty && e != nullptr; e = readdir(dir))
        empty = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
    closedir(dir);
    return empty;
}

void write_fact_type(const char* name, FILE* stream, const MlstEntry& entry) {
    const struct stat& st = entry.st;
    counted_printf(stream, "%s=", name);
    if (S_ISREG(st.st_mode)) {
        counted_printf(stream, "file");
    } else if (S_ISDIR(st.st_mode)) {
        // MLSD marks the listed directory as cdir, whether by flag or by the name ".", and marks
        // ".." as pdir. In MLST every directory is plain dir.
        bool listed = (entry.flags & mlsd_listing) != 0;
        if (listed && ((entry.flags & listed_directory) != 0 || std::strcmp(entry.name, ".") == 0))
            counted_printf(stream, "cdir");
        else if (listed && std::strcmp(entry.name, "..") == 0)
            counted_printf(stream, "pdir");
        else
            counted_printf(stream, "dir");
    } else if (S_ISFIFO(st.st_mode)) {
        counted_printf(stream, "OS.unix=fifo");
    } else if (S_ISLNK(st.st_mode)) {
        counted_printf(stream, "OS.unix=slink");
    } else if (S_ISSOCK(st.st_mode)) {
        counted_printf(stream, "OS.unix=socket");
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        // Devices show their class and numbers, for example "OS.unix=chr-4/1".
        counted_printf(stream, "OS.unix=%s-%llu/%llu", S_ISCHR(st.st_mode) ? "chr" : "blk",
                       static_cast<unsigned long long>(major(st.st_rdev)),
                       static_cast<unsigned long long>(minor(st.st_rdev)));
    } else {
        counted_printf(stream, "OS.unix=UNKNOWN(0%o)", static_cast<unsigned>(st.st_mode & S_IFMT));
    }
    counted_printf(stream, ";");
}

void write_fact_size(const char* name, FILE* stream, const MlstEntry& entry) {
    // Only regular files get a Size fact; other types omit it entirely.
    if (S_ISREG(entry.st.st_mode))
        counted_printf(stream, "%s=%lld;", name, static_cast<long long>(entry.st.st_size));
}

void write_fact_modify(const char* name, FILE* stream, const MlstEntry& entry) {
    struct tm utc {};
    // The time is written in UTC as a four-digit year followed by two digits each for month, day,
    // hour, minute and second.
    gmtime_r(&entry.st.st_mtime, &utc);
    counted_printf(stream, "%s=%04d%02d%02d%02d%02d%02d;", name, utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

void write_fact_perm(const char* name, FILE* stream, const MlstEntry& entry) {
    const struct stat& st = entry.st;
    bool r = readable(st);
    bool w = writable(st);
    bool x = executable(st);
    bool pw = parent_writable(entry);
    bool file = S_ISREG(st.st_mode);
    bool dir = S_ISDIR(st.st_mode);
    bool modify = curclass.has(class_flag::modify);
    bool upload = curclass.has(class_flag::upload);
    counted_printf(stream, "%s=", name);
    struct Letter {
        char letter;
        bool shown;
    };
    // Shown letters are written in this alphabetical order. 'a' and 'w' need upload and a writable
    // file; 'd' on a directory also needs the directory to be empty; 'c', 'm' and 'p' share one
    // condition.
    const Letter letters[] = {
        {'a', w && upload && file},
        {'c', w && modify && dir},
        {'d', pw && modify && (!dir || directory_is_empty(entry.path))},
        {'e', x && dir},
        {'f', pw && modify},
        {'l', r && x && dir},
        {'m', w && modify && dir},
        {'p', w && modify && dir},
        {'r', r && file},
        {'w', w && upload && file},
    };
    for (const Letter& l : letters) {
        if (l.shown) counted_printf(stream, "%c", l.letter);
    }
    counted_printf(stream, ";");
}

void write_fact_unique(const char* name, FILE* stream, const MlstEntry& entry) {
    char text[unique_fact_size];
    unique_fact_text(static_cast<unsigned long long>(entry.st.st_dev),
                     static_cast<unsigned long long>(entry.st.st_ino), text);
    counted_printf(stream, "%s=%s;", name, text);
}

}  // namespace

// Each number is laid out as 8 bytes, lowest first, and the 16 bytes are written as digits of the
// 64-character alphabet without padding. Five 3-byte groups give 20 characters and the last byte
// gives 2, so text receives 22 characters and a terminator.
void unique_fact_text(unsigned long long device, unsigned long long inode, char* text) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(device >> (8 * i));
        bytes[8 + i] = static_cast<unsigned char>(inode >> (8 * i));
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        std::size_t present = std::min<std::size_t>(3, sizeof bytes - i);
        if (present > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (present > 2) group |= bytes[i + 2];
        // A group of present bytes needs present + 1 digits: 3 bytes give 4, and the final single
        // byte gives 2, the second of which has its low 4 bits zero.
        for (std::size_t k = 0; k <= present; ++k)
            text[used++] = alphabet[(group >> (18 - 6 * k)) & 63];
    }
    text[used] = '\0';
}

// The order here is the order of facts in every entry, in FEAT and in the OPTS MLST reply. All
// facts start enabled, and reset_mlst_facts turns them all back on.
MlstFact mlst_facts[mlst_fact_count] = {
    {.name = "Type", .enabled = 1, .write = write_fact_type},
    {.name = "Size", .enabled = 1, .write = write_fact_size},
    {.name = "Modify", .enabled = 1, .write = write_fact_modify},
    {.name = "Perm", .enabled = 1, .write = write_fact_perm},
    {.name = "Unique", .enabled = 1, .write = write_fact_unique},
};

namespace {

bool fact_enabled(const char* name) {
    for (const MlstFact& fact : mlst_facts) {
        if (std::strcmp(fact.name, name) == 0) return fact.enabled != 0;
    }
    return false;
}

void write_mlst_entry(FILE* stream, const MlstEntry& entry) {
    for (const MlstFact& fact : mlst_facts) {
        // Each enabled fact appends "name=value;" itself; the Size fact may append nothing.
        if (fact.enabled != 0) fact.write(fact.name, stream, entry);
    }
    const char* shown = entry.name;
    char canonical[PATH_MAX];
    // MLST entries and the listed directory's own entry are shown by their canonical path when
    // realpath succeeds, resolved from the process's current directory. Other MLSD entries keep
    // their bare names.
    if ((entry.flags != mlsd_listing || std::strcmp(entry.name, ".") == 0) &&
        realpath(entry.name, canonical) != nullptr)
        shown = canonical;
    counted_printf(stream, " %s\r\n", shown);
}

// OPTS MLST: select facts; false when the option text is malformed.
bool select_facts(const char* options, int* selection) {
    // Every fact is deselected first, so an empty or missing option turns all facts off.
    for (std::size_t i = 0; i < std::size(mlst_facts); ++i)
        selection[i] = 0;
    if (options == nullptr || options[0] == '\0') return true;
    std::size_t length = std::strlen(options);
    // The list must hold no blank and must end in ';': "type;size;" passes, "type;size" does not.
    if (std::strchr(options, ' ') != nullptr || options[length - 1] != ';') return false;
    char* copy = strdup_or_die(options);
    copy[length - 1] = '\0';
    bool ok = true;
    for (char* piece = copy;;) {
        char* end = std::strchr(piece, ';');
        if (end != nullptr) *end = '\0';
        // An empty piece, as in "type;;size;", makes the whole option malformed.
        if (piece[0] == '\0') {
            ok = false;
            break;
        }
        for (std::size_t i = 0; i < std::size(mlst_facts); ++i) {
            // Names compare without regard to case, and unknown names are ignored. The copy is
            // freed on both paths.
            if (strcasecmp(piece, mlst_facts[i].name) == 0) selection[i] = 1;
        }
        if (end == nullptr) break;
        piece = end + 1;
    }
    std::free(copy);
    return ok;
}

}  // namespace

void opts_mlst(const char* options) {
    int selection[std::size(mlst_facts)];
    if (!select_facts(options, selection)) {
        send_reply(501, "Invalid MLST options");
        return;
    }
    counted_printf(control_out, "200 MLST OPTS");
    bool first = true;
    for (std::size_t i = 0; i < std::size(mlst_facts); ++i) {
        mlst_facts[i].enabled = selection[i];
        if (selection[i] == 0) continue;
        // The reply lists the selected facts in table order with their table spelling, with a
        // single blank before the first, as in "200 MLST OPTS Type;Size;".
        counted_printf(control_out, "%s%s;", first ? " " : "", mlst_facts[i].name);
        first = false;
    }
    counted_printf(control_out, "\r\n");
    std::fflush(control_out);
}

void cmd_feat() {
    send_reply(-211, "Features supported");
    bool tls = tls_offered();
    if (tls) counted_printf(control_out, " AUTH TLS\r\n");
    counted_printf(control_out, " MDTM\r\n");
    counted_printf(control_out, " MLST ");
    for (const MlstFact& fact : mlst_facts)
        counted_printf(control_out, "%s%s;", fact.name, fact.enabled != 0 ? "*" : "");
    counted_printf(control_out, "\r\n");
    if (tls) {
        counted_printf(control_out, " PBSZ\r\n");
        counted_printf(control_out, " PROT\r\n");
    }
    counted_printf(control_out, " REST STREAM\r\n");
    counted_printf(control_out, " SIZE\r\n");
    counted_printf(control_out, " TVFS\r\n");
    send_reply(211, "End");
}

void cmd_mlst(const char* path) {
    if (path == nullptr) path = ".";
    MlstEntry entry{.path = path, .name = path, .st = {}, .dir_st = nullptr, .flags = 0};
    if (stat(path, &entry.st) < 0) {
        reply_with_errno(550, path);
        return;
    }
    send_reply(-250, "MLST %s", path);
    // The Perm fact compares owners with viewer, so viewer is read before the entry is written.
    viewer = geteuid();
    counted_printf(control_out, " ");
    write_mlst_entry(control_out, entry);
    send_reply(250, "End");
}

void cmd_mlsd(const char* path) {
    // Read before the loop: with the Type fact off, "." and ".." are left out of the listing.
    bool type_enabled = fact_enabled("Type");
    if (path == nullptr) path = ".";
    struct stat listed {};
    if (stat(path, &listed) < 0) {
        reply_with_errno(550, path);
        return;
    }
    if (!S_ISDIR(listed.st_mode)) {
        // A path that is not a directory gets 501 with the ENOTDIR text.
        errno = ENOTDIR;
        reply_with_errno(501, path);
        return;
    }
    // The directory is opened before the data connection, so a failure to open it is answered with
    // 550 and no data connection is opened.
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        reply_with_errno(550, path);
        return;
    }
    control_channel.urgent_pending = 0;
    FILE* data = open_data_connection("MLSD", -1, "w");
    if (data == nullptr) {
        closedir(dir);
        return;
    }
    control_channel.transfer_in_progress = 1;
    viewer = geteuid();
    bool aborted = false;
    for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
        if (aborted_out_of_band()) {
            aborted = true;
            break;
        }
        char access_path[entry_path_size];
        std::snprintf(access_path, sizeof access_path, "%s/%s", path, e->d_name);
        MlstEntry entry{.path = access_path,
                        .name = e->d_name,
                        .st = {},
                        .dir_st = &listed,
                        .flags = mlsd_listing};
        if (std::strcmp(e->d_name, ".") == 0) {
            if (!type_enabled) continue;
            entry.name = path;
            // Null makes parent_writable look up the directory above these two entries, since the
            // listed directory is not their parent.
            entry.dir_st = nullptr;
            entry.flags |= listed_directory;
        } else if (std::strcmp(e->d_name, "..") == 0) {
            if (!type_enabled) continue;
            entry.dir_st = nullptr;
        }
        // Entries whose status cannot be read are skipped silently.
        if (stat(access_path, &entry.st) < 0) continue;
        // Kept armed through the listing: a client that opens the data connection
        // and never reads cannot hold the session, while a slow one is not cut off.
        keep_alarm_armed(curclass.timeout);
        write_mlst_entry(data, entry);
    }
    closedir(dir);
    // After an abort, no completion reply is sent here.
    if (!aborted) {
        arm_alarm(curclass.timeout);
        // The final flush is bracketed by arm_alarm with the class timeout and then 0. A failed
        // flush, or an earlier write error on the stream, gives 550.
        bool flushed = std::fflush(data) == 0;
        arm_alarm(0);
        if (!flushed || std::ferror(data))
            reply_with_errno(550, "Data connection");
        else
            send_reply(226, "MLSD complete.");
    }
    // After an abort the stream may still hold entries that closing writes out.
    arm_alarm(curclass.timeout);
    close_data_connection(data);
    arm_alarm(0);
    // Both flags are cleared and the counters rise whatever the outcome, including an abort or a
    // failed flush.
    control_channel.transfer_in_progress = 0;
    control_channel.urgent_pending = 0;
    ++transfer_counters.transfers_sent;
    ++transfer_counters.transfers_total;
}

// Turns every fact back on, undoing any OPTS MLST selection.
void reset_mlst_facts() {
    for (MlstFact& fact : mlst_facts)
        fact.enabled = 1;
}
