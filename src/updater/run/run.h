// The update run: analysis, hand-over of the root image, the flash step and
// the final status, with the two endings of a failed run in run_end.h.
#pragma once

/// The update run; returns the exit code.
int UPDTUpdateRun(const char *selfPath, bool smallUpdate, bool extractImage, bool alternateFinish);
