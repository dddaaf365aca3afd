// What the code under test hands back to the allocator. The unit tests link with
// "-Wl,--wrap=free", so every call to free() made by the server library (and by
// the tests) passes through this file first; while a FreedBlocks lives it keeps a
// copy of each block as it was at that moment, which is where a secret that was
// never wiped would show.
#pragma once

#include <string>
#include <vector>

class FreedBlocks {
public:
    // Starts recording; only one may live at a time.
    FreedBlocks();
    // Stops recording.
    ~FreedBlocks();
    FreedBlocks(const FreedBlocks&) = delete;
    FreedBlocks& operator=(const FreedBlocks&) = delete;

    // A copy of every block freed so far, each as long as its usable size.
    const std::vector<std::string>& blocks() const { return blocks_; }

private:
    friend void record_freed_block(void* block);
    std::vector<std::string> blocks_;
};
