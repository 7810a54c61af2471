// The crash points of the boot partition update: where a full update run is killed
// (SIGKILL to the program and its children just before a call of theirs takes place),
// what the appliance looks like right after, and the runs that follow. One table for
// both kinds of appliance: the simulated one (bootcrash_test.cpp) and the virtual
// machine (tests/device_scenarios/bootcrash_machine_test.cpp).
//
// A point is named by what happens to the files and devices, not by the command that
// does it: "open-write PATH" (a file opened to be written, by `cp`, a shell's redirection
// or the program itself), "unlink PATH", "fsync PATH", "sync", "sleep SECONDS" (the
// events of a watched run, appliance::WatchOptions). A point whose event no longer
// happens fails its row ("no event matched") instead of silently killing nowhere.
#pragma once

#include <cctype>
#include <ostream>
#include <string>

namespace crashpoints {

struct CrashPoint {
    const char *label;
    const char *event;       // the event to kill at (a shell pattern that matches it as a whole)
    int occurrence;          // which matching event
    bool failingRun;         // the killed run is a failing update (a point of the rollback)
    bool failingAfter;       // the runs after the kill: the failing update (26, old), a failing
                             // install (16, old), a good update (0, new); else the good update
    const char *afterKill;   // what the appliance looks like right after the kill
    bool staleRootImage = false;  // the old boot partition also holds a root image ("hda1.tgz")
                                  // for the install to remove
};

/// The root image an older system may have left on its boot partition.
inline constexpr const char kStaleRootImage[] = "hda1.tgz";

inline const CrashPoint kPoints[] = {
    {"backup of rd.gz", "open-write /volume1/velmb@ckup/rd.gz", 1, false, false,
     "old; incomplete backup; left mounted; semaphore 1; install count +1"},
    {"backup copied, before its sync and completion mark", "sync", 1, false, false,
     "old; incomplete backup; left mounted; semaphore 1; install count +1"},
    {"backup flushed, before its completion mark", "fsync /volume1/velmb@ckup/.complete.*", 1, false, false,
     "old; incomplete backup; left mounted; semaphore 1; install count +1"},
    {"install of zImage", "open-write /tmp/bootmnt/zImage", 1, false, false,
     "old; complete backup; left mounted; semaphore 1; install count +1"},
    {"install of rd.gz", "open-write /tmp/bootmnt/rd.gz", 1, false, false,
     "mixed: zImage new; complete backup; left mounted; semaphore 1; install count +1"},
    {"install of grub_cksum.velm", "open-write /tmp/bootmnt/grub_cksum.velm", 1, false, false,
     "mixed: rd.gz new; vendor new; zImage new; complete backup; left mounted; semaphore 1; install count +1"},
    {"removal of hda1.tgz", "unlink /tmp/bootmnt/hda1.tgz", 1, false, false,
     "mixed: grub_cksum.velm new; rd.gz new; vendor new; zImage new; complete backup; left mounted; semaphore 1; "
     "install count +1",
     true},
    {"installed files written, before their flush", "fsync /dev/velmboot2", 1, false, false,
     "mixed: grub_cksum.velm new; rd.gz new; vendor new; zImage new; complete backup; left mounted; semaphore 1; "
     "install count +1"},
    {"copy of the list", "open-write /tmp/bootmnt/checksum.velm", 1, false, false,
     "mixed: grub_cksum.velm new; rd.gz new; vendor new; zImage new; complete backup; left mounted; semaphore 1; "
     "install count +1"},
    {"list written, before its flush", "fsync /dev/velmboot2", 2, false, false,
     "new; complete backup; left mounted; semaphore 1; install count +1"},
    {"pause before verification", "sleep 5", 1, false, false,
     "new; complete backup; not mounted; semaphore 1; install count +0"},
    {"factory partition: copy of the boot loader", "open-write /tmp/bootmnt/EFI/boot/VelmBootLoader.efi", 1, false,
     false, "new; complete backup; left mounted; semaphore 1; install count +1"},
    // The decompressed root image is created: whoever decompresses, the kill comes before it exists.
    {"root-image decompression", "open-write /volume1/VelmUpgrade.tar", 1, false, false,
     "new; complete backup; not mounted; semaphore 1; install count +0"},
    // The backup of the old set outlives the killed run: a later failing run rolls back to it.
    {"root-image decompression, then failing runs", "open-write /volume1/VelmUpgrade.tar", 1, false, true,
     "new; complete backup; not mounted; semaphore 1; install count +0"},
    // The rollback writes each file a second time in its run, after the install.
    {"rollback: restore of zImage", "open-write /tmp/bootmnt/zImage", 2, true, true,
     "new; complete backup, restore begun; left mounted; semaphore 1; install count +1"},
    {"rollback: restore of rd.gz", "open-write /tmp/bootmnt/rd.gz", 2, true, true,
     "mixed: grub_cksum.velm new; rd.gz new; vendor new; list new; complete backup, restore begun; left mounted; "
     "semaphore 1; install count +1"},
    {"rollback: files restored, before their flush", "fsync /dev/velmboot2", 3, true, true,
     "mixed: list new; complete backup, restore begun; left mounted; semaphore 1; install count +1"},
    {"rollback: restore of the list", "open-write /tmp/bootmnt/checksum.velm", 2, true, true,
     "mixed: list new; complete backup, restore begun; left mounted; semaphore 1; install count +1"},
    {"rollback: list restored, before its flush", "fsync /dev/velmboot2", 4, true, true,
     "old; complete backup, restore begun; left mounted; semaphore 1; install count +1"},
};

inline void PrintTo(const CrashPoint &point, std::ostream *out) { *out << point.label; }

/// The point's label as a test name (letters and digits only).
inline std::string TestName(const CrashPoint &point) {
    std::string name;
    for (const char *c = point.label; *c; ++c)
        if (isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
}

}  // namespace crashpoints
