// The root image hand-over: the root image moved or decompressed to the volume
// with its checksum line, the optional archives moved beside it, and the removal
// of what a hand-over left.
#include "updater/upkeep/handover.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "contract/paths.h"
#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "platform/fs/fs.h"
#include "platform/proc/proc.h"
#include "updater/base/patchdir.h"
#include "updater/checks/capacityrules.h"
#include "updater/report/status.h"
#include "updater/shell/shell.h"
#include "updater/upkeep/image_checksum.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kMovedImage[] = "VelmUpgrade.tar.gz";
constexpr const char kDecompressedImage[] = "VelmUpgrade.tar";
constexpr const char kPackages[] = "VelmUpgradePackages";
constexpr const char kIndexdb[] = "VelmUpgradeIndexdb.txz";
constexpr const char kHdpackImg[] = "VelmUpgradeVelmhdpackImg.txz";

// Free space the decompressed image must leave on the volume, on top of the need (KiB).
constexpr int64_t kReserveKiB = 10240;
// The progress value that the decompression grows towards; the record 'C', 70 follows it.
constexpr double kDecompressShare = 0.7;
// The decompression child is polled, with a progress record, once a second.
constexpr int kPollIntervalMs = 1000;

// Without the extract flag: decompress only when the volume keeps room to spare.
bool ShouldDecompress(const PATCH_VERSION_INFO *patch, bool extractImage, const char *volume) {
    if (extractImage) return true;
    int64_t need = 0;
    if (patch) {
        for (int64_t size : {patch->extractSize, patch->packageExtractSize, patch->indexdbExtractSize,
                             patch->hdpackImgExtractSize})
            need = UPDTSaturatingAdd(need, size);
    }
    if (need < 1) {
        VLOG("Bad parameters %lld", static_cast<long long>(need));
        return false;
    }
    struct statfs fs;
    if (statfs(volume, &fs) != 0) {
        VLOG("Failed to statfs %s [%m]", volume);
        return false;
    }
    unsigned long long freeKiB =
        static_cast<unsigned long long>(fs.f_bsize) * static_cast<unsigned long long>(fs.f_bavail) / 1024;
    unsigned long long required = static_cast<unsigned long long>(UPDTSaturatingAdd(need, kReserveKiB));
    if (freeKiB > required - 1) return true;
    VLOG("Require %llu KB > free space %llu KB", required, freeKiB);
    return false;
}

// Moves the image unchanged; the image path on success.
bool MoveImage(const char *patchDir, const char *volume, char (&image)[4096]) {
    VLOG("Move hda1.tgz to %s", kMovedImage);
    char command[4096];
    if (!UPDTShellFormat(command, "/bin/mv -f %s/hda1.tgz %s/VelmUpgrade.tar.gz", patchDir, volume)) return false;
    if (UPDTExecute(command) != 0) {
        VLOG("UPDTExecute(%s) fail.", command);
        return false;
    }
    if (PathJoin(image, volume, kMovedImage)) return true;
    VLOG("no path for %s under %s", kMovedImage, volume);
    return false;
}

// The progress value for a partial target of `bytes` bytes: 0 to 70 while the size
// stays within the expected one; 0 when the expected size is unknown.
int DecompressProgress(int64_t bytes, int64_t extractKiB) {
    if (extractKiB <= 0) return 0;
    int64_t percent = 100 * (bytes / 1024) / extractKiB;
    return static_cast<int>(kDecompressShare * static_cast<double>(percent));
}

// Decompression child: xz writes the image straight to the volume.
[[noreturn]] void DecompressChild(const char *source, const char *target) {
    char command[4096 * 2 + 64];
    if (!UPDTShellFormat(command, "/usr/bin/xz -cd %s > %s", source, target)) _exit(1);
    if (UPDTExecute(command) == 0) _exit(0);
    VLOG("UPDTExecute(%s) fail.", command);
    _exit(1);
}

// Polls the child once a second with progress records until it has ended; the wait
// between two polls ends early when the child does. true when it exited with status 0;
// a child that cannot be waited for has failed.
bool WaitForDecompression(ChildProcess &child, const char *target, int64_t extractKiB) {
    for (;;) {
        std::optional<ExitStatus> status;
        ChildProcess::State state = child.Poll(&status);
        if (state == ChildProcess::State::Ended) {
            if (!status->exited()) VLOG("decompression of %s ended by signal %d", target, status->signal());
            return status->success();
        }
        if (state == ChildProcess::State::Unwaitable) {
            // The child cannot be waited for (e.g. already reaped): its outcome is unknown.
            VLOG("failed to wait for the decompression of %s [%m]", target);
            return false;
        }
        struct stat st;
        int64_t bytes = 0;
        if (stat(target, &st) == 0)
            bytes = st.st_size;
        else if (errno != ENOENT)
            VLOG("failed to stat %s, err=%m", target);
        UPDTSetProgress(UPDT_PHASE::PostAction, DecompressProgress(bytes, extractKiB));
        child.WaitFor(kPollIntervalMs);
    }
}

