// The owner and group texts of the long format, looked up once per id in a run.
// A directory of many files has few owners: a name-service look-up, a copy and
// an allocation for every entry were most of the long format's own time.
#include <bsd/grp.h>
#include <bsd/pwd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lister/lister_state.h"

namespace {

using namespace lister;

// One id and its text. The text lives in the text store and never moves, so the
// display step and the formats may both hold it.
struct IdSlot {
    unsigned id = 0;
    bool used = false;
    OwnerText text{};
};

// An open-addressed table of the ids met so far; it doubles before it is three
// quarters full, so a probe always ends at a free slot.
struct IdTable {
    IdSlot* slots = nullptr;
    std::size_t capacity = 0;
    std::size_t count = 0;
    const IdSlot* last = nullptr;  // entries in a row mostly share their owner
};

constexpr std::size_t first_capacity = 64;

// The texts, in chunks that are never moved or freed before the end of the run.
struct TextChunk {
    TextChunk* next;
    std::size_t used;
    std::size_t size;  // bytes of text after the header
};

char* chunk_text(TextChunk* chunk) { return reinterpret_cast<char*>(chunk + 1); }

constexpr std::size_t text_chunk_size = 4096;

IdTable user_table;
IdTable group_table;
TextChunk* text_chunks = nullptr;

// Room for the decimal text of any 32-bit id.
constexpr std::size_t id_text_size = 12;

const char* store_text(const char* text, std::size_t length) {
    if (text_chunks == nullptr || text_chunks->size - text_chunks->used < length + 1) {
        std::size_t size = length + 1 > text_chunk_size ? length + 1 : text_chunk_size;
        auto chunk = static_cast<TextChunk*>(std::malloc(sizeof(TextChunk) + size));
        if (chunk == nullptr) return nullptr;
        chunk->next = text_chunks;
        chunk->used = 0;
        chunk->size = size;
        text_chunks = chunk;
    }
    char* stored = chunk_text(text_chunks) + text_chunks->used;
    std::memcpy(stored, text, length + 1);
    text_chunks->used += length + 1;
    return stored;
}

std::size_t slot_index(unsigned id, std::size_t capacity) {
    // Fibonacci hashing spreads ids that differ only in their low bits.
    return static_cast<std::size_t>((id * 2654435761U) >> 8) & (capacity - 1);
}

bool grow(IdTable& table) {
    std::size_t capacity = table.capacity == 0 ? first_capacity : table.capacity * 2;
    auto slots = static_cast<IdSlot*>(std::calloc(capacity, sizeof(IdSlot)));
    if (slots == nullptr) return false;
    for (std::size_t i = 0; i < table.capacity; ++i) {
        const IdSlot& old = table.slots[i];
        if (!old.used) continue;
        std::size_t index = slot_index(old.id, capacity);
        while (slots[index].used)
            index = (index + 1) & (capacity - 1);
        slots[index] = old;
    }
    std::free(table.slots);
    table.slots = slots;
    table.capacity = capacity;
    table.last = nullptr;
    return true;
}

// The text of `id`: the name for it, or the decimal id with "n" or when the id
// has no name. With 0 as the second argument the look-ups give the decimal id
// for an id without a name themselves; the fallback only guards a failed one.
const char* describe_id(unsigned id, bool is_user, char* number) {
    std::snprintf(number, id_text_size, "%u", id);
    if (state.numeric_ids) return number;
    const char* name = is_user ? user_from_uid(static_cast<uid_t>(id), 0)
                               : group_from_gid(static_cast<gid_t>(id), 0);
    return name != nullptr ? name : number;
}

OwnerText find_text(IdTable& table, unsigned id, bool is_user) {
    if (table.last != nullptr && table.last->id == id) return table.last->text;
    if ((table.count + 1) * 4 > table.capacity * 3 && !grow(table)) return OwnerText{};
    std::size_t index = slot_index(id, table.capacity);
    while (table.slots[index].used) {
        if (table.slots[index].id == id) {
            table.last = &table.slots[index];
            return table.last->text;
        }
        index = (index + 1) & (table.capacity - 1);
    }
    char number[id_text_size];
    const char* text = describe_id(id, is_user, number);
    std::size_t length = std::strlen(text);
    const char* stored = store_text(text, length);
    if (stored == nullptr) return OwnerText{};
    IdSlot& slot = table.slots[index];
    slot.id = id;
    slot.used = true;
    slot.text = OwnerText{.text = stored, .length = length};
    ++table.count;
    table.last = &slot;
    return slot.text;
}

void release_table(IdTable& table) {
    std::free(table.slots);
    table = IdTable{};
}

}  // namespace

namespace lister {

OwnerText user_text(uid_t uid) { return find_text(user_table, static_cast<unsigned>(uid), true); }

OwnerText group_text(gid_t gid) {
    return find_text(group_table, static_cast<unsigned>(gid), false);
}

void release_owner_texts() {
    release_table(user_table);
    release_table(group_table);
    while (text_chunks != nullptr) {
        TextChunk* next = text_chunks->next;
        std::free(text_chunks);
        text_chunks = next;
    }
}

}  // namespace lister
