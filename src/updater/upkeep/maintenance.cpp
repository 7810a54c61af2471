// The database dump and the service reason reset.
#include "updater/upkeep/maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/keyvalue/keyvalue.h"
#include "platform/proc/proc.h"
#include "platform/servicecfg/servicecfg.h"
#include "platform/strlist/strlist.h"
#include "updater/checks/versioninfo.h"

const char kUpdtDumpScriptPath[] = "/tmp/.@DDPGDUMP.sh";
const char kUpdtDumpScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/velm/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/velm/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/velm/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > ${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

static_assert(sizeof kUpdtDumpScript - 1 == 431, "the dump script is 431 bytes");

namespace {
constexpr const char kModule[] = "updater.c";
constexpr long kFirstBuildWithoutDump = 5874;
constexpr const char kUpgradeReason[] = "orvo-upgrade";
constexpr const char kResetBuild[] = "7135";

// Writes the script into a new file that nobody else can have planted: an old
// file or link is removed first and the new one is created exclusively,
// without following links, readable and runnable by root only. False with errno.
bool WriteDumpScript() {
    unlink(kUpdtDumpScriptPath);
    UniqueFd fd(open(kUpdtDumpScriptPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) return false;
    if (fchmod(fd.get(), 0700) != 0) return false;
    if (!ProcWriteAll(fd.get(), kUpdtDumpScript, sizeof kUpdtDumpScript - 1)) return false;
    return close(fd.release()) == 0;
}

bool RunDumpScript() {
    if (!WriteDumpScript()) {
        VLOG("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    struct stat st;
    if (lstat(kUpdtDumpScriptPath, &st) == 0 && VLIBCExec("/bin/sh", kUpdtDumpScriptPath, nullptr) == 0) return true;
    VLOG("failed to dump database[0x%04X %s:%d]", VLIBC_ERR_ARGS);
    return false;
}

// Removes the tag from one package service's custom list; failures are logged.
void ResetOne(const char *service, VLIBC_STR_LIST **reasons) {
    VLIBCListClear(*reasons);
    if (VELMServiceCfgConfigInfoGet(service, SERVICE_CFG_INFO_CUSTOM, reasons) < 0) {
        VLOG("Failed to get info of %s [0x%04X %s:%d]", service, VLIBC_ERR_ARGS);
        return;
    }
    int index = VLIBCListFind(*reasons, kUpgradeReason);
    if (index < 0) return;
    if (!VLIBCListRemove(*reasons, index) || VELMServiceCfgConfigInfoSet(service, SERVICE_CFG_INFO_CUSTOM, *reasons) < 0) {
        VLOG("Failed to reset %s [0x%04X %s:%d]", service, VLIBC_ERR_ARGS);
    }
}
}  // namespace

void UPDTDumpDatabase() {
    char build[256] = {};
    if (UPDTInstalledBuildRead(build) != UPDT_BUILD_READ::Read) {
        VLOG("Failed to get build number");
    } else if (UPDTBuildNumberValue(build) >= kFirstBuildWithoutDump) {
        unlink(kUpdtDumpScriptPath);
        return;
    } else if (RunDumpScript()) {
        unlink(kUpdtDumpScriptPath);
        return;
    }
    unlink(kUpdtDumpScriptPath);
    VLOG("Failed to dump pgsql database.");
}

void UPDTResetServiceReason(const char *build) {
    VLOG("Start reset reason for v.%s ", build);
    // Both lists may move while they grow, so the holder frees whatever they point to at the end.
    VLIBC_STR_LIST *services = VLIBCListAlloc(1024);
    VLIBC_STR_LIST *reasons = services ? VLIBCListAlloc(1024) : nullptr;
    ScopeExit freeLists([&] {
        VLIBCListFree(services);
        VLIBCListFree(reasons);
    });
    if (!services || !reasons) {
        VLOG("Failed to alloc list [0x%04X %s:%d]", VLIBC_ERR_ARGS);
        return;
    }
    if (VELMServiceEnum(&services) < 0) {
        VLOG("Failed to enum service [0x%04X %s:%d]", VLIBC_ERR_ARGS);
        return;
    }
    for (int i = 0; i < services->count; ++i) {
        const char *service = VLIBCListGet(services, i);
        if (!service || !VELMServiceIsPackage(service)) continue;
        ResetOne(service, &reasons);
    }
}

void UPDTResetServiceReasonForInstalledBuild() {
    char build[16] = {};
    // An unreadable build number is reported on its own: there is no build to speak of.
    if (UPDTInstalledBuildRead(build) == UPDT_BUILD_READ::Unreadable) {
        VLOG("Failed to get build number [0x%04X %s:%d]", VLIBC_ERR_ARGS);
        return;
    }
    if (strcmp(build, kResetBuild) == 0) {
        UPDTResetServiceReason(build);
    } else {
        VLOG("No need to reset reason for v.%s ", build);
    }
}
