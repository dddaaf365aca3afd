// The configuration syntax: read_logical_line on its own, with every escape flag
// and delimiter set, and load_config over the same bytes as wharfd.conf.
//
// Input: one control byte, then the file. Bits 0-3 of the control byte are the
// unescape flags; bits 4-5 pick the delimiters (the default set, none, or the
// file's first three bytes, which then are not part of the file); bits 6-7 the
// class load_config loads ("real", "guest", "chroot" or "all").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "config/class_settings.h"
#include "config/line_reader.h"
#include "fuzz_support.h"

namespace {

constexpr const char* target = "config_file";
constexpr const char* class_names[] = {"real", "guest", "chroot", "all"};

void read_every_line(const std::string& path, const char* delimiters, int flags) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) fuzz::finding(target, "cannot open the scratch file");
    int line_counter = 0;
    int previous_counter = 0;
    // Every call reads at least one byte or meets the end of input.
    for (;;) {
        std::size_t length = 0;
        char* line = read_logical_line(file, &length, &line_counter, delimiters, flags);
        if (line_counter <= previous_counter) fuzz::finding(target, "the line counter stood still");
        previous_counter = line_counter;
        if (line == nullptr) break;
        if (length > logical_line_max) fuzz::finding(target, "a line longer than the limit");
        if (line[length] != '\0') fuzz::finding(target, "the length does not end at the NUL");
        std::free(line);
    }
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t control = 0;
    if (!fuzz::begin_input_with_control(data, size, control)) return 0;

    const int flags = control & 0x0f;
    char delimiters[3];
    const char* chosen = nullptr;
    switch ((control >> 4) & 3) {
        case 0:
            chosen = nullptr;
            break;
        case 1:
            chosen = raw_line_delimiters;
            break;
        case 2:
        case 3:
            if (size < 3) return 0;
            std::memcpy(delimiters, data, 3);
            chosen = delimiters;
            data += 3;
            size -= 3;
            break;
    }
    std::string path = fuzz::write_scratch_file("wharfd.conf", data, size);
    read_every_line(path, chosen, flags);

    config_dir = fuzz::scratch_dir();
    load_config(class_names[control >> 6]);
    if (curclass.classname == nullptr ||
        std::strcmp(curclass.classname, class_names[control >> 6]) != 0)
        fuzz::finding(target, "the class name was lost");
    reset_class();
    return 0;
}
