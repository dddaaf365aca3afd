// A string argument the grammar owns while one command form runs.
#pragma once

#include <cstdlib>
#include <cstring>

#include "base/memory.h"

// Owns a malloc'd string (a STRING terminal, or a path after "~" expansion) until
// the form is done with it. A secret one (a password) is overwritten with zero
// bytes before its memory goes back, whether it is replaced or the form ends.
struct OwnedString {
    char* text = nullptr;  // the string (owned), or null
    bool secret = false;   // wipe the text before freeing it

    OwnedString() = default;
    OwnedString(const OwnedString&) = delete;
    OwnedString& operator=(const OwnedString&) = delete;
    ~OwnedString() { release(); }

    // Free the string held now (wiped first when secret) and take `new_text`
    // (malloc'd, or null) in its place; `secret` stays as it is.
    void reset(char* new_text) {
        release();
        text = new_text;
    }

    // Free the string held (wiped first when secret); `text` is null afterwards.
    void release() {
        if (text == nullptr) return;
        if (secret) secure_zero(text, 0, std::strlen(text));
        std::free(text);
        text = nullptr;
    }
};
