// Reading wharfd.conf for one class, and the paths of the files in the
// configuration directory.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/settings.h"
#include "config/class_settings.h"
#include "config/directives.h"
#include "config/line_reader.h"
#include "platform/unique_resources.h"

namespace {

constexpr std::size_t config_path_size = 1024;
constexpr const char* config_file_name = "wharfd.conf";

// Whether a line for `class_field` applies while loading `class_name`.
bool line_applies(const char* class_field, const char* class_name, const char* template_class) {
    return strcasecmp(class_field, class_name) == 0 ||
           (template_class != nullptr && strcasecmp(class_field, template_class) == 0) ||
           strcasecmp(class_field, "all") == 0 || strcasecmp(class_field, "none") == 0;
}

}  // namespace

const char* config_file_path(const char* name) {
    static char path[config_path_size];
    if (name[0] == '/') {
        std::snprintf(path, sizeof path, "%s", name);
    } else {
        const char* directory =
            config_dir != nullptr && config_dir[0] != '\0' ? config_dir : default_config_dir;
        std::snprintf(path, sizeof path, "%s/%s", directory, name);
    }
    return path;
}

namespace {

// One line of wharfd.conf, split into its directive, class field and the rest.
struct ConfigLine {
    const char* path;
    int line_number;
    const char* word;
    const char* class_field;
    char* rest;  // what follows the class field, or null
};

// Read wharfd.conf and hand each line that names a directive and a class to
// `visit`. Nothing happens when the file cannot be opened.
template <typename Visit>
void for_each_config_line(Visit visit) {
    // Our own copy: the shared path buffer may be reused by a directive.
    char path[config_path_size];
    std::snprintf(path, sizeof path, "%s", config_file_path(config_file_name));
    UniqueFile file(std::fopen(path, "re"));
    if (file == nullptr) return;
    int line_number = 0;
    while (UniqueCString text{
        read_logical_line(file.get(), nullptr, &line_number, nullptr, unescape_standard)}) {
        char* cursor = text.get();
        std::size_t length = std::strlen(cursor);
        if (length > 0 && cursor[length - 1] == '\n') cursor[length - 1] = '\0';
        const char* word = split_word(&cursor);
        const char* class_field = split_word(&cursor);
        if (word == nullptr || class_field == nullptr) continue;
        visit(ConfigLine{.path = path,
                         .line_number = line_number,
                         .word = word,
                         .class_field = class_field,
                         .rest = cursor});
    }
}

void replace_path(char*& field, const char* value) {
    std::free(field);
    field = value != nullptr ? strdup_or_die(value) : nullptr;
}

}  // namespace

void load_config(const char* class_name) {
    if (class_name == nullptr) class_name = "";
    reset_class();
    curclass.classname = strdup_or_die(class_name);
    // Guests get a safe start whatever the file says or whether it exists.
    if (strcasecmp(class_name, "guest") == 0) {
        curclass.flags &= ~class_flag::modify;
        curclass.umask = 0707;
    }

    char* template_class = nullptr;
    for_each_config_line([&](ConfigLine config) {
        if (!line_applies(config.class_field, class_name, template_class)) return;
        DirectiveLine line;
        line.path = config.path;
        line.line_number = config.line_number;
        line.word = config.word;
        line.none = strcasecmp(config.class_field, "none") == 0;
        line.for_all_classes = strcasecmp(config.class_field, "all") == 0;
        line.argument = split_word(&config.rest);
        line.rest = line.argument != nullptr ? config.rest : nullptr;
        line.template_class = &template_class;
        apply_directive(line);
    });
    std::free(template_class);
}

TlsFiles read_tls_files() {
    TlsFiles files;
    for_each_config_line([&](ConfigLine config) {
        if (strcasecmp(config.class_field, "all") != 0) return;
        bool cert = strcasecmp(config.word, "tlscert") == 0;
        if (!cert && strcasecmp(config.word, "tlskey") != 0) return;
        const char* argument = split_word(&config.rest);
        replace_path(cert ? files.cert : files.key,
                     argument != nullptr ? config_file_path(argument) : nullptr);
    });
    return files;
}
