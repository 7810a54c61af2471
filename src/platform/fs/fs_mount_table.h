// Reading "/proc/mounts" for the mount-table queries: the reentrant entry
// reader with a 4096-byte line buffer; aufs entries are skipped.
#pragma once

#include <mntent.h>

#include <cstdio>

#include "platform/core/unique.h"

struct MountTableTraits {
    static FILE *Invalid() { return nullptr; }
    static void Close(FILE *f) { endmntent(f); }
};
/// The open mount table, closed with endmntent.
using UniqueMountTable = UniqueHandle<FILE *, MountTableTraits>;

/// Opens "/proc/mounts"; invalid on failure (errno set).
UniqueMountTable MountTableOpen();

/// Reads the next entry that is not of type "aufs" into entry (strings in buf); false at the end.
bool MountTableNext(FILE *table, mntent *entry, char (&buf)[4096]);
