// "build": makes a patch folder from a folder of boot files, a root image and
// the VERSION keys, with its checksum list. The folder appears complete or not
// at all: it is assembled under a temporary name, verified, then renamed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "minisign.h"
#include "version_keys.h"

namespace updpatch {

struct BuildRequest {
    std::string bootDir;      ///< folder of boot files (zImage, rd.gz, grub_cksum.velm, ...) and texts/, packages/
    std::string rootImage;    ///< root image, carried as "hda1.tgz"; none when empty
    std::string updater;      ///< the program, carried as "updater"; none when empty (only with noUpdater)
    bool updaterDefault = false;  ///< `updater` is the default place, not a path the user gave
    VersionKeys keys;         ///< the VERSION keys
    bool trailer = false;     ///< end the list with the "# Velmcksum" trailer
    uint64_t seed = 0;        ///< seed of the sample positions
    std::optional<time_t> epoch;  ///< time of the files the tool writes itself (SOURCE_DATE_EPOCH)
    std::string outDir;       ///< the patch folder to make; must not exist
    /// With a key: the manifest of SHA-256 sums and its signature, the sums taken in the copy's pass.
    const minisign::SecretKey *signingKey = nullptr;
};

/// Builds the patch. Returns the exit status (exit_status.h): kExitOk built, kExitFailed the
/// built list does not verify, kExitBadInput bad input or a write failure (nothing is left behind).
int BuildCommand(const BuildRequest &request, FILE *out, FILE *err);

}  // namespace updpatch
