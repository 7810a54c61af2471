// updwatch on the host, fed records the way the updater writes them (in place,
// at the start of the status file) into files of a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "record.h"
#include "render.h"
#include "support/run_program.h"

namespace {

// One step of a simulated run: a record, a log line or a message, and what the viewer
// shows for it (the next step waits for that, so a busy machine cannot make the viewer
// miss a record; empty: a short pause).
struct Step {
    enum { kRecord, kLog, kMessage } kind;
    std::string text;
    std::string shows = "";
};

class UpdwatchTest : public ::testing::Test {
protected:
    void Record(const std::string &record) {
        // As the updater: opened for update without truncation, the record written at the start.
        int fd = open((dir / "progress").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string text = record + ":      ";
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    void Append(const std::string &path, const std::string &text) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    // Waits until the viewer running on the folder's files has shown `needle` (at most 10 s).
    void WaitShown(const std::string &needle) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ReadFile(dir / ".out").find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Starts the viewer on the folder's files, waits until it shows `ready`, plays the steps,
    // and waits for the viewer.
    ProgramResult Watch(const std::vector<std::string> &options, const std::vector<Step> &steps,
                        const std::string &ready = "") {
        std::vector<std::string> argv{UPDWATCH_BINARY, "--progress", dir / "progress", "--message", dir / "message",
                                      "--log", dir / "log", "--interval", "10", "--settle", "1500", "--timeout", "20"};
        argv.insert(argv.end(), options.begin(), options.end());
        ProgramResult result;
        std::thread viewer([&] { result = RunProgram(argv, dir); });
        if (!ready.empty()) WaitShown(ready);
        for (const Step &s : steps) {
            if (s.kind == Step::kRecord) Record(s.text);
            else if (s.kind == Step::kLog) Append(dir / "log", "2026/12/13 02:00:00\t" + s.text + "\n");
            else WriteFile(dir / "message", "extramsg=\"" + s.text + "\"\n");
            if (s.shows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            else WaitShown(s.shows);
        }
        viewer.join();
        return result;
    }

    TempDir dir;
};

// `needles` must appear in `text` in this order.
::testing::AssertionResult InOrder(const std::string &text, const std::vector<std::string> &needles) {
    size_t at = 0;
    for (const std::string &n : needles) {
        size_t found = text.find(n, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "\"" << n << "\" not in order in:\n" << text;
        at = found + n.size();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(UpdwatchTest, ShowsEveryChangeAndEndsWithTheRunsCode) {
    using S = Step;
    auto phase = [](const char *record, const char *shown) { return Step{S::kRecord, record, shown}; };
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::vector<Step> steps;
        int code;
        std::string outcome;   // the last thing shown, after every step's
    } cases[] = {
        {"failure in the flash step, as JSON",
         {"--json"},
         {{S::kLog, "Start of the update...", R"x({"event":"log","line":"2026/12/13 02:00:00\tStart of the update..."})x"},
          phase("A:10", R"x({"event":"progress","status":"A","phase":"analysis","number":10})x"),
          phase("P:60", R"x({"event":"progress","status":"P","phase":"boot partition","number":60})x"),
          {S::kLog, "Failed to accomplish the update! (errno = 21)",
           R"x("line":"2026/12/13 02:00:00\tFailed to accomplish the update! (errno = 21)"})x"},
          {S::kRecord, "P:-21"}},
         21,
         R"x({"event":"end","status":"P","phase":"boot partition","outcome":"failed","code":21,"meaning":"the boot partition cannot be mounted)x"},
        {"refusal with a message, in plain lines, options given as --opt=value",
         {"--interval=10", "--timeout=20"},
         {{S::kMessage, "Not enough space on <b>volume1</b>", "message: Not enough space on <b>volume1</b>\n"},
          {S::kRecord, "A:-16"}},
         16,
         "outcome: failed in analysis with exit code 16: not enough capacity"},
        // Every record of a successful update run, in the order the updater writes them,
        // read by polling as where inotify is missing.
        {"a full run, polled",
         {"--poll"},
         {phase("A:10", "phase: analysis 10%\n"), phase("P:0", "phase: boot partition 0%\n"),
          phase("P:10", "phase: boot partition 10%\n"), phase("P:30", "phase: boot partition 30%\n"),
          phase("P:40", "phase: boot partition 40%\n"), phase("P:60", "phase: boot partition 60%\n"),
          phase("P:70", "phase: boot partition 70%\n"), phase("P:80", "phase: boot partition 80%\n"),
          phase("P:100", "phase: boot partition 100%\n"), phase("C:0", "phase: hand-over 0%\n"),
          phase("C:70", "phase: hand-over 70%\n"), phase("C:100", "phase: hand-over 100%\n"),
          phase("R:0", "phase: done 100%\n"), {S::kRecord, "R:0"}},
         0,
         "outcome: success: the update has been completed (exit code 0)\n"},
        // The success record is followed by a failure to restore the working directory.
        {"failure after the success record",
         {},
         {phase("C:100", "phase: hand-over 100%\n"), phase("R:0", "phase: done 100%\n"), {S::kRecord, "R:-2"}},
         2,
         "outcome: failed at the end with exit code 2: the saved working directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir / "progress").c_str());
        unlink((dir / "message").c_str());
        unlink((dir / "log").c_str());
        ProgramResult r = Watch(c.options, c.steps);
        EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
        std::vector<std::string> shown;
        for (const Step &step : c.steps)
            if (!step.shows.empty()) shown.push_back(step.shows);
        shown.push_back(c.outcome);
        EXPECT_TRUE(InOrder(r.out, shown));
    }
}

// What the files hold at the start: the log's last lines are shown; with --new a
// finished run's record is not taken for the outcome of the next.
TEST_F(UpdwatchTest, StartsFromWhatTheFilesHold) {
    for (int i = 1; i <= 7; ++i) Append(dir / "log", "old line " + std::to_string(i) + "\n");
    Record("A:-12");
    ProgramResult r = Watch({"--lines", "2"}, {});
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_EQ(r.out, "log: old line 6\nlog: old line 7\nnotice: " + dir / "message" +
                         ": not there (yet)\noutcome: failed in analysis with exit code 12: identity "
                         "mismatch: the patch is for another model\n");

    // The records come once the viewer has shown the log's last line, so it has taken its look at the start.
    r = Watch({"--new", "--lines", "1"}, {{Step::kRecord, "A:10", "phase: analysis 10%\n"}, {Step::kRecord, "R:0"}},
              "log: old line 7\n");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(InOrder(r.out, {"log: old line 7\n", "phase: analysis 10%\n", "outcome: success"}));
    EXPECT_EQ(r.out.find("old line 6"), std::string::npos);

    // No run ending within the timeout.
    r = RunProgram({UPDWATCH_BINARY, "--new", "--progress", dir / "progress", "--log", dir / "log", "--message",
                    dir / "message", "--interval", "10", "--timeout", "1"},
                   dir);
    EXPECT_EQ(r.exitCode, 124);
    EXPECT_EQ(RunProgram({UPDWATCH_BINARY, "--interval", "soon"}, dir).exitCode, 64);
}

// The command line: getopt_long's forms, help and version, and one usage status.
TEST_F(UpdwatchTest, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;  // found in standard output / error
    } cases[] = {
        {{"--version"}, 0, std::string("updwatch ") + tools::kToolsVersion + "\n", ""},
        {{"--help"}, 0, "usage: updwatch [--json]", ""},
        {{"-h"}, 0, "Exit status: the run's code", ""},
        {{"--bogus"}, 64, "", "updwatch: unknown option --bogus\nusage: updwatch"},
        {{"-q"}, 64, "", "unknown option -q"},
        {{"--lines"}, 64, "", "--lines needs a value"},
        {{"--interval=soon"}, 64, "", "unusable value \"soon\" for --interval=soon"},
        {{"--log="}, 64, "", "unusable value"},
        {{"extra"}, 64, "", "unexpected operand extra"},
        {{"--", "--json"}, 64, "", "unexpected operand --json"},
        // "--" ends the options; "--opt=value" and "--opt value" alike.
        {{"--new", "--poll", "--interval=10", "--timeout", "1", "--progress=" + dir / "p", "--log=" + dir / "l",
          "--message", dir / "m", "--"},
         124, "", "nothing changed for 1 seconds"},
        // A folder inotify cannot watch: that file is read at every pause.
        {{"--new", "--interval=10", "--timeout=1", "--progress=" + dir / "p", "--log=" + dir / "l",
          "--message=" + dir / "none/m"},
         124, "notice: " + dir / "none/m" + ": inotify cannot watch its folder; read every 10 ms\n", ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{UPDWATCH_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult r = RunProgram(argv, dir);
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// Records that live far shorter than the pause between two reads are all shown: inotify
// tells every write.
TEST_F(UpdwatchTest, ShortLivedRecordsAreNotMissed) {
    Record("R:0");  // the previous run's
    std::thread run([&] {
        WaitShown("message: not there");  // the viewer has taken its look at the start
        for (const char *record : {"A:10", "P:0", "P:10", "C:0", "C:70"}) {
            Record(record);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Record("C:-26");
    });
    ProgramResult r = Watch({"--new", "--interval=5000"}, {});
    run.join();
    EXPECT_EQ(r.exitCode, 26);
    EXPECT_TRUE(InOrder(r.out, {"phase: analysis 10%\n", "phase: boot partition 0%\n", "phase: boot partition 10%\n",
                                "phase: hand-over 0%\n", "phase: hand-over 70%\n", "outcome: failed in hand-over"}));
}

// A log replaced by another file is read from the new file's start (never from the old
// offset, which would show a cut line), after what was still written to the old one.
TEST_F(UpdwatchTest, ReplacedLogIsReadFromItsStart) {
    const std::string longLine(120, 'x');
    struct Case {
        const char *name;
        bool rename;                       // renamed over the log; otherwise removed and created again
        std::vector<std::string> options;  // polled: the old file's last line is only read after the replacement
    } cases[] = {{"renamed over, told by inotify", true, {}},
                 {"renamed over, polled", true, {"--poll", "--interval=1000"}},
                 {"removed and created, polled", false, {"--poll", "--interval=1000"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir / "log").c_str());
        unlink((dir / "progress").c_str());
        Append(dir / "log", "old 1\n");
        std::string newLog;
        for (int i = 1; i <= 4; ++i) newLog += "new " + std::to_string(i) + " " + longLine + "\n";
        std::thread run([&] {
            WaitShown("log: old 1\n");
            Append(dir / "log", "old 2\n");
            if (c.rename) {
                WriteFile(dir / "log.new", newLog);
                rename((dir / "log.new").c_str(), (dir / "log").c_str());
            } else {
                unlink((dir / "log").c_str());
                WriteFile(dir / "log", newLog);
            }
            WaitShown("log: new 4");
            Record("A:-12");
        });
        std::vector<std::string> options{"--lines=5"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ProgramResult r = Watch(options, {});
        run.join();
        EXPECT_EQ(r.exitCode, 12);
        EXPECT_TRUE(InOrder(r.out, {"log: old 1\n", "log: old 2\n", "log: new 1 " + longLine + "\n",
                                    "log: new 4 " + longLine + "\n", "outcome: failed"}));
        EXPECT_EQ(r.out.find("log: x"), std::string::npos) << "a cut line:\n" << r.out;
    }
}

// A missing file, a link and a status file without a record are each told once, however
// often the files are read.
TEST_F(UpdwatchTest, TellsProblemsOnce) {
    WriteFile(dir / "real-log", "secret\n");
    ASSERT_EQ(symlink((dir / "real-log").c_str(), (dir / "log").c_str()), 0);
    auto count = [](const std::string &text, const std::string &needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    ProgramResult r = Watch({"--poll"},
                            {{Step::kRecord, "garbage\x01", "no status record"}, {Step::kRecord, "A:10", "analysis 10%"},
                             {Step::kRecord, "A:-12"}},
                            "progress: not there");
    EXPECT_EQ(r.exitCode, 12) << r.out;
    EXPECT_EQ(count(r.out, "notice: " + dir / "progress" + ": not there (yet)\n"), 1) << r.out;
    EXPECT_EQ(count(r.out, "notice: " + dir / "log" + ": a symbolic link; not read"), 1) << r.out;
    EXPECT_EQ(count(r.out, "notice: " + dir / "progress" + ": no status record in \"garbage\\x01"), 1) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

// A planted message or log line cannot clear the screen or print a fake outcome: their
// control bytes are shown escaped (a tab, which separates the log's time from its text, stays).
TEST_F(UpdwatchTest, ControlBytesOfTheMessageAndTheLogAreShownEscaped) {
    Append(dir / "log", "2026/12/13 02:00:00\tStart\x1b[2J\routcome: success\n");
    WriteFile(dir / "message", "extramsg=\"No space\x1b[1A\x07\"\n");
    Record("A:-16");
    ProgramResult r = Watch({}, {});
    EXPECT_EQ(r.exitCode, 16) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_TRUE(InOrder(r.out, {"log: 2026/12/13 02:00:00\tStart\\x1B[2J\\routcome: success\n",
                                "message: No space\\x1B[1A\\x07\n", "outcome: failed in analysis"}));
}

// For a refused option the record says -21 while the updater exits 255: the viewer says
// whose code it reports.
TEST_F(UpdwatchTest, RefusedOptionSaysWhoseCodeItReports) {
    Record("A:-21");
    ProgramResult r = Watch({}, {});
    EXPECT_EQ(r.exitCode, 21);
    EXPECT_NE(r.out.find("updwatch reports the status record's code; for a refused option the updater itself "
                         "exits 255"),
              std::string::npos)
        << r.out;
    r = Watch({"--json"}, {});
    EXPECT_NE(r.out.find(R"("note":"updwatch reports the status record's code)"), std::string::npos) << r.out;
}

// The viewer on a terminal (a pseudo-terminal here): a bar as wide as the terminal, drawn
// again narrower after SIGWINCH; TERM=dumb or NO_COLOR give plain lines.
class UpdwatchTerminalTest : public UpdwatchTest {
protected:
    // Starts the viewer on a pseudo-terminal `columns` wide with `env` as its environment.
    void Start(int columns, const std::vector<std::string> &env) {
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, &size), 0);
        std::vector<std::string> argv{UPDWATCH_BINARY, "--progress", dir / "progress", "--message", dir / "message",
                                      "--log", dir / "log", "--settle=200", "--timeout=20"};
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(slave, 1);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 2);
            std::vector<char *> args, envp;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
            args.push_back(nullptr);
            envp.push_back(nullptr);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(slave);
    }
    // Reads the terminal until `needle` has come (or 10 s passed); true when it came.
    bool ReadUntil(const std::string &needle) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (shown_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                char buffer[4096];
                ssize_t n = read(master_, buffer, sizeof buffer);
                if (n > 0) shown_.append(buffer, static_cast<size_t>(n));
                else if (n < 0 && errno != EINTR) break;
            }
        }
        return shown_.find(needle) != std::string::npos;
    }
    int Finish() {
        int status = 0;
        ReadUntil("outcome");
        waitpid(pid_, &status, 0);
        close(master_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The widest piece of what was shown between two line starts, without escape sequences.
    static size_t WidestLine(const std::string &text) {
        size_t widest = 0, width = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\033') {
                while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
            } else if (text[i] == '\r' || text[i] == '\n') {
                width = 0;
            } else {
                widest = std::max(widest, ++width);
            }
        }
        return widest;
    }
    int master_ = -1;
    pid_t pid_ = -1;
    std::string shown_;
};

TEST_F(UpdwatchTerminalTest, BarFitsTheTerminalAndFollowsItsWidth) {
    WriteFile(dir / "log", "");  // no notices: every line drawn is the bar
    WriteFile(dir / "message", "");
    Record("P:60");
    Start(50, {"TERM=xterm"});
    ASSERT_TRUE(ReadUntil("60%")) << shown_;
    EXPECT_NE(shown_.find("\r\033[Kboot partition [###"), std::string::npos) << shown_;
    EXPECT_EQ(WidestLine(shown_), 49u) << shown_;

    // Narrower: the bar is drawn again within the new width.
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 16;
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
    kill(pid_, SIGWINCH);
    shown_.clear();
    ASSERT_TRUE(ReadUntil("boot partitio")) << shown_;
    EXPECT_LE(WidestLine(shown_), 15u) << shown_;
    Record("P:-19");
    EXPECT_EQ(Finish(), 19);
    EXPECT_NE(shown_.find("\033[31moutcome: failed in boot partition"), std::string::npos) << shown_;
}

TEST_F(UpdwatchTerminalTest, PlainLinesWhenAsked) {
    for (const std::vector<std::string> &env : {std::vector<std::string>{"TERM=dumb"}, {"TERM=xterm", "NO_COLOR=1"}}) {
        SCOPED_TRACE(env.back());
        shown_.clear();
        unlink((dir / "progress").c_str());
        Start(80, env);
        Record("A:10");
        ASSERT_TRUE(ReadUntil("phase: analysis 10%")) << shown_;
        Record("A:-12");
        EXPECT_EQ(Finish(), 12);
        EXPECT_EQ(shown_.find('\033'), std::string::npos) << shown_;
    }
}

TEST(UpdwatchBar, FitsTheWidth) {
    struct Case {
        int columns;
        const char *record;
        std::string line;
    } cases[] = {
        {0, "P:50", "boot partition [" + std::string(20, '#') + std::string(20, '.') + "]  50%"},   // unknown: 80
        {200, "C:100", "hand-over      [" + std::string(40, '#') + "] 100%"},                        // at most 40
        {40, "A:10", "analysis       [#" + std::string(16, '.') + "]  10%"},
        {33, "R:0", "done           [" + std::string(10, '#') + "] 100%"},                            // the narrowest bar
        {32, "R:0", "done 100%"},
        {31, "P:60", "boot partition 60%"},
        {12, "P:60", "boot partit"},
        {1, "P:60", ""},
    };
    for (const Case &c : cases) {
        updwatch::Record r;
        ASSERT_TRUE(UPDTStatusRecordParse(std::string(c.record) + ":", &r));
        std::string line = updwatch::BarLine(r, c.columns);
        EXPECT_EQ(line, c.line) << c.columns;
        EXPECT_LT(line.size(), static_cast<size_t>(c.columns > 0 ? c.columns : 80)) << c.columns;
    }
}

TEST(UpdwatchRecord, TellsTheMeaningsApart) {
    EXPECT_STRNE(updwatch::ExitCodeMeaning(16, 'A'), updwatch::ExitCodeMeaning(16, 'P'));
    EXPECT_STRNE(updwatch::ExitCodeMeaning(21, 'A'), updwatch::ExitCodeMeaning(21, 'P'));
    EXPECT_STREQ(updwatch::ExitCodeMeaning(4, 'A'), "not a code of the updater's exit-code table");
}

}  // namespace
