#include "platform/boot/bootlock.h"

// A constant of the platform build: this platform always has boot partitions.
int VELMBootPartitionsExist() { return 1; }
