// Files and directories that the program shares with other programs at fixed
// names in the world-writable "/tmp" (the status and message files, the
// pre-check answer, the dual-head markers, the boot mount point). Anything a
// local user left there beforehand (a link, FIFO, socket, device, their own
// file or directory, a hard link) is removed and made anew before the program
// first writes or trusts the name. In the sticky "/tmp" nobody else can then
// remove or rename what the program made.
#pragma once

/// What a shared name must be.
enum class VELM_SHARED_KIND {
    File,       ///< a regular file of ours with one link, writable by us alone; made empty, 0644
    Directory,  ///< a directory of ours (closed to others when it was not); made 0755
};

/// The outcome of VELMSharedPathTake.
enum class VELM_SHARED_TAKE {
    Ours,    ///< a file or directory of ours of that kind is at the name now
    Absent,  ///< nothing is there (asked not to create)
    Failed,  ///< it could not be removed or made (logged; errno says why)
};

/// Takes the shared name `path` as `kind`: anything else there is removed, with one log
/// line naming what it was and whose; a directory of someone else's that is not empty
/// cannot be removed (Failed). With `create` a missing name is then made. Never follows
/// a link and never opens anything that could block.
VELM_SHARED_TAKE VELMSharedPathTake(const char *path, VELM_SHARED_KIND kind, bool create);
