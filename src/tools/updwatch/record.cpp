#include "record.h"

#include "updater/base/exitcodes.h"

namespace updwatch {

bool ParseRecord(std::string_view text, Record *record) {
    if (text.size() < 4 || text[1] != ':') return false;
    char status = text[0];
    if (status != 'A' && status != 'P' && status != 'C' && status != 'R' && status != 'S') return false;
    size_t i = 2;
    bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    long number = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9; ++i, ++digits)
        number = number * 10 + (text[i] - '0');
    if (digits == 0 || i >= text.size() || text[i] != ':') return false;
    record->status = status;
    record->number = static_cast<int>(negative ? -number : number);
    return true;
}

const char *PhaseName(char status) {
    switch (status) {
        case 'A': return "analysis";
        case 'P': return "boot partition";
        case 'C': return "hand-over";
        case 'R':
        case 'S': return "done";
        default: return "unknown";
    }
}

const char *ExitCodeMeaning(int code, char status) {
    switch (code) {
        case 0: return "success";
        case UPDT_ERR_OPEN_CWD: return "the current directory cannot be opened";
        case UPDT_ERR_RESTORE_DIR: return "the saved working directory cannot be restored at the end";
        case UPDT_ERR_CHDIR: return "the patch directory cannot be entered";
        case UPDT_ERR_MOUNT_ROOT: return "the disk's root partition cannot be mounted at /tmpRoot";
        case UPDT_ERR_SYS_VERSION: return "a key of the installed system's version file is missing or the version is invalid";
        case UPDT_ERR_PATCH_VERSION: return "the patch's VERSION is missing, or a key of it is missing or invalid";
        case UPDT_ERR_SYS_UNIQUE: return "the installed system's identity value (unique) cannot be read";
        case UPDT_ERR_PATCH_UNIQUE: return "the patch's identity value (unique) cannot be read";
        case UPDT_ERR_BUILD_NOT_NEWER: return "the patch's build number is too low for the installed system";
        case UPDT_ERR_UNIQUE_MISMATCH: return "identity mismatch: the patch is for another model";
        case UPDT_ERR_GATE_INTERNAL: return "the upgrade gate cannot work";
        case UPDT_ERR_BACKUP: return "the boot images cannot be backed up";
        case UPDT_ERR_INSTALL:  // also UPDT_ERR_CAPACITY: the phase tells them apart
            return status == 'A' ? "not enough capacity on the system partition or the volumes"
                                 : "the boot images cannot be installed";
        case UPDT_ERR_BOOT_PATCH_INFO:
            return "the boot-loader script cannot be run, or the boot patch information cannot be built";
        case UPDT_ERR_TOO_OLD: return "the installed system is too old for this patch, or unsupported add-on packages are enabled";
        case UPDT_ERR_FLASH:
            return status == 'A'
                       ? "an option was refused, or the network-tool archives cannot be removed from the boot partition"
                       : "the boot partition cannot be mounted, the boot images fail verification, or the factory "
                         "partition or BIOS update fails";
        case UPDT_ERR_HAND_OVER: return "the root image or its checksum line cannot be handed over";
        case UPDT_ERR_MIGRATION_BACKUP: return "the System Migration backup fails on a dual-head system";
        default: return "not a code of the updater's exit-code table";
    }
}

const char *RecordCodeNote(int code, char status) {
    if (code == UPDT_ERR_FLASH && status == 'A')
        return "updwatch reports the status record's code; for a refused option the updater itself exits 255";
    return nullptr;
}

static_assert(UPDT_ERR_INSTALL == UPDT_ERR_CAPACITY, "16 has two meanings told apart by the phase");

}  // namespace updwatch
