// updwatch: shows where an update run is. Follows the status file, the message
// file and the update log, shows the phase in words (with a bar on a terminal,
// or one JSON object per change), and on the final record the outcome; exits
// with the code of the run's last status record.
#include <getopt.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "follow.h"
#include "record.h"
#include "render.h"
#include "terminal.h"
#include "wait.h"

namespace {

// Printed after every command-line error, and before the help text.
constexpr const char kUsage[] =
    "usage: updwatch [--json] [--new] [--poll] [--lines=N] [--interval=MS] [--settle=MS]\n"
    "                [--timeout=S] [--progress=FILE] [--message=FILE] [--log=FILE]\n"
    "       updwatch -h|--help | --version\n";

// A format: the default paths are the updater's (follow.h).
constexpr const char kHelp[] =
    "Shows where an update run of the updater is: the phase, its log lines and message,\n"
    "and the outcome. Exits with the code of the run's last status record (for a refused\n"
    "option the record says -21 and updwatch exits 21, while the updater itself exits 255).\n"
    "\n"
    "  --json            one JSON object per line and change\n"
    "  --new             wait for a new run to change the status and message files\n"
    "  --poll            read the files every interval instead of being told by inotify\n"
    "  --lines=N         the log's last lines shown at the start (default 5)\n"
    "  --interval=MS     the longest pause between two reads of the files (default 200)\n"
    "  --settle=MS       how long the success record must stay unchanged (default 1000)\n"
    "  --timeout=S       give up (exit 124) when nothing changes for S seconds\n"
    "  --progress=FILE   the status file (default %s)\n"
    "  --message=FILE    the message file (default %s)\n"
    "  --log=FILE        the update log (default %s)\n"
    "  -h, --help        this text;  --version  the version\n"
    "\n"
    "Exit status: the run's code (0 success), 64 an unusable command line, 124 --timeout.\n"
    "Plain lines instead of a bar: TERM=dumb, NO_COLOR, or output that is no terminal.\n";

// Command-line settings; the defaults match those stated in kHelp.
struct Options {
    updwatch::Sources sources;
    bool json = false;
    bool onlyNew = false;
    bool poll = false;
    // SetOption caps lines at 1000 and raises intervalMs to at least 10; a timeoutS of 0 means no
    // timeout.
    int lines = 5;
    long intervalMs = 200;
    long settleMs = 1000;
    long timeoutS = 0;
};

// Seconds on the monotonic clock as a double, so changes to the wall clock do not affect the
// settle and timeout measurements.
double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Accepts only a whole decimal string from 0 to max. "", "12x", "-1" and values that overflow long
// (errno ERANGE) are refused, and *value changes only on success.
bool ParseCount(const char *text, long max, long *value) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
    *value = v;
    return true;
}

// Long-only options are numbered from 256, so they never equal a short option letter or the '?'
// and ':' that getopt returns. kHelpId is 'h', so -h and --help reach the same case.
enum OptionId { kHelpId = 'h', kJson = 256, kNew, kPoll, kLines, kInterval, kSettle, kTimeout, kProgress, kMessage, kLog, kVersion };

// The zero entry ends the table for getopt_long.
constexpr struct option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelpId},           {"version", no_argument, nullptr, kVersion},
    {"json", no_argument, nullptr, kJson},             {"new", no_argument, nullptr, kNew},
    {"poll", no_argument, nullptr, kPoll},             {"lines", required_argument, nullptr, kLines},
    {"interval", required_argument, nullptr, kInterval}, {"settle", required_argument, nullptr, kSettle},
    {"timeout", required_argument, nullptr, kTimeout}, {"progress", required_argument, nullptr, kProgress},
    {"message", required_argument, nullptr, kMessage}, {"log", required_argument, nullptr, kLog},
    {nullptr, 0, nullptr, 0},
};

// Writes the reason and the usage to stderr and returns the usage exit status (64 in the help
// text).
int Unusable(const std::string &why) {
    std::fprintf(stderr, "updwatch: %s\n%s", why.c_str(), kUsage);
    return tools::kExitUsage;
}

// Sets the option `id` from `value`; false when the value is not usable.
bool SetOption(int id, const char *value, Options *o) {
    // The count parsed for the four numeric options; the flag and path options return before it is
    // used.
    long n = 0;
    switch (id) {
        case kJson: o->json = true; return true;
        case kNew: o->onlyNew = true; return true;
        case kPoll: o->poll = true; return true;
        // Path options store the value even when it is empty but then return false, so
        // ParseOptions exits before an empty path is used.
        case kProgress: o->sources.progress = value; return *value != '\0';
        case kMessage: o->sources.message = value; return *value != '\0';
        case kLog: o->sources.log = value; return *value != '\0';
        default: break;
    }
    // Only lines, interval, settle and timeout reach this point; each accepts 0 to 86400000 before
    // its own clamp.
    if (!ParseCount(value, 86400000, &n)) return false;
    // Examples: --lines=5000 becomes 1000, --interval=3 becomes 10 ms, and --settle=0 lets a
    // success record count on the first poll that sees it.
    if (id == kLines) o->lines = static_cast<int>(n > 1000 ? 1000 : n);
    else if (id == kInterval) o->intervalMs = n < 10 ? 10 : n;
    else if (id == kSettle) o->settleMs = n;
    else o->timeoutS = n;
    return true;
}

