// The checksum line of a handed-over root image: "checksum.velm" beside the
// image, one line that the next boot verifies the image with.
#include "updater/upkeep/image_checksum.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/boot/checksum.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/atomicfile.h"
#include "platform/proc/proc.h"

namespace {
constexpr const char kModule[] = "updater.c";

// The last line that "/usr/bin/cksum -o 3 <base>" prints, without its newline. false when
// the tool cannot be started or prints nothing.
bool CksumLine(const char *base, char *line, int size) {
    UniquePipe pipe(VLIBCPopen(VELM_CHECKSUM_TOOL, "re", "-o", "3", base, static_cast<char *>(nullptr)));
    if (!pipe) {
        VLOG("cksum popen failed!");
        return false;
    }
    bool any = false;
    char buf[512];
    while (VLIBCProcFgets(buf, sizeof buf, pipe.get())) {
        buf[strcspn(buf, "\n")] = '\0';
        BoundedFormat(line, static_cast<size_t>(size), "%s", buf);
        any = true;
    }
    // Without a line the list would name no checksum and could never verify.
    if (!any) VLOG("cksum printed nothing for %s", base);
    return any;
}

// Writes the checksum line of base (in the current directory, dir) to "checksum.velm" there.
bool WriteChecksumLine(const char *dir, const char *base) {
    struct stat st;
    if (stat(base, &st) != 0 || !S_ISREG(st.st_mode)) {
        VLOG("%s not exists!", base);
        return false;
    }
    char cksum[256] = {};
    if (!CksumLine(base, cksum, sizeof cksum)) return false;
    long position = VELM_CHECKSUM_RANDOM_POSITION, value = 0, fileSize = 0;
    if (VELMChecksumSample(base, &position, &value, &fileSize) != 0) {
        VLOG("Failed to calculate checksum of %s", base);
        return false;
    }
    char line[256] = {};
    FormatInto(line, "%s %ld %ld\n", cksum, fileSize + position, value);
    // The list replaces an earlier one whole, never through a link planted in its place, and
    // is on disk with its name before the next boot can trust it.
    ATOMIC_WRITE_STEP failed = FileWriteAtomic(VELM_CHECKSUM_LIST, line, ATOMIC_FILE_ATTRS{kAtomicFileModeFromUmask});
    if (failed == ATOMIC_WRITE_STEP::None) return true;
    if (failed == ATOMIC_WRITE_STEP::Create)
        VLOG("Failed to open file %s/%s", dir, VELM_CHECKSUM_LIST);
    else
        VLOG("writing unequal bytes to file");
    // A list that is not all on disk, or an earlier one that describes another image, goes.
    if (unlink(VELM_CHECKSUM_LIST) != 0 && errno != ENOENT) VLOG("unlink %s/%s fail [%m]", dir, VELM_CHECKSUM_LIST);
    return false;
}

bool WriteImageChecksum(const char *imagePath) {
    UniqueHeap<char> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        VLOG("Failed to getcwd [%m]");
        return false;
    }
    UniqueHeap<char> copy1(strdup(imagePath));
    UniqueHeap<char> copy2(strdup(imagePath));
    if (!copy1 || !copy2) {
        VLOG("Failed to strdup [%m]");
        return false;
    }
    char dir[256], base[256];
    CopyInto(dir, dirname(copy1.get()));
    CopyInto(base, basename(copy2.get()));
    if (chdir(dir) != 0) {
        VLOG("Failed to chdir [%m]");
        return false;
    }
    // Whatever happens there, the run goes on in the directory it was in.
    bool written = WriteChecksumLine(dir, base);
    if (chdir(cwd.get()) != 0) {
        VLOG("Failed to chdir back to %s [%m]", cwd.get());
        return false;
    }
    if (written) VLOG("checksum of %s is written", imagePath);
    return written;
}
}  // namespace

bool UPDTWriteImageChecksum(const char *imagePath) { return imagePath && WriteImageChecksum(imagePath); }
