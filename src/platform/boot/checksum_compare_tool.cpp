/*
 * Opens the scratch file holding the checksum tool's output, only as an ordinary file and never
 * through a link, then compares its first line with the checksum and size texts. Each failure is
 * recorded in the library error state and returned as its code.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/boot/checksum.h"
#include "platform/boot/checksum_list.h"
#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/fs/scratchdir.h"

namespace {
constexpr const char kModule[] = "checksum_compare_tool.c";
}

int VELMChecksumCompareTool(const char *checksum, const char *size) {
    char path[256];
    UniqueFd fd(VELMScratchPath(VELM_CHECKSUM_SCRATCH, path) ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                                             : -1);
    struct stat st;
    UniqueFile scratch;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        scratch.reset(fdopen(fd.get(), "r"));
        // The stream now owns the descriptor, and releasing it stops UniqueFd from closing it a
        // second time.
        if (scratch) (void)fd.release();
    }
    if (!scratch) {
        VLIBC_ERR_SET(VELM_CKSUM_ERR_OPEN);
        return VELM_CKSUM_ERR_OPEN;
    }
    char first[checksum_list::kPieceMax + 1] = {};
    if (!fgets(first, sizeof first, scratch.get()) ||
        checksum_list::CompareToolLine(first, checksum, size) != 0) {
        VLIBC_ERR_SET(VELM_CKSUM_ERR_MISMATCH);
        return VELM_CKSUM_ERR_MISMATCH;
    }
    return 0;
}
