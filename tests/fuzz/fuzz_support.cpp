#include "fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

// The library logs to syslog. A fuzz target runs on the host, so its lines are
// formatted (which checks every argument against its format) and dropped. The format
// is the caller's, checked at the caller by syslog's own format attribute.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
extern "C" void syslog(int, const char *format, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
}
extern "C" void __syslog_chk(int, int, const char *format, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
}
#pragma GCC diagnostic pop

namespace fuzz {
namespace {

class Scratch {
public:
    Scratch() {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz.XXXXXX";
        if (!mkdtemp(pattern.data())) Fail("mkdtemp", __FILE__, __LINE__);
        path_ = pattern;
        owner_ = getpid();
    }
    ~Scratch() {
        // Children that a target forks leave the directory to the process that made it.
        if (getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    pid_t owner_ = 0;
};

}  // namespace

void Fail(const char *what, const char *file, int line) {
    fprintf(stderr, "invariant failed: %s at %s:%d\n", what, file, line);
    fflush(stderr);
    abort();
}

const std::string &ScratchDir() {
    static Scratch scratch;
    return scratch.path();
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) Fail(("write " + path).c_str(), __FILE__, __LINE__);
}

bool ReadFile(const std::string &path, std::string *content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *content = text.str();
    return true;
}

std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void Empty(const std::string &dir) {
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        std::filesystem::remove_all(entry.path(), ec);
    }
}

}  // namespace fuzz
