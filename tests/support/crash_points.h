// The crash points of the boot partition update: where a full update run is killed
// (SIGKILL at an exec call, pause or flush of the program or its children), what the
// appliance looks like right after, and the runs that follow. One table for both
// kinds of appliance: the simulated one (bootcrash_test.cpp) and the virtual machine
// (tests/storage/bootcrash_machine_test.cpp).
#pragma once

#include <cctype>
#include <ostream>
#include <string>

namespace crashpoints {

struct CrashPoint {
    const char *label;
    const char *match;       // text of the event ("exec ARGV", "sleep N", "fsync PATH") to kill at
    int occurrence;          // which matching event
    bool failingRun;         // the killed run is a failing update (a point of the rollback)
    bool failingAfter;       // the runs after the kill: the failing update (26, old), a failing
                             // install (16, old), a good update (0, new); else the good update
    const char *afterKill;   // what the appliance looks like right after the kill
};

inline const CrashPoint kPoints[] = {
    {"backup of rd.gz", "cp -f '/tmp/bootmnt'/'rd.gz' ", 1, false, false,
     "old; incomplete backup; left mounted; semaphore 1; install count +1"},
    {"backup copied, before its sync and completion mark", "exec sh -c /bin/sync", 1, false, false,
     "old; incomplete backup; left mounted; semaphore 1; install count +1"},
    {"backup flushed, before its completion mark", "fsync /volume1/velmb@ckup/.complete.", 1, false, false,
     "old; incomplete backup; left mounted; semaphore 1; install count +1"},
    {"install of zImage", "/bin/cp -f 'zImage' '/tmp/bootmnt'", 1, false, false,
     "old; complete backup; left mounted; semaphore 1; install count +1"},
    {"install of rd.gz", "/bin/cp -f 'rd.gz' '/tmp/bootmnt'", 1, false, false,
     "mixed: zImage new; complete backup; left mounted; semaphore 1; install count +1"},
    {"install of grub_cksum.velm", "/bin/cp -f 'grub_cksum.velm' '/tmp/bootmnt'", 1, false, false,
     "mixed: rd.gz new; vendor new; zImage new; complete backup; left mounted; semaphore 1; install count +1"},
    {"removal of hda1.tgz", "rm -f '/tmp/bootmnt'/'hda1.tgz'", 1, false, false,
     "mixed: grub_cksum.velm new; rd.gz new; vendor new; zImage new; complete backup; left mounted; semaphore 1; "
     "install count +1"},
    {"installed files written, before their flush", "fsync /dev/velmboot2", 1, false, false,
     "mixed: grub_cksum.velm new; rd.gz new; vendor new; zImage new; complete backup; left mounted; semaphore 1; "
     "install count +1"},
    {"copy of the list", "/bin/cp -f '/tmp/updater.", 1, false, false,
     "mixed: grub_cksum.velm new; rd.gz new; vendor new; zImage new; complete backup; left mounted; semaphore 1; "
     "install count +1"},
    {"list written, before its flush", "fsync /dev/velmboot2", 2, false, false,
     "new; complete backup; left mounted; semaphore 1; install count +1"},
    {"pause before verification", "sleep 5", 1, false, false,
     "new; complete backup; not mounted; semaphore 1; install count +0"},
    {"factory partition: copy of the boot loader", "cp -af 'VelmBootLoader.efi'", 1, false, false,
     "new; complete backup; left mounted; semaphore 1; install count +1"},
    {"root-image decompression", "xz -cd", 1, false, false, "new; complete backup; not mounted; semaphore 1; install count +0"},
    // The backup of the old set outlives the killed run: a later failing run rolls back to it.
    {"root-image decompression, then failing runs", "xz -cd", 1, false, true,
     "new; complete backup; not mounted; semaphore 1; install count +0"},
    {"rollback: restore of zImage", "'/volume1/velmb@ckup/zImage' '/tmp/bootmnt", 1, true, true,
     "new; complete backup, restore begun; left mounted; semaphore 1; install count +1"},
    {"rollback: restore of rd.gz", "'/volume1/velmb@ckup/rd.gz' '/tmp/bootmnt", 1, true, true,
     "mixed: grub_cksum.velm new; rd.gz new; vendor new; list new; complete backup, restore begun; left mounted; "
     "semaphore 1; install count +1"},
    {"rollback: files restored, before their flush", "fsync /dev/velmboot2", 3, true, true,
     "mixed: list new; complete backup, restore begun; left mounted; semaphore 1; install count +1"},
    {"rollback: restore of the list", "'/volume1/velmb@ckup/checksum.velm' '/tmp/bootmnt", 1, true, true,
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
