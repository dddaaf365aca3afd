// A scratch directory under /tmp for tests that need files but not a whole test
// site: private accounts or hosts to bind into a world, a syslog capture's socket,
// configuration files for in-process code.
#pragma once

#include <string>

class TempDir {
public:
    // Creates the directory; `path()` is empty (with a test failure) when that fails.
    TempDir();
    // Removes the directory with everything in it.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` as the whole file `name` inside the directory; returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};
