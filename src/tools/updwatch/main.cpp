// updwatch: shows where an update run is. Follows the status file, the message
// file and the update log, shows the phase in words (with a bar on a terminal,
// or one JSON object per change), and on the final record the outcome; exits
// with the run's exit code.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "follow.h"
#include "record.h"
#include "render.h"

namespace {

constexpr int kUsageStatus = 64;    // bad command line
constexpr int kTimeoutStatus = 124; // no change for the --timeout period

constexpr const char kUsage[] =
    "usage: updwatch [--json] [--new] [--lines N] [--interval MS] [--settle MS] [--timeout S]\n"
    "                [--progress FILE] [--message FILE] [--log FILE]\n";

struct Options {
    updwatch::Sources sources;
    bool json = false;
    bool onlyNew = false;
    int lines = 5;
    long intervalMs = 200;
    long settleMs = 1000;
    long timeoutS = 0;
};

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SleepMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool ParseCount(const char *text, long max, long *value) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
    *value = v;
    return true;
}

// Parses the command line; false (after a complaint) when it is not usable.
bool ParseOptions(int argc, char **argv, Options *o, bool *help) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            *help = true;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--new") {
            o->onlyNew = true;
        } else if (a == "--progress" || a == "--message" || a == "--log" || a == "--lines" || a == "--interval" ||
                   a == "--settle" || a == "--timeout") {
            const char *v = i + 1 < argc ? argv[++i] : nullptr;
            long n = 0;
            bool path = a == "--progress" || a == "--message" || a == "--log";
            if (!v || !*v || (!path && !ParseCount(v, 86400000, &n))) {
                std::fprintf(stderr, "updwatch: %s needs a %s\n%s", a.c_str(), path ? "file" : "number", kUsage);
                return false;
            }
            if (a == "--progress") o->sources.progress = v;
            else if (a == "--message") o->sources.message = v;
            else if (a == "--log") o->sources.log = v;
            else if (a == "--lines") o->lines = static_cast<int>(n > 1000 ? 1000 : n);
            else if (a == "--interval") o->intervalMs = n < 10 ? 10 : n;
            else if (a == "--settle") o->settleMs = n;
            else o->timeoutS = n;
        } else {
            std::fprintf(stderr, "updwatch: unknown option %s\n%s", a.c_str(), kUsage);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    bool help = false;
    if (!ParseOptions(argc, argv, &o, &help)) return kUsageStatus;
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    updwatch::Style style = o.json                 ? updwatch::Style::kJson
                            : isatty(STDOUT_FILENO) ? updwatch::Style::kTerminal
                                                    : updwatch::Style::kPlain;
    auto renderer = updwatch::MakeRenderer(style, stdout);
    updwatch::Follower follower(o.sources, o.lines, o.onlyNew);
    double lastActivity = Now(), lastStatusChange = Now();
    std::vector<updwatch::Event> events;
    for (;;) {
        events.clear();
        bool statusChanged = follower.Poll(&events);
        double now = Now();
        if (statusChanged) lastStatusChange = now;
        if (statusChanged || !events.empty()) lastActivity = now;
        for (const updwatch::Event &e : events) renderer->Show(e);

        // A failure record is the run's last word. The success record is written twice,
        // and a failure to restore the working directory can still follow it: it counts
        // once the status file has stayed unchanged for the settle time.
        updwatch::Record last;
        if (follower.Latest(&last) &&
            (updwatch::IsFailure(last) ||
             (updwatch::IsSuccess(last) && (now - lastStatusChange) * 1000 >= static_cast<double>(o.settleMs)))) {
            renderer->End(last);
            return updwatch::RunCode(last) & 0xFF;
        }
        if (o.timeoutS > 0 && now - lastActivity >= static_cast<double>(o.timeoutS)) {
            std::fprintf(stderr, "updwatch: nothing changed for %ld seconds; giving up\n", o.timeoutS);
            return kTimeoutStatus;
        }
        SleepMs(o.intervalMs);
    }
}
