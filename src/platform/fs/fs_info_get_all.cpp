#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_mount_table.h"

namespace {
constexpr const char kModule[] = "fs_info_get_all.c";

struct TypeByMagic {
    long magic;
    int32_t code;
};
// Codes by statfs type number, after the type texts "ext4" (2) and "fuse.glusterfs" (10).
constexpr TypeByMagic kTypesByMagic[] = {
    {0x4D44, 0},      {0xEF53, 1},     {0x01021994, 1}, {0x9123683E, 3}, {0x2FC12FC1, 4},
    {0x5346544E, 5},  {0x65735546, 5}, {0xFF534D42, 6}, {0x482B, 7},     {0x9660, 8},
    {0x15013346, 9},  {0x24051905, 11}, {0x61756673, 13}, {0x6969, 14},  {0x2011BAB0, 18},
};

// The type code of a mount entry, or -1 for a file system outside the table.
int32_t TypeCode(const char *typeText, long magic) {
    if (strcmp(typeText, "ext4") == 0) return 2;
    if (strcmp(typeText, "fuse.glusterfs") == 0) return 10;
    for (const TypeByMagic &t : kTypesByMagic) {
        if (static_cast<uint32_t>(t.magic) == static_cast<uint32_t>(magic)) return t.code;
    }
    return -1;
}

// Which outcome a matched entry had.
enum class Made { kRecord, kDropped, kNoMemory };

// Builds the record of one matched entry into out (left empty when the entry is dropped).
Made MakeRecord(const char *path, const mntent &entry, UniqueHeap<FS_INFO> &out) {
    UniqueHeap<FS_INFO> info(static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO))));
    if (!info) {
        VLOG("Failed to calloc for %s", path);
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return Made::kNoMemory;
    }
    FS_INFO *fs = info.get();
    CopyInto(fs->path, path);
    CopyInto(fs->device, entry.mnt_fsname);
    fs->access = (strncmp(entry.mnt_opts, "ro", 2) == 0 || strstr(entry.mnt_opts, "corrupt")) ? 2 : 1;
    struct statfs st {};
    if (statfs(path, &st) != 0) {
        VLOG("Failed to statfs %s", path);
        return Made::kDropped;
    }
    fs->available = static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_bavail);
    fs->total = static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_blocks);
    fs->freeInodes = static_cast<int64_t>(st.f_ffree);
    fs->totalInodes = static_cast<int64_t>(st.f_files);
    fs->type = TypeCode(entry.mnt_type, static_cast<long>(st.f_type));
    if (fs->type < 0) return Made::kDropped;
    out = std::move(info);
    return Made::kRecord;
}

// The slot of the item equal to mountPoint, searched from `start` with wrap-around; -1 if none.
int FindSlot(const VLIBC_STR_LIST *paths, int start, const char *mountPoint) {
    for (int k = 0; k < paths->count; ++k) {
        int slot = (start + k) % paths->count;
        if (strcmp(paths->items[slot], mountPoint) == 0) return slot;
    }
    return -1;
}

// The pointer array being filled: its records and the array itself are freed
// with it unless handed over.
class InfoSlots {
public:
    explicit InfoSlots(int count)
        // An array of pointers: each slot is sizeof(FS_INFO *).
        : count_(count),
          slots_(static_cast<FS_INFO **>(calloc(count > 0 ? count : 1, sizeof(FS_INFO *)))) {}  // NOLINT(bugprone-sizeof-expression)
    ~InfoSlots() {
        if (!slots_) return;
        for (int i = 0; i < count_; ++i) free(slots_[i]);
        free(slots_);
    }
    InfoSlots(const InfoSlots &) = delete;
    InfoSlots &operator=(const InfoSlots &) = delete;

    explicit operator bool() const { return slots_ != nullptr; }
    /// Puts the record (or nothing) into the slot, replacing an earlier one.
    void Put(int slot, UniqueHeap<FS_INFO> record) {
        free(slots_[slot]);
        slots_[slot] = record.release();
    }
    /// The number of slots holding a record.
    int Filled() const {
        int filled = 0;
        for (int i = 0; i < count_; ++i) filled += slots_[i] ? 1 : 0;
        return filled;
    }
    /// Hands the array and its records over to the caller.
    [[nodiscard]] FS_INFO **release() { return std::exchange(slots_, nullptr); }

private:
    int count_;
    FS_INFO **slots_;
};
}  // namespace

int FSInfoGetAll(VLIBC_STR_LIST *paths, FS_INFO ***out) {
    if (!paths || !out) {
        VLOG("null input found in FSInfoGetAll()");
        if (out) *out = nullptr;
        return -1;
    }
    *out = nullptr;
    UniqueMountTable table = MountTableOpen();
    if (!table) {
        VLOG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int count = paths->count;
    InfoSlots slots(count);
    if (!slots) {
        VLOG("Failed to calloc for FS_INFO pointer array");
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    mntent entry{};
    char buf[4096];
    int start = 0;
    while (count > 0 && MountTableNext(table.get(), &entry, buf)) {
        int slot = FindSlot(paths, start, entry.mnt_dir);
        if (slot < 0) continue;
        start = slot;
        UniqueHeap<FS_INFO> record;
        if (MakeRecord(paths->items[slot], entry, record) == Made::kNoMemory) return -1;
        // The last entry of a mount point decides what is mounted there.
        slots.Put(slot, std::move(record));
    }

    int mounted = slots.Filled();
    *out = slots.release();
    return mounted;
}
