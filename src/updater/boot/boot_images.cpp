// The boot images of the flash step: the run's working table, the backup of the
// old images into "velmb@ckup" on the volume, the install of the patch's images
// with the partition's new checksum list, and the restore from the backup.
// Every operation expects the boot partition mounted at "/tmp/bootmnt" and the
// patch directory as the working directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/boot/boot_images.h"
#include "platform/boot/bootlock.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/proc/shellquote.h"
#include "updater/checks/versioninfo.h"
#include "updater/entry/settings.h"
#include "updater/shell/shell.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kBackupDir[] = "velmb@ckup";
constexpr const char kListName[] = "checksum.velm";
constexpr size_t kBufferSize = 4096;

// Formats a command line with ShellFormat and runs it through the shell; the
// status word of system(). A line that does not fit is not run: -1.
template <size_t N, typename... Args>
int RunShell(char (&command)[N], const char *fmt, Args... args) {
    int length = ShellFormat(command, N, fmt, args...);
    if (length < 0 || static_cast<size_t>(length) >= N) return -1;
    return system(command);
}

bool Exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Rows that the install removes from the partition instead of copying them.
bool IsRemovalRow(const BOOT_PATCH_ENTRY &row) {
    if (strcmp(row.patchName, "updater") == 0 || strcmp(row.patchName, "VERSION") == 0) return true;
    return strcmp(row.patchName, "hda1.tgz") == 0 && !UPDTSettings().gEmmcBoot;
}

// Appends to `scratch` every line of the patch's list whose file name field is `from` (or already `to`),
// with that field changed to `to`: the row whose file is named differently on the
// partition gets a line that describes the partition's file. 0, or 1 when no line
// was found, or -1 when a file cannot be read or written.
int AppendRenamedLines(const char *list, const char *from, const char *to, const char *scratch) {
    UniqueFile in(fopen(list, "r"));
    if (!in) return -1;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, in.get())) > 0;) text.append(chunk, n);
    if (ferror(in.get())) return -1;
    std::string selected;
    for (size_t at = 0; at < text.size();) {
        size_t next = text.find('\n', at);
        next = next == std::string::npos ? text.size() : next + 1;
        std::string line = text.substr(at, next - at);
        at = next;
        // Fields are separated by blanks and tabs; the name is the third one.
        size_t start = line.find_first_not_of(" \t");
        for (int field = 0; field < 2 && start != std::string::npos; ++field) {
            start = line.find_first_of(" \t\n", start);
            if (start != std::string::npos) start = line.find_first_not_of(" \t\n", start);
        }
        if (start == std::string::npos) continue;
        size_t end = line.find_first_of(" \t\n", start);
        size_t length = (end == std::string::npos ? line.size() : end) - start;
        // A list may name the file by its patch name or already by its partition name.
        if (line.compare(start, length, from) != 0 && line.compare(start, length, to) != 0) continue;
        selected += line.replace(start, length, to);
        if (selected.back() != '\n') selected += '\n';
    }
    if (selected.empty()) return 1;
    UniqueFile out(fopen(scratch, "a"));
    if (!out) return -1;
    if (fwrite(selected.data(), 1, selected.size(), out.get()) != selected.size()) return -1;
    return fclose(out.release()) == 0 ? 0 : -1;
}

// Appends the patch's checksum line(s) of the row to the scratch list; 0 or nonzero.
int SelectChecksumLines(const BOOT_PATCH_ENTRY &row, char (&command)[kBufferSize]) {
    if (strcmp(row.partName, row.patchName) == 0)
        return RunShell(command, "/bin/grep -i %s %s >> /tmp/%s.tmp", row.partName, kListName, kListName);
    char scratch[kBufferSize];
    FormatInto(scratch, "/tmp/%s.tmp", kListName);
    FormatInto(command, "%s: %s as %s", kListName, row.patchName, row.partName);
    return AppendRenamedLines(kListName, row.patchName, row.partName, scratch);
}

// Installs one row: removal, or checksum line selection and copy. 0 or -1.
int InstallRow(const BOOT_PATCH_ENTRY &row, bool smallUpdate) {
    char command[kBufferSize];
    int status;
    if (IsRemovalRow(row)) {
        VLOG("file [%s/%s] is being removed", VELM_BOOT_MOUNT_POINT, row.patchName);
        status = RunShell(command, "/bin/rm -f %s/%s", VELM_BOOT_MOUNT_POINT, row.patchName);
    } else {
        if (!smallUpdate) {
            if (SelectChecksumLines(row, command) != 0) {
                VLOG("Fail to get checksum. [%s]", command);
                return -1;
            }
            VLOG("checksum generated by [%s]", command);
        }
        // The file lands under its partition name, which the partition's list describes.
        VLOG("file [%s] is being copied to [%s]", row.patchName, VELM_BOOT_MOUNT_POINT);
        status = RunShell(command, "/bin/cp -f %s %s/%s", row.patchName, VELM_BOOT_MOUNT_POINT, row.partName);
    }
    if (status != 0) {
        VLOG("fail to install patch.");
        return -1;
    }
    VLOG("file [%s/%s] process done.", VELM_BOOT_MOUNT_POINT, row.patchName);
    return 0;
}

