#include "updater/upkeep/handover.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "contract/paths.h"
#include "platform/boot/checksum.h"
#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/fs/scratchdir.h"
#include "platform/hw/hw.h"
#include "platform/proc/proc.h"
#include "platform/proc/shellquote.h"
#include "updater/base/patchdir.h"
#include "updater/checks/capacityrules.h"
#include "updater/report/status.h"
#include "updater/shell/rootmount.h"
#include "updater/shell/shell.h"
#include "updater/upkeep/childwait.h"
#include "updater/upkeep/system_patch_files.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kMigrationDir[] = "/.velm/patch";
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

constexpr int kMaxPatchFiles = 32;

// ---- System Migration backup ----

// Warns when the system patch files do not fit on the system partition (the backup goes
// on); false only when the free space cannot be read.
bool CheckBackupSpace(const char *patchDir, char (*files)[UPDT_PATCH_FILE_ROW], int count) {
    struct statfs fs;
    if (statfs(UPDT_ROOT_MOUNT, &fs) != 0) {
        VLOG("failed to statfs %s", UPDT_ROOT_MOUNT);
        VLOG("not enough space for backup velm image.");
        return false;
    }
    int64_t remaining = UPDTSaturatingMul(static_cast<int64_t>(fs.f_bsize), static_cast<int64_t>(fs.f_bavail));
    for (int i = 0; i < count; ++i) {
        char path[kUpdtPatchPathSize];
        struct stat st;
        if (!UPDTPatchFilePath(patchDir, files[i], path) || stat(path, &st) != 0) {
            VLOG("can't stat file %s", files[i]);
            break;
        }
        remaining = UPDTSaturatingAdd(remaining, -UPDTSaturatingMul(512, static_cast<int64_t>(st.st_blocks)));
    }
    if (remaining < 0) VLOG("not enough space.");
    return true;
}

// A patch file name as an argument of cp: a leading '-' would be read as an option.
void FileArgument(const char *name, char (&buf)[UPDT_PATCH_FILE_ROW + 2]) {
    if (name[0] == '-')
        BoundedFormat(buf, sizeof buf, "./%s", name);
    else
        BoundedFormat(buf, sizeof buf, "%s", name);
}

// Copies one system patch file into the migration folder and appends its checksum line
// to the recovery list. false on failure (logged). Both commands name the file relative
// to the working directory, the patch directory.
bool BackupOneFile(const char *name, const char *dest, const char *recover) {
    char file[UPDT_PATCH_FILE_ROW + 2];
    FileArgument(name, file);
    if (VLIBCExecl("/bin/cp", VLIBC_FORK_FLAGS_AB, "-f", file, dest, static_cast<char *>(nullptr)) != 0) {
        VLOG("fail to backup image files. file(%s), to path(%s)", name, dest);
        return false;
    }
    char command[1024];
    // A name beginning with '-' is given to grep with "-e" so that it stays the pattern.
    bool built = name[0] == '-' ? UPDTShellFormat(command, "/bin/grep -i -e %s %s >> %s", name, VELM_CHECKSUM_LIST, recover)
                                : UPDTShellFormat(command, "/bin/grep -i %s %s >> %s", name, VELM_CHECKSUM_LIST, recover);
    if (!built || UPDTShellRun(command).status() != 0) {
        VLOG("failed to get checksum, file(%s), Error[%d]", name, 0);
        return false;
    }
    return true;
}

// Steps after the mount: space check, fresh folder, copies, recovery list.
bool BackupIntoMountedRoot(const char *patchDir, char (*files)[UPDT_PATCH_FILE_ROW], int count) {
    char dest[1024];
    FormatInto(dest, "%s%s", UPDT_ROOT_MOUNT, kMigrationDir);
    if (!CheckBackupSpace(patchDir, files, count)) return false;

    char command[4096];
    if (!UPDTShellFormat(command, "/bin/rm -rf %s", dest)) return false;
    int status = UPDTShellRun(command).status();
    if (status != 0) VLOG("fail to clear velm boot folder (%s). WEXITSTATUS()=%d", dest, status);

    if (!UPDTShellFormat(command, "/bin/mkdir -p %s", dest)) return false;
    errno = 0;
    status = UPDTShellRun(command).status();
    if (status != 0 && errno != EEXIST) {
        VLOG("fail to create velm boot folder (%s). WEXITSTATUS()=%d", dest, status);
        VLOG("fail to make velm boot folder (%s).", dest);
        return false;
    }

    // The recovery list is assembled in the run's private scratch directory.
    ScratchScope scratch;
    char name[64], recover[256];
    FormatInto(name, "%s.recover", VELM_CHECKSUM_LIST);
    if (!VELMScratchPath(name, recover)) {
        VLOG("no scratch directory for %s [%m]", name);
        return false;
    }
    unlink(recover);

    // Every file must be copied with its checksum line: a partial folder would
    // migrate an incomplete system, so any failure fails the backup.
    for (int i = 0; i < count; ++i) {
        if (!BackupOneFile(files[i], dest, recover)) {
            VLOG("fail to back up image to %s", dest);
            return false;
        }
    }
    char listed[1024 + sizeof VELM_CHECKSUM_LIST + 1];
    FormatInto(listed, "%s/%s", dest, VELM_CHECKSUM_LIST);
    if (VLIBCExecl("/bin/cp", VLIBC_FORK_FLAGS_AB, "-af", recover, listed, static_cast<char *>(nullptr)) != 0) {
        VLOG("failed to update recover patch checksum");
        VLOG("fail to back up image to %s", dest);
        return false;
    }
    VLOG("successfully backup image for System Migration in path (%s).", dest);
    return true;
}

