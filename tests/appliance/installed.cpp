// Ready-made descriptions of an installed system and a matching patch.
#include "installed.h"

#include "platform/boot/checksum.h"

namespace appliance {
namespace {

/// Files plus their "checksum.velm" (positions fixed by `seed`).
std::vector<FileSpec> WithList(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &files,
                               uint64_t seed) {
    std::vector<FileSpec> out;
    std::string list;
    for (const auto &[name, content] : files) {
        out.push_back({dir + name, content});
        // The position passed is (seed × 7919) modulo the content length, or 0 for empty content.
        // For example, seed 3 with "installed kernel image\n" (23 bytes) gives 23757 % 23 = 21.
        // The seed advances by one per file, so each file gets a different position.
        list += ChecksumLine(name, content, content.empty() ? 0 : (seed * 7919) % content.size());
        ++seed;
    }
    // The checksum list file comes last and lists only the files passed in this call.
    out.push_back({dir + VELM_CHECKSUM_LIST, list});
    return out;
}

}  // namespace

Config InstalledSystem() {
    Config config;
    VolumeSpec volume;
    volume.sizeKiB = 256 * 1024;
    config.volumes = {volume};
    PartitionSpec boot;
    boot.sizeKiB = 16 * 1024;
    // The boot partition's four files all get entries in one checksum list at the partition root.
    boot.files = WithList("", {{"zImage", "installed kernel image\n"},
                               {"rd.gz", "installed ramdisk image\n"},
                               {"vendor", "installed vendor data\n"},
                               {"grub_cksum.velm", "installed grub checksum data\n"}},
                          3);
    config.bootPartition = boot;
    PartitionSpec factory;
    factory.sizeKiB = 8 * 1024;
    factory.files = WithList("EFI/boot/", {{"VelmBootLoader.efi", "installed boot loader\n"}}, 5);
    // grub.conf and GRUB_VER are added outside WithList, so neither appears in any checksum list.
    factory.files.push_back({"EFI/boot/grub.conf", "timeout=0\n"});
    // This second call gives the factory partition another checksum list at its root, separate
    // from the one in EFI/boot/.
    for (FileSpec &f : WithList("", {{"startup.nsh", "installed startup script\n"},
                                     {"FvUpdateSpi.efi", "installed flash updater\n"}},
                                9))
        factory.files.push_back(f);
    factory.files.push_back({"GRUB_VER", "GRUB_VERSION=\"3\"\n"});
    config.factoryPartition = factory;
    DiskSpec disk;
    disk.partitions = {{2048, 4980480, 0xfd}, {4982528, 4194304, 0xfd}, {9176832, 7600384, 0xfd}};
    config.disk = disk;
    return config;
}

PatchSpec MatchingPatch() {
    PatchSpec recipe;
    recipe.zImage = "new kernel image, release 6.2\n";
    recipe.rdGz = "new ramdisk image, release 6.2\n";
    recipe.vender = "new vendor data\n";
    recipe.grubCksum = "new grub checksum data\n";
    recipe.bootLoaderEfi = "new boot loader\n";
    recipe.startupNsh = "new startup script\n";
    recipe.fvUpdateSpiEfi = "new flash updater\n";
    recipe.grubVer = "GRUB_VERSION=\"4\"\n";
    recipe.biosRom = "new BIOS image\n";
    // The patch also holds a BIOS image, the hda1 size and an "enu" text, which the installed
    // system does not describe.
    recipe.hda1Bytes = 256 * 1024;
    recipe.texts["enu"] = "confirm_continue=\"Do you want to continue?\"\n";
    return recipe;
}

Config UpgradeableSystem() {
    Config config = InstalledSystem();
    config.version = "majorversion=\"6\"\n"
                     "minorversion=\"1\"\n"
                     "productversion=\"6.1\"\n"
                     "buildphase=\"0\"\n"
                     "buildnumber=\"7300\"\n"
                     "smallfixnumber=\"0\"\n";
    // The system partition holds a file system, so that the System Migration backup has a place.
    config.disk->systemFiles = std::vector<FileSpec>{{".velm/.keep", ""}};
    return config;
}

PatchSpec UpgradePatch() {
    PatchSpec recipe = MatchingPatch();
    // Only the build number changes, from the installed 7300 to 7400; every other version field
    // stays the same.
    recipe.version["buildnumber"] = "7400";
    return recipe;
}

}  // namespace appliance
