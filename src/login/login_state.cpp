// The login state and the private copy of the password entry.
#include "login/login_state.h"

#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/session.h"

namespace {

// Heap copies of each string field, so the entry outlives the next getpwnam call, which may
// overwrite the library's static result.
passwd private_entry;
// False until the first copy, so there is nothing to free before then.
bool private_entry_used = false;

void free_private_entry() {
    std::free(private_entry.pw_name);
    if (private_entry.pw_passwd != nullptr) {
        // The password text is zeroed before its memory is freed, so it does not linger in the
        // heap.
        secure_zero(private_entry.pw_passwd, 0, std::strlen(private_entry.pw_passwd));
        std::free(private_entry.pw_passwd);
    }
    std::free(private_entry.pw_gecos);
    std::free(private_entry.pw_dir);
    std::free(private_entry.pw_shell);
}

// A null field becomes an empty string, so every field of the copy can be freed and read.
char* copy_field(const char* text) { return strdup_or_die(text != nullptr ? text : ""); }

}  // namespace

passwd* copy_passwd_entry(const char* name) {
    passwd* found = getpwnam(name);
    if (found == nullptr) return nullptr;
    // Freed only after the lookup succeeded, so an unknown name leaves the previous copy intact.
    if (private_entry_used) free_private_entry();
    private_entry = *found;
    private_entry.pw_name = copy_field(found->pw_name);
    private_entry.pw_passwd = copy_field(found->pw_passwd);
    private_entry.pw_gecos = copy_field(found->pw_gecos);
    private_entry.pw_dir = copy_field(found->pw_dir);
    private_entry.pw_shell = copy_field(found->pw_shell);
    private_entry_used = true;
    return &private_entry;
}

void reset_login_state() {
    passwd* account = login_state.user_account;
    if (account != nullptr && account->pw_passwd != nullptr)
        secure_zero(account->pw_passwd, 0, std::strlen(account->pw_passwd));
    std::free(login_state.user_groups);
    // LoginState{} would reset the failed-password count to its default, so it is saved and
    // restored.
    int failed_passwords = login_state.failed_password_count;
    login_state = LoginState{};
    login_state.failed_password_count = failed_passwords;
}