bool DecompressImage(const PATCH_VERSION_INFO *patch, const char *patchDir, const char *volume,
                     char (&image)[4096]) {
    VLOG("Decompress hda1.tgz to %s", kDecompressedImage);
    char source[4096], target[4096];
    if (!PathJoin(source, patchDir, UPDT_ROOT_IMAGE) || !PathJoin(target, volume, kDecompressedImage)) {
        VLOG("no path for the decompression of %s to %s", UPDT_ROOT_IMAGE, volume);
        return false;
    }
    ChildProcess child(VLIBCProcForkCloseIO());
    if (child.get() < 0) {
        VLOG("VLIBCProcFork fail[0x%04X %s:%d]", VLIBC_ERR_ARGS);
        return false;
    }
    if (child.get() == 0) DecompressChild(source, target);
    if (!WaitForDecompression(child, target, patch ? patch->extractSize : 0)) return false;
    BoundedFormat(image, sizeof image, "%s", target);
    return true;
}

// True when the command line was built and ran successfully.
bool Ran(bool built, const char *command) { return built && UPDTExecute(command) == 0; }

// The optional items: a failure is only logged.
void MoveOptionalItems(const char *patchDir, const char *volume) {
    char command[4096];
    if (UPDTPatchHolds(patchDir, "packages") &&
        !Ran(UPDTShellFormat(command, "/bin/mv -f %s/packages %s/VelmUpgradePackages", patchDir, volume), command))
        VLOG("mv packages to %s/VelmUpgradePackages fail.", volume);
    if (UPDTPatchHolds(patchDir, UPDT_INDEXDB_ARCHIVE) &&
        !Ran(UPDTShellFormat(command, "/bin/mv -f %s/indexdb.txz %s/VelmUpgradeIndexdb.txz", patchDir, volume), command))
        VLOG("mv indexdb.txz to %s/VelmUpgradeIndexdb.txz fail.", volume);
    if (UPDTPatchHolds(patchDir, UPDT_HDPACK_ARCHIVE) &&
        !Ran(UPDTShellFormat(command, "/bin/mv -f %s/velmhdpack_img.txz %s/VelmUpgradeVelmhdpackImg.txz", patchDir,
                             volume),
             command))
        VLOG("mv velmhdpack_img.txz to %s/VelmUpgradeVelmhdpackImg.txz fail.", volume);
}

// Unlinks <volume>/<name> when something is there.
void RemoveFile(const char *volume, const char *name) {
    char path[4096];
    if (PathJoin(path, volume, name) && VELMPathPresent(path) && unlink(path) != 0) VLOG("unlink %s fail [%m]", path);
}

}  // namespace

bool UPDTHandOverRootImage(const UPDT_RUN_CONTEXT &context, const PATCH_VERSION_INFO *patch) {
    const char *patchDir = context.patchDir;
    const char *volume = context.volume;
    const bool extractImage = context.extractImage;
    char source[4096];
    if (!PathJoin(source, patchDir, UPDT_ROOT_IMAGE)) {
        VLOG("no path for %s in %s", UPDT_ROOT_IMAGE, patchDir);
        return false;
    }
    if (VELMPathPresent(source)) {
        char image[4096] = {};
        bool handed = ShouldDecompress(patch, extractImage, volume) ? DecompressImage(patch, patchDir, volume, image)
                                                                    : MoveImage(patchDir, volume, image);
        if (!handed) return false;
        if (!UPDTWriteImageChecksum(image)) {
            VLOG("Failed to write checksum of %s under %s", image, volume);
            return false;
        }
    }
    UPDTSetProgress(UPDT_PHASE::PostAction, 70);
    MoveOptionalItems(patchDir, volume);
    return true;
}

void UPDTRemoveUpgradeFiles(const char *volume) {
    RemoveFile(volume, kDecompressedImage);
    RemoveFile(volume, kMovedImage);
    char path[4096];
    if (PathJoin(path, volume, kPackages) && VELMPathPresent(path) &&
        VLIBCExec("/bin/rm", "-rf", path, static_cast<char *>(nullptr)) != 0)
        VLOG("remove %s fail [%m]", path);
    RemoveFile(volume, kIndexdb);
    RemoveFile(volume, kHdpackImg);
}
