// Runs a test inside a fresh temporary directory (the dumps are written to the
// current directory) and returns to the previous one afterwards.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace narotest {

class TempDirectory {
public:
    TempDirectory() {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) previous_ = cwd;
        char pattern[] = "/tmp/naro_dump_XXXXXX";
        if (mkdtemp(pattern)) {
            path_ = pattern;
            ok_ = chdir(pattern) == 0;
        }
    }
    TempDirectory(const TempDirectory &) = delete;
    TempDirectory &operator=(const TempDirectory &) = delete;
    ~TempDirectory() {
        if (!previous_.empty() && chdir(previous_.c_str()) != 0) std::perror("chdir");
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    bool ok() const { return ok_; }

private:
    std::string previous_, path_;
    bool ok_ = false;
};

// Whole content of a file, or "<missing>" when it cannot be read.
inline std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &name, const std::string &content) {
    std::ofstream out(name, std::ios::binary);
    out << content;
}

}  // namespace narotest
