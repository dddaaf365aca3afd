// The lister's display step: which entries of a block are shown, the column
// widths and block total of the block, and the format call.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lister/lister_state.h"

namespace {

using namespace lister;

int decimal_digits(std::uint64_t value) {
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Widen the owner columns for `entry`'s user and group texts; false when a text
// could not be stored.
bool note_owner_texts(const FTSENT* entry, std::size_t* user_width, std::size_t* group_width) {
    OwnerText user = user_text(entry->fts_statp->st_uid);
    OwnerText group = group_text(entry->fts_statp->st_gid);
    if (user.text == nullptr || group.text == nullptr) return false;
    *user_width = std::max(*user_width, user.length);
    *group_width = std::max(*group_width, group.length);
    return true;
}

// The largest values of a block, kept while its entries are looked at.
struct BlockMaxima {
    std::uint64_t blocks = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    bool has_device = false;
    std::size_t user_width = 0;
    std::size_t group_width = 0;
};

void note_status(const struct stat* status, BlockMaxima& maxima, DisplayInfo& info) {
    auto blocks = static_cast<std::uint64_t>(status->st_blocks);
    maxima.blocks = std::max(maxima.blocks, blocks);
    maxima.inode = std::max(maxima.inode, static_cast<std::uint64_t>(status->st_ino));
    maxima.links = std::max(maxima.links, static_cast<std::uint64_t>(status->st_nlink));
    maxima.size = std::max(maxima.size, static_cast<std::uint64_t>(status->st_size));
    if (S_ISCHR(status->st_mode) || S_ISBLK(status->st_mode)) {
        maxima.major_number = std::max(maxima.major_number, major(status->st_rdev));
        maxima.minor_number = std::max(maxima.minor_number, minor(status->st_rdev));
        maxima.has_device = true;
    }
    info.total_blocks += blocks;
}

void compute_widths(const BlockMaxima& maxima, DisplayInfo& info) {
    info.block_width = decimal_digits(block_count(maxima.blocks));
    info.flags_width = 0;
    info.inode_width = decimal_digits(maxima.inode);
    info.links_width = decimal_digits(maxima.links);
    info.size_width = decimal_digits(maxima.size);
    info.user_width = static_cast<int>(maxima.user_width);
    info.group_width = static_cast<int>(maxima.group_width);
    if (!maxima.has_device) return;
    // Make "major, minor" and the sizes of the other entries one column.
    info.major_width = decimal_digits(maxima.major_number);
    info.minor_width = decimal_digits(maxima.minor_number);
    int device_width = info.major_width + info.minor_width + 2;
    if (device_width > info.size_width)
        info.size_width = device_width;
    else if (info.size_width - info.minor_width - 2 > info.major_width)
        info.major_width = info.size_width - info.minor_width - 2;
}

}  // namespace

namespace lister {

std::uint64_t block_count(std::uint64_t blocks) {
    std::uint64_t unit = state.block_size > 0 ? static_cast<std::uint64_t>(state.block_size) : 1024;
    // st_blocks counts 512-byte units; round up to whole units of `unit` bytes.
    std::uint64_t per_unit = unit / 512;
    return blocks / per_unit + (blocks % per_unit != 0 ? 1 : 0);
}

bool lister_display(const FTSENT* parent, FTSENT* list) {
    if (list == nullptr) return true;
    bool status_needed = state.long_format || state.show_inode || state.show_blocks;

    DisplayInfo info;
    info.list = list;
    BlockMaxima maxima;
    for (FTSENT* entry = list; entry != nullptr; entry = entry->fts_link) {
        if (entry->fts_info == FTS_NS || entry->fts_info == FTS_ERR) {
            warning("%s: %s", entry->fts_name, std::strerror(entry->fts_errno));
            entry->fts_number = not_shown;
            state.exit_status = 1;
            continue;
        }
        if (parent != nullptr) {
            if (entry->fts_name[0] == '.' && !state.list_dot) {
                entry->fts_number = not_shown;
                continue;
            }
        } else if (entry->fts_info == FTS_D && !state.dirs_as_files) {
            // A directory operand is listed by the walk, under its own header.
            entry->fts_number = not_shown;
            continue;
        }

        ++info.entry_count;
        info.max_name_len = std::max(info.max_name_len, static_cast<int>(entry->fts_namelen));
        if (!status_needed) continue;
        note_status(entry->fts_statp, maxima, info);
        if (state.long_format &&
            !note_owner_texts(entry, &maxima.user_width, &maxima.group_width)) {
            fatal(nullptr);
            return false;
        }
    }
    if (info.entry_count == 0) return true;

    if (status_needed) compute_widths(maxima, info);
    state.print_function(info);
    state.output_started = true;
    return true;
}

}  // namespace lister
