// The guest's device supervisor: runs a program under the simulated appliance's
// seccomp filter in its FAT-driver form (only the BIOS device's two requests, and
// with --kill-at or --events the watched calls, go to the supervisor) and answers them
// with the same code the simulated appliance uses: the same events, and --kill-at a
// shell pattern that an event must match as a whole. Static, for the machine.
//
//   vm_supervise [--query N] [--event N] [--requests FILE] [--events FILE]
//                [--records FILE] [--kill-at TEXT [--occurrence N]] -- PROGRAM ARGS...
//
// FILE of --requests gets one line per BIOS request ("REQUEST HEX-MESSAGE"); FILE
// of --events one line per watched event; FILE of --records one line per status
// record written (the status file's bytes when its writer unlocks it). Exits with the program's exit code, or
// 128 + the signal that ended it.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "internal.h"
#include "supervisor.h"

using namespace appliance;
using namespace appliance::internal;

static int Number(const char *text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

int main(int argc, char **argv) {
    SupervisorState state;
    std::vector<BiosRequest> requests;
    std::vector<std::string> events;
    KillTrigger trigger;
    const char *requestsFile = nullptr;
    const char *eventsFile = nullptr;
    const char *recordsFile = nullptr;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return 64;
        if (arg == "--query") state.biosQueryAnswer = Number(argv[++i]);
        else if (arg == "--event") state.biosEventAnswer = Number(argv[++i]);
        else if (arg == "--requests") requestsFile = argv[++i];
        else if (arg == "--events") eventsFile = argv[++i];
        else if (arg == "--records") recordsFile = argv[++i];
        else if (arg == "--kill-at") trigger.match = argv[++i];
        else if (arg == "--occurrence") trigger.occurrence = Number(argv[++i]);
        else return 64;
    }
    if (i + 1 >= argc) return 64;
    char **program = argv + i + 1;
    const bool watch = !trigger.match.empty() || eventsFile;
    struct stat st;
    if (stat("/dev/velmbios", &st) == 0) {
        state.biosIno = st.st_ino;
        state.biosDev = st.st_dev;
    }
    state.requests = &requests;
    state.events = &events;
    state.kill = trigger.match.empty() ? nullptr : &trigger;

    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return 70;
    pid_t child = fork();
    if (child < 0) return 70;
    if (child == 0) {
        // Its own process group: a kill at an event takes the program and its children only.
        setpgid(0, 0);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(126);
        int listener = InstallDeviceFilter(watch, false, recordsFile != nullptr);
        if (listener < 0 || !SendWithFd(channel[1], 'N', listener)) _exit(126);
        close(listener);
        char ack;
        if (read(channel[1], &ack, 1) != 1) _exit(126);
        execvp(program[0], program);
        _exit(127);
    }
    close(channel[1]);
    char cmd = 0;
    int notify = -1;
    if (!ReceiveWithFd(channel[0], &cmd, &notify) || notify < 0) return 70;
    if (write(channel[0], "K", 1) != 1) return 70;

    int status = 0;
    while (true) {
        pollfd p{notify, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) HandleNotification(notify, state);
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
    }
    if (requestsFile) {
        if (FILE *f = std::fopen(requestsFile, "a")) {
            for (const BiosRequest &r : requests) {
                std::fprintf(f, "%08X ", r.request);
                for (unsigned char c : r.message) std::fprintf(f, "%02X", c);
                std::fputc('\n', f);
            }
            std::fclose(f);
        }
    }
    if (recordsFile) {
        if (FILE *f = std::fopen(recordsFile, "a")) {
            for (const std::string &e : events)
                if (e.rfind("status ", 0) == 0) std::fprintf(f, "%s\n", e.c_str() + 7);
            std::fclose(f);
        }
    }
    if (eventsFile) {
        if (FILE *f = std::fopen(eventsFile, "a")) {
            for (const std::string &e : events) std::fprintf(f, "%s\n", e.c_str());
            if (trigger.fired) std::fprintf(f, "killed\n");
            std::fclose(f);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
