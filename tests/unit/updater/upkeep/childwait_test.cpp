#include "updater/upkeep/childwait.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A child that runs until its pipe's write end is closed, then exits with 7.
struct PipeChild {
    pid_t pid = -1;
    int release = -1;  // closing it ends the child

    PipeChild() {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(p[1]);
            char c;
            while (read(p[0], &c, 1) > 0) {
            }
            _exit(7);
        }
        close(p[0]);
        release = p[1];
    }
    ~PipeChild() {
        if (release >= 0) close(release);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void End() {
        close(release);
        release = -1;
    }
    // The child's wait status when it has ended, -1 while it runs (reaps it).
    int Reap() {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return -1;
        pid = -1;
        return status;
    }
};

// The wait wakes when the child ends, however the child ends and whenever the watch
// began: with a minute to wait, a wait that slept the time out would return false.
TEST(ChildWatchTest, WakesWhenTheChildEnds) {
    struct Case {
        const char *name;
        bool endBeforeWatch;
        bool kill;
        bool exited;
        int code;
    } cases[] = {
        {"child exits while waited for", false, false, true, 7},
        {"child killed while waited for", false, true, false, SIGTERM},
        {"child ended before the watch began", true, false, true, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PipeChild child;
        ASSERT_GT(child.pid, 0);
        if (c.endBeforeWatch) child.End();
        ChildWatch watch(child.pid);
        if (!c.endBeforeWatch) {
            // Still running: the short wait runs out, and the child is not reaped by it.
            EXPECT_FALSE(watch.WaitForEnd(50));
            EXPECT_EQ(child.Reap(), -1);
            if (c.kill)
                kill(child.pid, SIGTERM);
            else
                child.End();
        }
        EXPECT_TRUE(watch.WaitForEnd(60000));
        int status = child.Reap();
        ASSERT_NE(status, -1) << "the wait returned before the child had ended";
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.code);
        }
    }
}

// Without a process descriptor (here: a process that is not there) the wait takes
// its time and reports no end, so the caller's loop still goes once per interval.
TEST(ChildWatchTest, WithoutADescriptorTheWaitRunsOut) {
    PipeChild child;
    ASSERT_GT(child.pid, 0);
    child.End();
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    pid_t gone = child.pid;
    child.pid = -1;
    ChildWatch watch(gone);
    EXPECT_FALSE(watch.WaitForEnd(20));
}

}  // namespace
