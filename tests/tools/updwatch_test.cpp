// updwatch on the host, fed records the way the updater writes them (in place,
// at the start of the status file) into files of a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "record.h"
#include "run_program.h"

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

    // Starts the viewer on the folder's files, waits until it shows `ready`, plays the steps,
    // and waits for the viewer.
    ProgramResult Watch(const std::vector<std::string> &options, const std::vector<Step> &steps,
                        const std::string &ready = "") {
        std::vector<std::string> argv{UPDWATCH_BINARY, "--progress", dir / "progress", "--message", dir / "message",
                                      "--log", dir / "log", "--interval", "10", "--settle", "1500", "--timeout", "20"};
        argv.insert(argv.end(), options.begin(), options.end());
        ProgramResult result;
        std::thread viewer([&] { result = RunProgram(argv, dir); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ready.empty() && ReadFile(dir / ".out").find(ready) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (const Step &s : steps) {
            if (s.kind == Step::kRecord) Record(s.text);
            else if (s.kind == Step::kLog) Append(dir / "log", "2026/12/13 02:00:00\t" + s.text + "\n");
            else WriteFile(dir / "message", "extramsg=\"" + s.text + "\"\n");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.shows.empty() ? 0 : 10);
            do {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            } while (ReadFile(dir / ".out").find(s.shows) == std::string::npos &&
                     std::chrono::steady_clock::now() < deadline);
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
        {"refusal with a message, in plain lines",
         {},
         {{S::kMessage, "Not enough space on <b>volume1</b>", "message: Not enough space on <b>volume1</b>\n"},
          {S::kRecord, "A:-16"}},
         16,
         "outcome: failed in analysis with exit code 16: not enough capacity"},
        // Every record of a successful update run, in the order the updater writes them.
        {"a full run",
         {},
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
    EXPECT_EQ(r.out, "log: old line 6\nlog: old line 7\noutcome: failed in analysis with exit code 12: identity mismatch: "
                     "the patch is for another model\n");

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

TEST(UpdwatchRecord, ReadsRecordsAndTellsTheMeaningsApart) {
    struct Case {
        const char *text;
        bool ok;
        char status;
        int number;
    } cases[] = {
        {"P:60:      ", true, 'P', 60},   {"C:-26:      ", true, 'C', -26}, {"R:0:        ", true, 'R', 0},
        {"R:0:      00:      ", true, 'R', 0}, {"", false, 0, 0},         {"P:6", false, 0, 0},
        {"X:10:      ", false, 0, 0},  {"P::      ", false, 0, 0},
    };
    for (const Case &c : cases) {
        updwatch::Record r;
        EXPECT_EQ(updwatch::ParseRecord(c.text, &r), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.status, c.status) << c.text;
            EXPECT_EQ(r.number, c.number) << c.text;
        }
    }
    EXPECT_STRNE(updwatch::ExitCodeMeaning(16, 'A'), updwatch::ExitCodeMeaning(16, 'P'));
    EXPECT_STRNE(updwatch::ExitCodeMeaning(21, 'A'), updwatch::ExitCodeMeaning(21, 'P'));
    EXPECT_STREQ(updwatch::ExitCodeMeaning(4, 'A'), "not a code of the updater's exit-code table");
}

}  // namespace
