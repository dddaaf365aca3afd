// The free() wrapper of the unit tests (see freed_blocks.h).
#include "freed_blocks.h"

#include <malloc.h>

#include <cstdlib>

namespace {

FreedBlocks* recorder = nullptr;
bool recording = false;  // set while a block is being copied: the copy may free too

}  // namespace

extern "C" void __real_free(void* block);

void record_freed_block(void* block) {
    if (recorder == nullptr || recording || block == nullptr) return;
    recording = true;
    recorder->blocks_.emplace_back(static_cast<const char*>(block), malloc_usable_size(block));
    recording = false;
}

extern "C" void __wrap_free(void* block) {
    record_freed_block(block);
    __real_free(block);
}

FreedBlocks::FreedBlocks() {
    if (recorder != nullptr) std::abort();
    recorder = this;
}

FreedBlocks::~FreedBlocks() { recorder = nullptr; }