// Reads both version records as a sanity check of the running system and the patch.
int ReadVersionRecords() {
    SYSTEM_VERSION_INFO sys{};
    PATCH_VERSION_INFO patch{};
    int error = 0;
    if (UPDTGetSysVersionInfo("/", &sys, &error) != 0) {
        VLOG("Failed to get sys (/) info");
        return error != 0 ? error : -1;
    }
    const char *patchDir = UPDTSettings().gPatchDir;
    if (UPDTGetPatchVersionInfo(patchDir, &patch, &error) != 0) {
        VLOG("Failed to get patch (%s) info", patchDir);
        return error != 0 ? error : -1;
    }
    return 0;
}

// Restores one present row from the backup, or removes it when it had none. 0 or nonzero.
int RestoreRow(const BOOT_PATCH_ENTRY &row) {
    const char *volume = UPDTSettings().gVolume;
    char source[kBufferSize];
    char target[kBufferSize];
    FormatInto(source, "%s/%s/%s", volume, kBackupDir, row.partName);
    FormatInto(target, "%s/%s", VELM_BOOT_MOUNT_POINT, row.partName);
    if (Exists(source)) {
        char command[3 * kBufferSize];
        int status = RunShell(command, "/bin/cp -f %s %s", source, target);
        VLOG("Copying file [%s] as [%s], result[%d]", source, target, status);
        return status;
    }
    // A file without a backup did not exist before the update.
    int result = remove(target);
    VLOG("Removing file [%s], result[%d]", target, result);
    return result;
}
}  // namespace

BOOT_PATCH_ENTRY gBootPatchInfo[VELM_BOOT_PATCH_ROWS];
int gBootPatchCount;

void UPDTBootPatchInfoInit() {
    for (int i = 0; i < VELM_BOOT_PATCH_ROWS; ++i) gBootPatchInfo[i] = gBootPatchTable[i];
    gBootPatchCount = VELM_BOOT_PATCH_ROWS;
}

int VELMBootBackupPatch(BOOT_PATCH_ENTRY *table, int count) {
    if (!table) return -1;
    const char *volume = UPDTSettings().gVolume;
    char command[kBufferSize];
    if (RunShell(command, "/bin/mkdir -p %s/%s", volume, kBackupDir) != 0) {
        VLOG("fail to create %s.", kBackupDir);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const BOOT_PATCH_ENTRY &row = table[i];
        if (!row.present) continue;
        int status = RunShell(command, "cp -f %s/%s %s/%s", VELM_BOOT_MOUNT_POINT, row.partName, volume, kBackupDir);
        // An old partition may lack a required file: the backup ends there and the update goes on.
        if (status != 0 && row.required) {
            VLOG("fail to backup images. %s", command);
            return 0;
        }
    }
    return 0;
}

int VELMBootInstallPatch(BOOT_PATCH_ENTRY *table, int count, bool smallUpdate) {
    if (!table) return -1;
    if (int error = ReadVersionRecords(); error != 0) return error;
    char command[kBufferSize];
    RunShell(command, "/bin/rm -f /tmp/%s.tmp", kListName);
    for (int i = 0; i < count; ++i) {
        const BOOT_PATCH_ENTRY &row = table[i];
        if (!row.present || strcmp(row.partName, kListName) == 0) continue;
        if (InstallRow(row, smallUpdate) != 0) return -1;
    }
    if (!smallUpdate) {
        char target[kBufferSize];
        FormatInto(target, "%s/%s", VELM_BOOT_MOUNT_POINT, kListName);
        ShellFormat(command, sizeof command, "/bin/cp -f /tmp/%s.tmp %s", kListName, target);
        if (int ret = UPDTExecute(command); ret != 0) {
            VLOG("Cmd [%s] fail, ret = %d [%m]", command, ret);
            return -1;
        }
        VLOG("checksum file updated by [%s]", command);
    }
    if (int status = RunShell(command, "/bin/sync"); status != 0) {
        VLOG("Cmd [%s] fail, ret = %d", command, status);
        return -1;
    }
    return 0;
}

int VELMBootRestorePatch(BOOT_PATCH_ENTRY *table, int count) {
    if (!table) return -1;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const BOOT_PATCH_ENTRY &row = table[i];
        if (!row.present) {
            VLOG("Skip restoring [%s]", row.partName);
            continue;
        }
        VLOG("Restoring [%s]", row.partName);
        if (RestoreRow(row) != 0) {
            VLOG("Restore [%s] fail, remove it from velmboot", row.partName);
            result = -1;
        }
    }
    return result;
}
