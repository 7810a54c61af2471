#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/proc/proc.h"
#include "platform/proc/proc_internal.h"

namespace {
constexpr const char kModule[] = "proc_pclose.c";

// Unlinks the record of stream from the list; empty when the stream is not ours.
UniqueHeap<ProcPipedChild> TakeRecord(FILE *stream) {
    ProcSpinGuard lock;
    for (ProcPipedChild **link = &gProcPipedChildren; *link; link = &(*link)->next) {
        if ((*link)->stream == stream) {
            ProcPipedChild *found = *link;
            *link = found->next;
            return UniqueHeap<ProcPipedChild>(found);
        }
    }
    return UniqueHeap<ProcPipedChild>();
}
}  // namespace

int VLIBCPclose(FILE *stream) {
    if (!stream) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueHeap<ProcPipedChild> record = TakeRecord(stream);
    if (!record) {
        VLIBC_ERR_SET(VLIBC_ERR_CHILD_FAILED);
        return -1;
    }
    ChildProcess child(record.get()->pid);
    fclose(stream);
    // A child that cannot be waited for (reaped by someone else) has no known outcome.
    std::optional<ExitStatus> status = child.Wait();
    if (!status) {
        VLIBC_ERR_SET(VLIBC_ERR_CHILD_FAILED);
        return -1;
    }
    return status->word();
}
