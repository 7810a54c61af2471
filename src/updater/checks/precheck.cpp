/*
 * Runs the user-facing pre-check and records its outcome as "can_continue" and "reason" keys in
 * the answer file. UPDTPreCheck first locates the language's strings table and removes any earlier
 * answer file. It then reads the running system's record. Builds below 5565 go to
 * VersionNotEnough, which answers "no" with a blocking reason. Otherwise InformUser lists enabled
 * add-on packages in two groups and tests volume space for twice the package extract size. It then
 * answers "yes" with a reason that is empty when there is nothing to tell.
 */
#include "updater/checks/precheck.h"

#include <unistd.h>

#include <cstring>

#include "contract/exitcodes.h"
#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/sharedpath.h"
#include "platform/keyvalue/keyvalue.h"
#include "platform/strlist/strlist.h"
#include "updater/checks/capacityrules.h"
#include "updater/checks/gate.h"
#include "updater/checks/gaterules.h"
#include "updater/checks/sentence.h"
#include "updater/checks/versioninfo.h"

namespace {
constexpr const char kModule[] = "updater_util.c";

// Removed at the start of each run, so early failures leave no answer at all.
constexpr const char kAnswerFile[] = "/tmp/customized_reason";

using Sentence = char[512];

// Reads one sentence of the patch's table; missing or unreadable gives an empty sentence.
void ReadSentence(const char *table, const char *key, Sentence &sentence) {
    memset(sentence, 0, sizeof(Sentence));
    // Below 1 counts as missing; the buffer is cleared again because a failed read may have left
    // partial text.
    if (VLIBCFileGetKeyValue(table, key, sentence, sizeof(Sentence), 0) < 1) {
        VLOG("Failed to find key [0x%04X %s:%d]", VLIBC_ERR_ARGS);
        memset(sentence, 0, sizeof(Sentence));
    }
}

void WriteAnswer(const char *key, const char *value) {
    VELMSharedPathTake(kAnswerFile, VELM_SHARED_KIND::File, true);
    // A failed write is only logged and the check goes on.
    if (VLIBCFileSetKeyValue(kAnswerFile, key, value, nullptr) < 0)
        VLOG("Failed to set key value [0x%04X %s:%d]", VLIBC_ERR_ARGS);
}

// Blocks an old system: true when the pre-check must end here.
bool VersionNotEnough(const char *table, const SYSTEM_VERSION_INFO &sys) {
    VLOG("orgORVOVersion=%d", sys.versionNumber);
    Sentence sentence;
    ReadSentence(table, "not_enough_version", sentence);
    char release[128];
    // The release text is the system's OS name, a blank, then the row's release text for its
    // version number.
    FormatInto(release, "%s %s", sys.osName, UPDTMinRelease(sys.versionNumber).releaseText);
    char reason[4096];
    // The sentence's first "%s" is replaced by the release text.
    UPDTFormatSentence(reason, sizeof reason, sentence, release);
    WriteAnswer("can_continue", "no");
    WriteAnswer("reason", reason);
    // An empty reason (the sentence missing from the table) does not block: the flow goes on to
    // InformUser, which then overwrites "can_continue" with "yes".
    if (reason[0] == '\0') return false;
    VLOG("Version not enough");
    return true;
}

// Appends the list item for a package's display name.
void AppendItem(UniqueStrList &list, const char *displayName) {
    char item[512];
    FormatInto(item, "<li style=\"list-style-position: inside;\">%s</li>", displayName);
    if (VLIBCListAppend(StrListAddress(list), item) < 0) VLOG("Failed to append %s to list", displayName);
}

// The package part of the reason, empty when no listed package is enabled.
void ComposePackageText(const char *table, const UniqueStrList &incompatible, const UniqueStrList &neverSupported,
                        char (&text)[4096]) {
    // Empty text means no listed package is enabled.
    memset(text, 0, sizeof text);
    const bool hasIncompatible = incompatible.get()->count > 0;
    const bool hasNeverSupported = neverSupported.get()->count > 0;
    if (!hasIncompatible && !hasNeverSupported) return;
    Sentence incompatibleDesc, neverSupportDesc;
    ReadSentence(table, "incompatible_desc", incompatibleDesc);
    ReadSentence(table, "never_support_desc", neverSupportDesc);
    // Items are joined with no separator, since each one is already a list element.
    char incompatibleItems[2048] = {}, neverSupportedItems[2048] = {};
    if (VLIBCListDumpToStr(incompatible.get(), "", incompatibleItems, sizeof incompatibleItems) < 0)
        VLOG("Failed to dump incompatible list to string");
    if (VLIBCListDumpToStr(neverSupported.get(), "", neverSupportedItems, sizeof neverSupportedItems) < 0)
        VLOG("Failed to dump never_support list to string");
    if (hasIncompatible && hasNeverSupported)
        FormatInto(text, "%s%s<br>%s%s<br>", incompatibleDesc, incompatibleItems, neverSupportDesc,
                   neverSupportedItems);
    else if (hasIncompatible)
        FormatInto(text, "%s%s<br>", incompatibleDesc, incompatibleItems);
    else
        FormatInto(text, "%s%s<br>", neverSupportDesc, neverSupportedItems);
}

// The checks after the version block; returns the pre-check's result.
UPDT_EXIT InformUser(const char *table, const char *patchDir) {
    UniqueStrList incompatible(VLIBCListAlloc(512));
    UniqueStrList neverSupported(VLIBCListAlloc(512));
    // Allocation failure returns before the answer file is written.
    if (!incompatible || !neverSupported) {
        VLOG("Failed to allocate list");
        VLOG("soft check failed");
        return UPDT_EXIT::PrecheckInform;
    }
    // Rows 0 to 9 are grouped as incompatible, then rows 11 and 10, in that order, as never
    // supported.
    for (size_t i = 0; i < kIncompatibleCount; ++i)
        if (UPDTAddonPackageEnabled(kAddonPackages[i])) AppendItem(incompatible, kAddonPackages[i].displayName);
    for (size_t row : kNeverSupportedRows)
        if (UPDTAddonPackageEnabled(kAddonPackages[row])) AppendItem(neverSupported, kAddonPackages[row].displayName);

    char packageText[4096];
    ComposePackageText(table, incompatible, neverSupported, packageText);

    PATCH_VERSION_INFO patch = {};
    UPDT_EXIT error = UPDT_EXIT::Success;
    // A failed patch read returns without writing an answer, though the package lists are already
    // built.
    if (UPDTGetPatchVersionInfo(patchDir, &patch, &error) != 0) {
        VLOG("Failed to get patch info, errorNum = %d", UPDTExitCode(error));
        VLOG("soft check failed");
        return UPDT_EXIT::PrecheckInform;
    }
    Sentence fullVolumeDesc = {};
    // Saturating, so an absurd extract size becomes INT64_MAX and fails the space test instead of
    // wrapping; an extract size of 500000 KiB needs 1000000.
    const int64_t packageNeed = UPDTSaturatingMul(2, patch.packageExtractSize);
    const bool volumesShort =
        UPDTVolumeSpaceTest(packageNeed, "CheckPackageSizeFullVolume", kModule) != VolumeSpace::Pass;
    if (volumesShort) ReadSentence(table, "full_volume_desc", fullVolumeDesc);

    char reason[4096] = {};
    // A reason is built only when there is package text or a space problem: the package text, then
    // the full-volume sentence, a "<br>", and the confirm sentence.
    if (packageText[0] != '\0' || volumesShort) {
        Sentence confirm;
        ReadSentence(table, "confirm_continue", confirm);
        BoundedFormat(reason, sizeof reason, "%s%s<br>%s", packageText, fullVolumeDesc, confirm);
    }
    // Answers "yes" here in every case: these findings inform the user but do not block.
    WriteAnswer("can_continue", "yes");
    WriteAnswer("reason", reason);
    // Success only when no reason was built.
    if (reason[0] == '\0') return UPDT_EXIT::Success;
    VLOG("Inform user or block update flow");
    return UPDT_EXIT::PrecheckInform;
}

}  // namespace

UPDT_EXIT UPDTPreCheck(const char *patchDir, const char *language) {
    char table[1024];
    // The table is "<patchDir>/texts/<language>/strings".
    FormatInto(table, "%s/texts/%s/strings", patchDir, language);

    unlink(kAnswerFile);
    if (!VLIBCFileIsRegular(table)) {
        VLOG("Failed to get strings! %s[0x%04X %s:%d]", table, VLIBC_ERR_ARGS);
        return UPDT_EXIT::PrecheckInform;
    }
    SYSTEM_VERSION_INFO sys = {};
    UPDT_EXIT error = UPDT_EXIT::Success;
    if (UPDTGetSysVersionInfo("/", &sys, &error) != 0) {
        VLOG("Failed to get system info, errorNum = %d", UPDTExitCode(error));
        VLOG("Failed to parse version to update");
        return UPDT_EXIT::PrecheckInform;
    }
    // Only builds below 5565 look at the minimum release; a true result ends the check there.
    if (sys.buildNumber < kMinReleaseBuildLimit && VersionNotEnough(table, sys)) return UPDT_EXIT::PrecheckInform;
    return InformUser(table, patchDir);
}
