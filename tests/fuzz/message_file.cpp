// Message files and their % escapes, and the % escapes of path templates
// (chroot, homedir).
//
// Input: one control byte, then the file. Bit 0 of the control byte logs a user in
// (for %U, %d and %u), bit 1 gives the class a limit (for %M and the plurals).
// The file is shown as continuation lines of a 230 reply, then the first 2048
// bytes of it (up to a NUL) are expanded as a path template.
#include <pwd.h>

#include <cstdint>
#include <cstring>

#include "base/session.h"
#include "config/class_settings.h"
#include "config/messages.h"
#include "fuzz_support.h"

namespace {

constexpr const char* target = "message_file";

char user_name[] = "fuzzer";
char user_password[] = "x";
char user_home[] = "/home/fuzzer";
char user_shell[] = "/bin/sh";
char user_gecos[] = "";
passwd user = {.pw_name = user_name,
               .pw_passwd = user_password,
               .pw_uid = 1000,
               .pw_gid = 1000,
               .pw_gecos = user_gecos,
               .pw_dir = user_home,
               .pw_shell = user_shell};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t control = 0;
    if (!fuzz::begin_input_with_control(data, size, control)) return 0;
    // The record is this file's: it is taken back before the next reset frees one.
    if ((control & 1) != 0) login_state.user_account = &user;
    if ((control & 2) != 0) curclass.limit = control >> 2;
    login_state.class_connections = control;

    std::string path = fuzz::write_scratch_file("message", data, size);
    if (display_message_file(path.c_str(), 230) != 1)
        fuzz::finding(target, "a regular file was not shown");
    std::string shown = fuzz::replies();
    fuzz::check_reply_lines(target, shown);
    if (shown.rfind("230-", 0) != 0) fuzz::finding(target, "the reply does not open with 230-");

    char expanded[path_template_size + 8];
    std::memset(expanded, 0x5a, sizeof expanded);
    std::string text = fuzz::text_of(data, size, 2048);
    expand_path_template(expanded, text.c_str());
    if (std::memchr(expanded, '\0', path_template_size) == nullptr)
        fuzz::finding(target, "a template expanded past its buffer");
    for (std::size_t i = path_template_size; i < sizeof expanded; ++i) {
        if (static_cast<unsigned char>(expanded[i]) != 0x5a)
            fuzz::finding(target, "expand_path_template wrote past its buffer");
    }
    login_state.user_account = nullptr;
    return 0;
}