// ---- image checksum line ----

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
    char path[4096];
    FormatInto(path, "%s/%s", dir, VELM_CHECKSUM_LIST);
    // Never through a link planted in the list's place.
    UniqueFd fd(open(VELM_CHECKSUM_LIST, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        VLOG("Failed to open file %s", path);
        return false;
    }
    char line[256] = {};
    FormatInto(line, "%s %ld %ld\n", cksum, fileSize + position, value);
    // The next boot trusts the list only when all of it is on disk (a full volume
    // can refuse the write, the sync or the close): otherwise it goes.
    if (!ProcWriteAll(fd.get(), line, strlen(line)) || fsync(fd.get()) != 0 || close(fd.release()) != 0) {
        VLOG("writing unequal bytes to file");
        if (unlink(VELM_CHECKSUM_LIST) != 0) VLOG("unlink %s fail [%m]", path);
        return false;
    }
    return true;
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

// ---- image move or decompression ----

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
    FormatInto(image, "%s/%s", volume, kMovedImage);
    return true;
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
    ChildWatch watch(child.get());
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
        watch.WaitForEnd(kPollIntervalMs);
    }
}

bool DecompressImage(const PATCH_VERSION_INFO *patch, const char *patchDir, const char *volume,
                     char (&image)[4096]) {
    VLOG("Decompress hda1.tgz to %s", kDecompressedImage);
    char source[4096], target[4096];
    FormatInto(source, "%s/%s", patchDir, UPDT_ROOT_IMAGE);
    FormatInto(target, "%s/%s", volume, kDecompressedImage);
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

// True when the patch directory holds `name`.
bool PatchHolds(const char *patchDir, const char *name) {
    char path[kUpdtPatchPathSize];
    return UPDTPatchFilePath(patchDir, name, path) && VELMPathPresent(path);
}

// True when the command line was built and ran successfully.
bool Ran(bool built, const char *command) { return built && UPDTExecute(command) == 0; }

// The optional items: a failure is only logged.
void MoveOptionalItems(const char *patchDir, const char *volume) {
    char command[4096];
    if (PatchHolds(patchDir, "packages") &&
        !Ran(UPDTShellFormat(command, "/bin/mv -f %s/packages %s/VelmUpgradePackages", patchDir, volume), command))
        VLOG("mv packages to %s/VelmUpgradePackages fail.", volume);
    if (PatchHolds(patchDir, UPDT_INDEXDB_ARCHIVE) &&
        !Ran(UPDTShellFormat(command, "/bin/mv -f %s/indexdb.txz %s/VelmUpgradeIndexdb.txz", patchDir, volume), command))
        VLOG("mv indexdb.txz to %s/VelmUpgradeIndexdb.txz fail.", volume);
    if (PatchHolds(patchDir, UPDT_HDPACK_ARCHIVE) &&
        !Ran(UPDTShellFormat(command, "/bin/mv -f %s/velmhdpack_img.txz %s/VelmUpgradeVelmhdpackImg.txz", patchDir,
                             volume),
             command))
        VLOG("mv velmhdpack_img.txz to %s/VelmUpgradeVelmhdpackImg.txz fail.", volume);
}

// Unlinks path when something is there.
void RemoveFile(const char *path) {
    if (VELMPathPresent(path) && unlink(path) != 0) VLOG("unlink %s fail [%m]", path);
}

}  // namespace

bool UPDTBackupForMigration(const UPDT_RUN_CONTEXT &context) {
    char files[kMaxPatchFiles][UPDT_PATCH_FILE_ROW] = {};
    int count = 0;
    if (VELMSystemPatchFileGet(context.patchDir, files, sizeof files, &count) != 0) {
        VLOG("fail to get system patch file names");
        return false;
    }
    // "/tmpRoot" is released on every path, whatever the mount did.
    UPDTRootMountGuard root(context.networkInstall);
    if (!root.MountSystemPartition()) {
        VLOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return false;
    }
    return BackupIntoMountedRoot(context.patchDir, files, count);
}

bool UPDTWriteImageChecksum(const char *imagePath) { return imagePath && WriteImageChecksum(imagePath); }

bool UPDTHandOverRootImage(const UPDT_RUN_CONTEXT &context, const PATCH_VERSION_INFO *patch) {
    const char *patchDir = context.patchDir;
    const char *volume = context.volume;
    const bool extractImage = context.extractImage;
    char source[4096];
    FormatInto(source, "%s/%s", patchDir, UPDT_ROOT_IMAGE);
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
    char path[4096];
    FormatInto(path, "%s/%s", volume, kDecompressedImage);
    RemoveFile(path);
    FormatInto(path, "%s/%s", volume, kMovedImage);
    RemoveFile(path);
    FormatInto(path, "%s/%s", volume, kPackages);
    if (VELMPathPresent(path) && VLIBCExec("/bin/rm", "-rf", path, static_cast<char *>(nullptr)) != 0)
        VLOG("remove %s fail [%m]", path);
    FormatInto(path, "%s/%s", volume, kIndexdb);
    RemoveFile(path);
    FormatInto(path, "%s/%s", volume, kHdpackImg);
    RemoveFile(path);
}
