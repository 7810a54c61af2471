// Boot partition access: the boot semaphore, the kernel install count and the
// mounts of the boot and factory partitions at "/tmp/bootmnt".
#pragma once

/// Platform query: whether the unit has boot partitions (always 1 here).
int VELMBootPartitionsExist();
