// A scratch directory under /tmp, removed with its files.
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

TempDir::TempDir() {
    // mkdtemp replaces the X's in place and creates the directory with mode 0700.
    char name[] = "/tmp/wharfd-test-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Skipped when construction failed. The error_code form keeps the destructor from throwing
    // when removal fails.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Errors are checked once, after the write; the path is returned either way.
    if (!out) ADD_FAILURE() << "cannot write " << path;
    return path;
}
