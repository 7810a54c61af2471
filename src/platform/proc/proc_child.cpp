// The owned child process: killed and reaped when its holder lets it go unreaped.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/proc/proc.h"

void ChildProcess::KillAndReap() {
    if (pid_ <= 0) return;
    int saved = errno;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    errno = saved;
}
