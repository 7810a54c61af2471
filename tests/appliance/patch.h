// The patch builder: writes an update patch directory into an appliance from
// a description, with a correct checksum list "checksum.velm" (the checksum
// tool's line, the position key and the sample value of every listed file).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"

namespace appliance {

/// A further file of a patch; `listed` files get a line in "checksum.velm".
struct PatchFile {
    std::string name;     ///< path relative to the patch directory
    std::string content;
    mode_t mode = 0644;
    bool listed = false;
};

/// What a patch holds. Every optional file is left out when nullopt.
struct PatchSpec {
    /// "VERSION" keys (written as key="value" in this order of the map); remove keys to test their absence.
    std::map<std::string, std::string> version = DefaultVersion();
    /// Raw "VERSION" content used instead of `version` when set.
    std::optional<std::string> versionText;
    /// The built updater as "updater" (listed).
    bool updater = true;
    /// Boot files, listed.
    std::optional<std::string> zImage = std::string("new kernel image\n");
    std::optional<std::string> rdGz = std::string("new ramdisk image\n");
    std::optional<std::string> vender;                        ///< "vender" (vendor data)
    std::optional<std::string> grubCksum = std::string("grub checksum data\n");  ///< "grub_cksum.velm"
    /// Size in bytes of the uncompressed content of "hda1.tgz" (real xz data, listed).
    std::optional<uint64_t> hda1Bytes = 4096;
    /// Fill "hda1.tgz"'s content with pseudo-random bytes (hardly compressible) instead of zeros.
    bool hda1Random = false;
    /// Factory partition files, listed: "VelmBootLoader.efi", "startup.nsh", "FvUpdateSpi.efi", "grub.conf".
    std::optional<std::string> bootLoaderEfi, startupNsh, fvUpdateSpiEfi, grubConf;
    /// "GRUB_VER" content, e.g. "GRUB_VERSION=4\n" (listed).
    std::optional<std::string> grubVer;
    /// BIOS images "bios.ROM" and "bios_r2.ROM" (listed).
    std::optional<std::string> biosRom, biosRomR2;
    /// Files of the "packages" folder (name -> content).
    std::map<std::string, std::string> packages;
    /// "indexdb.txz" and "velmhdpack_img.txz" (raw content, not listed).
    std::optional<std::string> indexdb, hdpackImg;
    /// Sentence tables "texts/<language>/strings" (language -> content).
    std::map<std::string, std::string> texts;
    /// The marker "noflashupdate".
    bool noFlashUpdate = false;
    /// Further files.
    std::vector<PatchFile> extra;
    /// End "checksum.velm" with a correct "# Velmcksum" trailer.
    bool trailer = false;
    /// Seed of the sample positions.
    uint32_t seed = 1;

    /// Every key of a patch "VERSION": release 6.2 build 4300, small extract sizes.
    static std::map<std::string, std::string> DefaultVersion();
};

/// CRC-32 of ISO 8802-3 (the value of "cksum -o 3" and of zlib's crc32).
uint32_t Crc32Of(const std::string &data);

/// The sample of `content` for the requested position: {read position, sample value}.
std::pair<uint64_t, uint64_t> ChecksumSample(const std::string &content, uint64_t requested);

/// One file line of "checksum.velm": "CRC SIZE NAME KEY VALUE\n" with the sample taken at `requested`.
std::string ChecksumLine(const std::string &name, const std::string &content, uint64_t requested);

/// The trailer "# Velmcksum SIZES KEYS VALUES\n" for the file lines in `lines`.
std::string ChecksumTrailer(const std::string &lines);

/// Content of every file of the patch (path relative to the patch directory), with "checksum.velm".
/// "hda1.tgz" is compressed with xz (the host's, which the simulated appliance shares).
std::optional<std::vector<PatchFile>> BuildPatch(const PatchSpec &recipe);

/// Writes the patch into directory `dir` inside the appliance (and the updater when asked).
bool WritePatch(Appliance &app, const std::string &dir, const PatchSpec &recipe);

}  // namespace appliance