// Parses the command line. Returns -1 to go on, or the status to exit with at once.
int ParseOptions(int argc, char **argv, Options *o) {
    // opterr = 0 keeps getopt from printing its own messages. The leading ':' in the option string
    // makes a missing value return ':' instead of '?', so the two cases get their own wording
    // below.
    opterr = 0;
    int id;
    while ((id = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
        // The command-line word getopt_long consumed last, used to name the option in messages.
        const char *word = argv[optind - 1];
        switch (id) {
            case kHelpId:
                std::printf("%s\n", kUsage);
                std::printf(kHelp, UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE, UPDT_UPDATE_LOG);
                return tools::kExitOk;
            case kVersion: std::printf("updwatch %s\n", tools::kToolsVersion); return tools::kExitOk;
            case ':': return Unusable(std::string(word) + " needs a value");
            case '?':
                // optopt is set for an unknown short option. For an unknown long option it is 0,
                // so the whole word is shown instead.
                return Unusable(optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                                       : "unknown option " + std::string(word));
            default:
                if (!SetOption(id, optarg, o)) return Unusable(std::string("unusable value \"") + optarg + "\" for " + word);
        }
    }
    // updwatch takes no operands; the first leftover word is reported.
    if (optind < argc) return Unusable(std::string("unexpected operand ") + argv[optind]);
    // No exit status returned above is -1, so main can tell "go on" apart from "exit now".
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    // Help, version and every refused command line end here, with the status ParseOptions chose.
    if (int status = ParseOptions(argc, argv, &o); status >= 0) return status;

    // --json takes precedence. Otherwise the bar is used only on a terminal, and only when
    // PlainLinesWanted does not ask for plain lines.
    updwatch::Style style = o.json ? updwatch::Style::kJson
                            : isatty(STDOUT_FILENO) && !updwatch::PlainLinesWanted() ? updwatch::Style::kTerminal
                                                                                       : updwatch::Style::kPlain;
    sigset_t waitMask;
    // The mask set up here is the one passed to every Wait below; a caught resize is taken through
    // TakeResize after each wait.
    updwatch::CatchResizes(&waitMask);
    auto renderer = updwatch::MakeRenderer(style, stdout, updwatch::TerminalColumns(STDOUT_FILENO));
    updwatch::Follower follower(o.sources, o.lines, o.onlyNew);
    // The waiter gets the same three paths the follower reads. With --poll, the files are read
    // every interval instead of on inotify's word.
    updwatch::ChangeWaiter waiter({o.sources.progress, o.sources.message, o.sources.log}, o.poll);
    // Each path the waiter reports as unwatched is announced once, before the first poll.
    for (const std::string &path : waiter.Unwatched())
        renderer->Show({updwatch::Event::kNotice, {},
                        path + ": inotify cannot watch its folder; read every " + std::to_string(o.intervalMs) + " ms"});
    // Two clocks. lastActivity is reset by any event or status change and drives --timeout;
    // lastStatusChange is reset only when the status file changes and drives the settle time.
    double lastActivity = Now(), lastStatusChange = Now();
    std::vector<updwatch::Event> events;
    for (;;) {
        events.clear();
        // Poll reports a change to the status file even when it holds the same record, so a second
        // write of the success record restarts the settle time.
        bool statusChanged = follower.Poll(&events);
        double now = Now();
        if (statusChanged) lastStatusChange = now;
        if (statusChanged || !events.empty()) lastActivity = now;
        for (const updwatch::Event &e : events) renderer->Show(e);

        // A failure record is the run's last word. The success record is written twice,
        // and a failure to restore the working directory can still follow it: it counts
        // once the status file has stayed unchanged for the settle time.
        updwatch::Record last;
        // Example with the default settle of 1000 ms: a success record first seen at 10.0 s and
        // rewritten at 10.3 s ends the run on the first poll at or after 11.3 s. A failure record
        // ends the run on the poll that sees it.
        if (follower.Latest(&last) &&
            (updwatch::IsFailure(last) ||
             (updwatch::IsSuccess(last) && (now - lastStatusChange) * 1000 >= static_cast<double>(o.settleMs)))) {
            renderer->End(last);
            // An exit status carries only 8 bits, so only the low 8 bits of the run's code are
            // returned.
            return updwatch::RunCode(last) & 0xFF;
        }
        // A timeoutS of 0 turns this check off. Log lines and notices count as activity, as well
        // as status changes.
        if (o.timeoutS > 0 && now - lastActivity >= static_cast<double>(o.timeoutS)) {
            std::fprintf(stderr, "updwatch: nothing changed for %ld seconds; giving up\n", o.timeoutS);
            return tools::kExitTimeout;
        }
        // Waits for a change or for at most the interval; the loop then polls again, whatever woke
        // it.
        waiter.Wait(o.intervalMs, &waitMask);
        // The new column count is handed to the renderer only after a resize was caught.
        if (updwatch::TakeResize()) renderer->Resize(updwatch::TerminalColumns(STDOUT_FILENO));
    }
}
