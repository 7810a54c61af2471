/*
 * Opens "/dev/velmbios" for reading and writing.
 */
#include <fcntl.h>

#include "hw.h"

// Returns open's descriptor, or -1 with errno set.
int VELMBiosOpen() { return open("/dev/velmbios", O_RDWR); }
