// The lister's display step: which entries of a block are shown, the column
// widths and block total of the block, and the format call.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// One entry of a block in the table the display step sorts: the first sixteen
// bytes of the name as two numbers, so that most comparisons by name touch only
// the table (names in one directory often share their first eight bytes).
struct SortItem {
    std::uint64_t key[2];
    FTSENT* entry;
    bool read;  // the entry was read without error (not FTS_NS or FTS_ERR)
};

// The tables of one block, grown to the largest block of the run.
SortItem* sort_items = nullptr;
FTSENT** shown_entries = nullptr;
std::size_t table_capacity = 0;

bool reserve_tables(std::size_t count) {
    if (count <= table_capacity) return true;
    auto items = static_cast<SortItem*>(std::realloc(sort_items, count * sizeof(SortItem)));
    if (items == nullptr) return false;
    sort_items = items;
    auto shown = static_cast<FTSENT**>(std::realloc(shown_entries, count * sizeof(FTSENT*)));
    if (shown == nullptr) return false;
    shown_entries = shown;
    table_capacity = count;
    return true;
}

// Eight bytes of the name from `start`, big-endian, padded with zero bytes: keys
// that differ order as strcmp orders the names (unsigned bytes, a name before
// every longer name it begins).
std::uint64_t name_key(const FTSENT* entry, std::size_t start) {
    std::uint64_t key = 0;
    for (std::size_t i = start; i < start + 8; ++i) {
        key <<= 8;
        if (i < entry->fts_namelen) key |= static_cast<unsigned char>(entry->fts_name[i]);
    }
    return key;
}

// The order compare_entries gives. Keys decide only between two entries that
// were both read without error while the sort is by name; everything else, and
// equal keys, goes to compare_entries itself.
bool keys_decide = false;
bool keys_reversed = false;

int compare_items(const void* first, const void* second) {
    const auto* a = static_cast<const SortItem*>(first);
    const auto* b = static_cast<const SortItem*>(second);
    if (keys_decide && a->read && b->read) {
        if (a->key[0] != b->key[0]) return (a->key[0] < b->key[0]) != keys_reversed ? -1 : 1;
        if (a->key[1] != b->key[1]) return (a->key[1] < b->key[1]) != keys_reversed ? -1 : 1;
    }
    const FTSENT* a_entry = a->entry;
    const FTSENT* b_entry = b->entry;
    return compare_entries(&a_entry, &b_entry);
}

// Sort a block as fts would have: the same qsort over the entries in the same
// starting order with a comparison that gives the same answers, so the same
// order comes out.
void sort_block(std::size_t count) {
    keys_decide = state.sort_key == SortKey::name;
    keys_reversed = state.reverse;
    std::qsort(sort_items, count, sizeof(SortItem), compare_items);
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

    // The list comes in the order fts built it, which is also the order of its
    // entries in memory: reading it once into the table is cheap, and every later
    // pass reads the table instead of chasing links from entry to entry.
    std::size_t count = 0;
    for (FTSENT* entry = list; entry != nullptr; entry = entry->fts_link)
        ++count;
    if (!reserve_tables(count)) {
        fatal(nullptr);
        return false;
    }
    count = 0;
    for (FTSENT* entry = list; entry != nullptr; entry = entry->fts_link)
        sort_items[count++] =
            SortItem{.key = {name_key(entry, 0), name_key(entry, 8)},
                     .entry = entry,
                     .read = entry->fts_info != FTS_NS && entry->fts_info != FTS_ERR};
    if (parent != nullptr && state.display_sorts) sort_block(count);

    DisplayInfo info;
    info.entries = shown_entries;
    info.level = list->fts_level;
    BlockMaxima maxima;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 2 * prefetch_distance < count)
            __builtin_prefetch(sort_items[i + 2 * prefetch_distance].entry);
        if (i + prefetch_distance < count && status_needed)
            prefetch_status(sort_items[i + prefetch_distance].entry);
        FTSENT* entry = sort_items[i].entry;
        if (entry->fts_info == FTS_NS || entry->fts_info == FTS_ERR) {
            warning("%s: %s", entry->fts_name, std::strerror(entry->fts_errno));
            state.exit_status = 1;
            continue;
        }
        if (parent != nullptr) {
            if (entry->fts_name[0] == '.' && !state.list_dot) continue;
        } else if (entry->fts_info == FTS_D && !state.dirs_as_files) {
            // A directory operand is listed by the walk, under its own header.
            continue;
        }

        shown_entries[info.entry_count++] = entry;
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

void release_display_tables() {
    std::free(sort_items);
    std::free(shown_entries);
    sort_items = nullptr;
    shown_entries = nullptr;
    table_capacity = 0;
}

}  // namespace lister
