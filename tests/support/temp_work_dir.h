#pragma once

// A fresh directory under /tmp as a test's working directory (for files the
// library reads or writes there by name), the old one restored after.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace vorn_test {

class TempWorkDir {
public:
    // Makes a directory named from prefix (e.g. "/tmp/vorn_x_") and enters
    // it; false when either fails.
    bool enter(const std::string& prefix) {
        std::string name = prefix + "XXXXXX";
        if (!mkdtemp(&name[0])) return false;
        m_dir = name;
        char old[4096];
        if (!getcwd(old, sizeof old)) return false;
        m_old = old;
        return chdir(m_dir.c_str()) == 0;
    }

    // Back to the old directory; the named files left inside and the
    // directory itself are removed. False when the way back fails.
    bool leave(std::initializer_list<const char*> files) {
        const bool back = chdir(m_old.c_str()) == 0;
        for (const char* f : files) std::remove((m_dir + "/" + f).c_str());
        rmdir(m_dir.c_str());
        return back;
    }

    const std::string& path() const { return m_dir; }

private:
    std::string m_dir, m_old;
};

} // namespace vorn_test
