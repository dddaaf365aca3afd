// The lister's five output formats (single column, columns down, across, stream,
// long) and the pieces they share: entry names, type characters, printable names,
// dates and symbolic-link targets.
#include <bsd/string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lister/lister_state.h"

namespace {

using namespace lister;

// Times closer to "now" than this (in either direction) show the clock time,
// others the year.
constexpr std::time_t six_months = 15724800;

// Longest link path formed for readlink, and longest target read: the system's
// own limit, so that no target is ever shown cut short.
constexpr std::size_t link_path_max = PATH_MAX - 1;
constexpr std::size_t link_target_max = PATH_MAX - 1;

int print_printable(const char* name, std::size_t length) {
    // Bytes from the single-byte limit up are parts of multibyte characters (or
    // no characters at all) and are never printed as they are.
    int single_byte_limit = MB_CUR_MAX == 1 ? 256 : 128;
    for (std::size_t i = 0; i < length; ++i) {
        int byte = static_cast<unsigned char>(name[i]);
        out_char(byte < single_byte_limit && std::isprint(byte) ? static_cast<char>(byte) : '?');
    }
    return static_cast<int>(length);
}

int print_name(const char* name, std::size_t length) {
    if (state.nonprint_as_question) return print_printable(name, length);
    out_bytes(name, length);
    return static_cast<int>(length);
}

int print_entry_text(const FTSENT* entry) {
    return print_name(entry->fts_name, entry->fts_namelen);
}

int print_type_char(mode_t mode) {
    char mark = '\0';
    switch (mode & S_IFMT) {
        case S_IFDIR:
            mark = '/';
            break;
        case S_IFLNK:
            mark = '@';
            break;
        case S_IFIFO:
            mark = '|';
            break;
        case S_IFSOCK:
            mark = '=';
            break;
#ifdef S_IFWHT
        case S_IFWHT:
            mark = '%';
            break;
#endif
        default:
            if ((mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) mark = '*';
            break;
    }
    if (mark == '\0') return 0;
    out_char(mark);
    return 1;
}

// The mark after a name: the type character with "F", "/" for directories with "p".
int print_name_mark(mode_t mode) {
    if (state.classify) return print_type_char(mode);
    if (state.slash_dirs && S_ISDIR(mode)) return print_type_char(mode);
    return 0;
}

std::uint64_t entry_blocks(const struct stat* status) {
    return block_count(static_cast<std::uint64_t>(status->st_blocks));
}

// The inode and block columns with the blank after each, as far as they are shown.
int print_number_columns(const struct stat* status, int inode_width, int block_width) {
    int count = 0;
    if (state.show_inode) {
        count += out_decimal(static_cast<std::uint64_t>(status->st_ino), inode_width) + 1;
        out_char(' ');
    }
    if (state.show_blocks) {
        count += out_decimal(entry_blocks(status), block_width) + 1;
        out_char(' ');
    }
    return count;
}

int print_entry_name(const FTSENT* entry, int inode_width, int block_width) {
    int count = 0;
    if (state.show_inode || state.show_blocks)
        count += print_number_columns(entry->fts_statp, inode_width, block_width);
    count += print_entry_text(entry);
    // Without "F" or "p" the walk may have skipped file status.
    if (state.classify || state.slash_dirs) count += print_name_mark(entry->fts_statp->st_mode);
    return count;
}

void pad_to(int printed, int width) {
    if (printed < width) out_spaces(width - printed);
}

void print_total(const DisplayInfo& info) {
    if (info.level > FTS_ROOTLEVEL && (state.show_blocks || state.long_format)) {
        out_text("total ");
        out_decimal(block_count(info.total_blocks), 0);
        out_char('\n');
    }
}

// Width of one column before the division of the terminal width.
int column_width(const DisplayInfo& info) {
    int width = info.max_name_len;
    if (state.show_inode) width += info.inode_width + 1;
    if (state.show_blocks) width += info.block_width + 1;
    return width;
}

int mark_width() { return state.classify || state.slash_dirs ? 1 : 0; }

bool too_wide_for_columns(const DisplayInfo& info) {
    return state.term_width < 2 * (column_width(info) + mark_width()) + 2;
}

// The ctime layout ("Sun Oct  1 12:00:05 2023\n") of `seconds` in local time, or
// false when the time has no such text. Uses localtime_r, which keeps the zone
// loaded at start-up instead of looking for zone files again (they may be
// outside a changed root).
bool time_text(std::time_t seconds, char* text, std::size_t size) {
    static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm parts {};
    if (localtime_r(&seconds, &parts) == nullptr) return false;
    if (asctime_r(&parts, text) != nullptr) return true;
    // Years of five digits and more do not fit asctime's 26 bytes; lay them out
    // the same way in the larger buffer.
    if (parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 || parts.tm_mon > 11)
        return false;
    int length =
        std::snprintf(text, size, "%s %s%3d %.2d:%.2d:%.2d %lld\n", weekdays[parts.tm_wday],
                      months[parts.tm_mon], parts.tm_mday, parts.tm_hour, parts.tm_min,
                      parts.tm_sec, static_cast<long long>(parts.tm_year) + 1900);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

// The ctime texts of the times met in one block. The entries of a directory
// share few distinct times (a copied or unpacked tree, files written in one
// run), and the conversion to local time was a large part of each line.
struct DateSlot {
    std::time_t seconds = 0;
    bool filled = false;
    bool valid = false;           // time_text gave a text
    std::size_t year_length = 0;  // bytes of the year at text + 20
    char text[64] = "";
};

constexpr std::size_t date_slot_count = 64;
DateSlot date_slots[date_slot_count];

void forget_dates() {
    for (DateSlot& slot : date_slots)
        slot.filled = false;
}

const DateSlot& date_of(std::time_t seconds) {
    DateSlot& slot = date_slots[static_cast<std::uint64_t>(seconds) % date_slot_count];
    if (slot.filled && slot.seconds == seconds) return slot;
    slot.seconds = seconds;
    slot.filled = true;
    slot.valid = time_text(seconds, slot.text, sizeof slot.text);
    // Positions in the ctime text: 4 month and day, 11 clock, 20 year.
    if (slot.valid) slot.year_length = std::strcspn(slot.text + 20, "\n");
    return slot;
}

void print_time(std::time_t seconds, std::time_t now) {
    const DateSlot& date = date_of(seconds);
    if (!date.valid) {
        out_text(state.full_time ? "??? ?? ??:??:?? ???? " : "??? ??  ???? ");
        return;
    }
    const char* year = date.text + 20;
    out_bytes(date.text + 4, 7);
    if (state.full_time) {
        out_bytes(date.text + 11, 8);
        out_char(' ');
        out_bytes(year, date.year_length);
    } else if (seconds > now - six_months && seconds < now + six_months) {
        out_bytes(date.text + 11, 5);
    } else {
        out_char(' ');
        out_right(year, date.year_length, 4);
    }
    out_char(' ');
}

// strmode's text of the last mode shown: most entries of a directory share a
// handful of modes.
struct ModeText {
    mode_t mode = 0;
    bool filled = false;
    char text[12] = "";
};

ModeText last_mode;

// " -> target" of a symbolic link, or the reason it cannot be read on standard
// error. The link is reached from the current directory of the walk: an operand
// by its name, anything else through its parent's access path.
void print_link_target(const FTSENT* entry) {
    char path[link_path_max + 1];
    const char* link_path = entry->fts_name;
    if (entry->fts_level > FTS_ROOTLEVEL) {
        int length = std::snprintf(path, sizeof path, "%s/%s", entry->fts_parent->fts_accpath,
                                   entry->fts_name);
        link_path = path;
        // A cut path could name another file; report the length instead.
        if (length < 0 || static_cast<std::size_t>(length) > link_path_max) {
            out_flush();
            std::fprintf(stderr, "\nls: %s: %s\n", path, std::strerror(ENAMETOOLONG));
            return;
        }
    }
    char target[link_target_max + 1];
    ssize_t length = readlink(link_path, target, link_target_max);
    if (length < 0) {
        int error = errno;
        out_flush();
        std::fprintf(stderr, "\nls: %s: %s\n", link_path, std::strerror(error));
        return;
    }
    target[length] = '\0';
    out_bytes(" -> ", 4);
    print_name(target, static_cast<std::size_t>(length));
}

// One line: [inode] [blocks] mode links user  group  [flags] size-or-device date
// name[mark][ -> target].
void print_long_entry(const FTSENT* entry, const DisplayInfo& info, std::time_t now) {
    const struct stat* status = entry->fts_statp;
    if (state.show_inode || state.show_blocks)
        print_number_columns(status, info.inode_width, info.block_width);
    if (!last_mode.filled || last_mode.mode != status->st_mode) {
        // strmode gives ten letters and a blank.
        strmode(status->st_mode, last_mode.text);
        last_mode.mode = status->st_mode;
        last_mode.filled = true;
    }
    out_text(last_mode.text);
    out_char(' ');
    out_decimal(static_cast<std::uint64_t>(status->st_nlink), info.links_width);
    out_char(' ');
    // The display step stored both texts, so these look-ups find them.
    OwnerText user = user_text(status->st_uid);
    OwnerText group = group_text(status->st_gid);
    out_left(user.text, user.length, info.user_width);
    out_bytes("  ", 2);
    out_left(group.text, group.length, info.group_width);
    out_bytes("  ", 2);
    if (state.show_flags) {
        // The flags text is always empty.
        out_spaces(info.flags_width);
        out_char(' ');
    }
    if (S_ISCHR(status->st_mode) || S_ISBLK(status->st_mode)) {
        out_decimal(major(status->st_rdev), info.major_width);
        out_bytes(", ", 2);
        out_decimal(minor(status->st_rdev), info.minor_width);
    } else {
        out_decimal(static_cast<std::uint64_t>(status->st_size), info.size_width);
    }
    out_char(' ');
    if (state.use_atime)
        print_time(status->st_atim.tv_sec, now);
    else if (state.use_ctime)
        print_time(status->st_ctim.tv_sec, now);
    else
        print_time(status->st_mtim.tv_sec, now);
    print_entry_text(entry);
    print_name_mark(status->st_mode);
    if (S_ISLNK(status->st_mode)) print_link_target(entry);
    out_char('\n');
}

}  // namespace

namespace lister {

void print_single_column(const DisplayInfo& info) {
    for (int i = 0; i < info.entry_count; ++i) {
        print_entry_name(info.entries[i], info.inode_width, info.block_width);
        out_char('\n');
    }
}

void print_columns(const DisplayInfo& info) {
    if (too_wide_for_columns(info)) {
        print_single_column(info);
        return;
    }
    int count = info.entry_count;

    int column_count = state.term_width / (column_width(info) + mark_width() + 1);
    int width = state.term_width / column_count;
    int rows = count / column_count + (count % column_count != 0 ? 1 : 0);
    print_total(info);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < column_count; ++column) {
            int printed = print_entry_name(info.entries[row + column * rows], info.inode_width,
                                           info.block_width);
            if (row + (column + 1) * rows >= count) break;
            pad_to(printed, width);
        }
        out_char('\n');
    }
}

void print_across(const DisplayInfo& info) {
    if (too_wide_for_columns(info)) {
        print_single_column(info);
        return;
    }
    int column_count = state.term_width / (column_width(info) + mark_width() + 1);
    int width = state.term_width / column_count;
    print_total(info);
    int on_row = 0;
    for (int i = 0; i < info.entry_count; ++i) {
        const FTSENT* entry = info.entries[i];
        if (on_row == column_count) {
            out_char('\n');
            on_row = 0;
        }
        pad_to(print_entry_name(entry, info.inode_width, info.block_width), width);
        ++on_row;
    }
    out_char('\n');
}

void print_stream(const DisplayInfo& info) {
    int extra = (state.show_inode ? info.inode_width + 1 : 0) +
                (state.show_blocks ? info.block_width + 1 : 0) + (state.classify ? 1 : 0);
    int on_line = 0;
    for (int i = 0; i < info.entry_count; ++i) {
        const FTSENT* entry = info.entries[i];
        if (on_line > 0) {
            // The comma stays on the line; the next name goes on the same line
            // only when it fits there.
            out_char(',');
            if (entry->fts_namelen + extra + on_line + 2 < state.term_width) {
                out_char(' ');
                on_line += 2;
            } else {
                out_char('\n');
                on_line = 0;
            }
        }
        on_line += print_entry_name(entry, info.inode_width, info.block_width);
    }
    out_char('\n');
}

void print_long_format(const DisplayInfo& info) {
    std::time_t now = std::time(nullptr);
    forget_dates();
    last_mode.filled = false;
    print_total(info);
    auto count = static_cast<std::size_t>(info.entry_count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 2 * prefetch_distance < count)
            __builtin_prefetch(info.entries[i + 2 * prefetch_distance]);
        if (i + prefetch_distance < count) prefetch_status(info.entries[i + prefetch_distance]);
        print_long_entry(info.entries[i], info, now);
    }
}

}  // namespace lister
