// What a whole update run leaves behind on the boot partition and around it, for the
// tests that crash runs or give them too little room: whether the boot partition is
// entirely old, entirely new or mixed and verifies, the backup folder, the mount
// point, the boot semaphore and the balance of the install count.
#pragma once

#include <sys/sem.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "platform/boot/bootlock.h"
#include "platform/boot/checksum.h"
#include "patch.h"

namespace bootstate {

constexpr const char kBootDevice[] = "/dev/velmboot2";
constexpr const char kBackupDir[] = "/volume1/velmb@ckup";

using Files = std::map<std::string, std::string>;

/// True when a killed run left the boot partition mounted at "/tmp/bootmnt".
inline bool BootLeftMounted(appliance::Appliance &app) {
    return app.ReadFile("/proc/mounts").value_or("").find(std::string(kBootDevice) + " /tmp/bootmnt ") !=
           std::string::npos;
}

/// Every file of the boot partition's root with its content (without "lost+found"); read
/// through the mount that a killed run left, which holds what the kernel has not written yet.
inline Files ReadBoot(appliance::Appliance &app) {
    Files files;
    if (BootLeftMounted(app)) {
        for (const std::string &name : app.ListDir("/tmp/bootmnt").value_or(std::vector<std::string>{}))
            if (name != "lost+found") files[name] = app.ReadFile("/tmp/bootmnt/" + name).value_or("<unreadable>");
        return files;
    }
    for (const std::string &name : app.ListPartition(kBootDevice).value_or(std::vector<std::string>{}))
        if (name != "lost+found") files[name] = app.ReadPartitionFile(kBootDevice, "/" + name).value_or("<unreadable>");
    return files;
}

/// True when `files` verify against their own "checksum.velm" (copied into the appliance and
/// checked there with the library's verification, which runs the appliance's checksum tool).
inline bool Verifies(appliance::Appliance &app, const Files &files) {
    app.Remove("/tmp/verify");
    for (const auto &[name, content] : files)
        if (!app.WriteFile("/tmp/verify/" + name, content)) return false;
    appliance::InsideResult r = app.RunInside([] { return VELMChecksumVerify("/tmp/verify") == 0 ? 0 : 1; }, 60);
    app.Remove("/tmp/verify");
    return r.completed && r.result == 0;
}

/// The boot images a patch installs, under their partition names.
inline Files PatchImages(const appliance::PatchSpec &patch) {
    return {{"zImage", patch.zImage.value_or("")},
            {"rd.gz", patch.rdGz.value_or("")},
            {"vendor", patch.vender.value_or("")},
            {"grub_cksum.velm", patch.grubCksum.value_or("")}};
}

/// The boot partition's files `now`: "old" (byte for byte what it was, verifying), "new" (the patch's images and a list that
/// verifies them, nothing else), or "mixed: ..." naming the files that are new, changed or missing.
inline std::string ClassifyFiles(const Files &now, const Files &oldBoot, const appliance::PatchSpec &patch,
                                 const std::function<bool(const Files &)> &verifies) {
    if (now == oldBoot) return verifies(now) ? "old" : "old, not verifying";
    Files images = PatchImages(patch);
    bool allNew = now.size() == images.size() + 1 && now.count("checksum.velm");
    std::string detail;
    for (const auto &[name, content] : images) {
        auto found = now.find(name);
        bool isNew = found != now.end() && found->second == content;
        allNew &= isNew;
        if (isNew) detail += " " + name + " new;";
        else if (found == now.end()) detail += " " + name + " missing;";
        else if (oldBoot.count(name) && found->second != oldBoot.at(name)) detail += " " + name + " changed;";
    }
    if (now.count("checksum.velm") && oldBoot.count("checksum.velm") && now.at("checksum.velm") != oldBoot.at("checksum.velm"))
        detail += " list new;";
    if (!detail.empty()) detail.pop_back();
    if (allNew && verifies(now)) return "new";
    return "mixed:" + detail;
}

/// ClassifyFiles on what the appliance's boot partition holds now.
inline std::string Classify(appliance::Appliance &app, const Files &oldBoot, const appliance::PatchSpec &patch) {
    return ClassifyFiles(ReadBoot(app), oldBoot, patch, [&](const Files &files) { return Verifies(app, files); });
}

/// Value of the boot semaphore inside the appliance (1 free, 0 held), or -1 without the set.
inline int SemaphoreValue(appliance::Appliance &app) {
    appliance::InsideResult r = app.RunInside(
        [] {
            int id = semget(VELM_BOOT_SEM_KEY, 1, 0);
            std::printf("%d", id < 0 ? -1 : semctl(id, 0, GETVAL));
            return 0;
        },
        30);
    return r.completed ? std::stoi(r.out.empty() ? "-2" : r.out) : -2;
}

/// Mount entries inside the appliance at "/tmp/bootmnt".
inline int MountsAtMountPoint(appliance::Appliance &app) {
    std::istringstream mounts(app.ReadFile("/proc/mounts").value_or(""));
    int count = 0;
    for (std::string line; std::getline(mounts, line);) count += line.find(" /tmp/bootmnt ") != std::string::npos;
    return count;
}

/// Install count raises minus decrements so far.
inline int InstallCountOf(const std::string &writes) {
    return static_cast<int>(std::count(writes.begin(), writes.end(), '1') - std::count(writes.begin(), writes.end(), '0'));
}
inline int InstallCountRaised(appliance::Appliance &app) { return InstallCountOf(app.InstallFlagWrites()); }

/// "complete backup", "complete backup, restore begun", "incomplete backup" or "no backup".
inline std::string BackupStateOf(bool exists, const std::string &record) {
    if (!exists) return "no backup";
    if (record.empty()) return "incomplete backup";
    return record.find("restoring\n") != std::string::npos ? "complete backup, restore begun" : "complete backup";
}
inline std::string BackupState(appliance::Appliance &app) {
    return BackupStateOf(app.Exists(kBackupDir), app.ReadFile(std::string(kBackupDir) + "/.complete").value_or(""));
}

/// The parts of the description after a kill, in order.
inline std::string DescribeParts(const std::string &partition, const std::string &backup, bool mounted, int semaphore,
                                 int count) {
    return partition + "; " + backup + "; " + (mounted ? "left mounted" : "not mounted") + "; semaphore " +
           std::to_string(semaphore) + "; install count +" + std::to_string(count);
}

/// What the appliance looks like after a kill: partition, backup, mount, semaphore, count.
inline std::string Describe(appliance::Appliance &app, const Files &oldBoot, const appliance::PatchSpec &patch) {
    return DescribeParts(Classify(app, oldBoot, patch), BackupState(app), MountsAtMountPoint(app) > 0,
                         SemaphoreValue(app), InstallCountRaised(app));
}

/// After a run that ended by itself: nothing mounted, the semaphore free, the count balanced.
inline void ExpectSettled(appliance::Appliance &app) {
    EXPECT_EQ(MountsAtMountPoint(app), 0) << app.ReadFile("/proc/mounts").value_or("");
    EXPECT_EQ(SemaphoreValue(app), 1);
    EXPECT_EQ(InstallCountRaised(app), 0) << app.InstallFlagWrites();
}

}  // namespace bootstate
