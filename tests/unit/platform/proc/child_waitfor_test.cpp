#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/proc/proc.h"

namespace {

// A child that runs until its pipe's write end is closed, then exits with 7.
struct PipeChild {
    int release = -1;  // closing it ends the child
    ChildProcess child;

    PipeChild() : child(Start(&release)) {}
    ~PipeChild() {
        if (release >= 0) close(release);
    }
    PipeChild(const PipeChild &) = delete;
    PipeChild &operator=(const PipeChild &) = delete;
    void End() {
        close(release);
        release = -1;
    }

private:
    static ChildProcess Start(int *release) {
        int p[2];
        if (pipe(p) != 0) return ChildProcess(-1);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[1]);
            char c;
            while (read(p[0], &c, 1) > 0) {
            }
            _exit(7);
        }
        close(p[0]);
        *release = p[1];
        return ChildProcess(pid);
    }
};

// The wait wakes when the child ends, however the child ends and whenever the wait
// began, and leaves it to be reaped: with a minute to wait, a wait that slept the time
// out would fail the test by its length.
TEST(ChildProcessWaitFor, WakesWhenTheChildEnds) {
    struct Case {
        const char *name;
        bool endBeforeWait;
        bool kill;
        bool exited;
        int code;
    } cases[] = {
        {"child exits while waited for", false, false, true, 7},
        {"child killed while waited for", false, true, false, SIGTERM},
        {"child ended before the wait began", true, false, true, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PipeChild p;
        ASSERT_GT(p.child.get(), 0);
        if (c.endBeforeWait) p.End();
        if (!c.endBeforeWait) {
            // Still running: the short wait runs out, and the child is not reaped by it.
            EXPECT_FALSE(p.child.WaitFor(50));
            std::optional<ExitStatus> none;
            EXPECT_EQ(p.child.Poll(&none), ChildProcess::State::Running);
            if (c.kill)
                kill(p.child.get(), SIGTERM);
            else
                p.End();
        }
        EXPECT_TRUE(p.child.WaitFor(60000));
        std::optional<ExitStatus> status;
        ASSERT_EQ(p.child.Poll(&status), ChildProcess::State::Ended) << "the wait returned before the child had ended";
        EXPECT_EQ(status->exited(), c.exited);
        EXPECT_EQ(c.exited ? status->code() : status->signal(), c.code);
    }
}

// Without a child to watch (here: one already reaped) the wait takes its time and reports
// no end, so the caller's loop still goes once per interval.
TEST(ChildProcessWaitFor, WithoutADescriptorTheWaitRunsOut) {
    PipeChild p;
    ASSERT_GT(p.child.get(), 0);
    p.End();
    ASSERT_TRUE(p.child.Wait().has_value());
    EXPECT_FALSE(p.child.WaitFor(20));
}

}  // namespace
