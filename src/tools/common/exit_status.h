// The exit statuses of the tools, by name. They are interface: scripts and the appliance's
// upgrade machinery act on them. updpatch(1) and updwatch(1) list them, and a test checks
// both pages against this table. A command returns one of these names, never a literal.
#pragma once

namespace tools {

enum ExitStatus : int {
    kExitOk = 0,        ///< success (updpatch verify: every entry verifies, every file is listed)
    kExitFailed = 1,    ///< the list does not verify, or the built list does not (updpatch)
    kExitBadInput = 2,  ///< bad input, or a file or folder that cannot be read or written (updpatch)
    kExitUnlisted = 3,  ///< the list verifies, but the folder holds names it leaves out (updpatch verify)
    kExitUnsigned = 4,       ///< verify --key: the patch has no manifest or no signature
    kExitOtherKey = 5,       ///< verify --key: the signature is by another key
    kExitBadSignature = 6,   ///< verify --key: the manifest, the signature or its trusted comment was changed
    kExitSumsDiffer = 7,     ///< verify --key: a file is changed, missing or not in the manifest
    /// An unusable command line (both tools). 64 is the conventional "usage" status and no
    /// code of the updater's exit-code table, so updwatch, which exits with the run's code,
    /// stays unambiguous.
    kExitUsage = 64,
    kExitTimeout = 124,  ///< nothing changed for the --timeout period (updwatch)
};

/// One row of the table: the status, the tools that end with it, and what it means.
struct ExitStatusRow {
    ExitStatus status;
    const char *tools;  ///< "updpatch", "updwatch" or "updpatch updwatch"
    const char *meaning;
};

inline constexpr ExitStatusRow kExitStatusTable[] = {
    {kExitOk, "updpatch updwatch", "success"},
    {kExitFailed, "updpatch", "the checksum list does not verify"},
    {kExitBadInput, "updpatch", "bad input, or a file that cannot be read or written"},
    {kExitUnlisted, "updpatch", "the list verifies, but the folder holds names it leaves out"},
    {kExitUnsigned, "updpatch", "verify --key: the patch is not signed"},
    {kExitOtherKey, "updpatch", "verify --key: the patch is signed by another key"},
    {kExitBadSignature, "updpatch", "verify --key: the signature does not verify"},
    {kExitSumsDiffer, "updpatch", "verify --key: a file differs from the signed manifest"},
    {kExitUsage, "updpatch updwatch", "the command line cannot be used"},
    {kExitTimeout, "updwatch", "nothing changed for the --timeout period"},
};

}  // namespace tools
