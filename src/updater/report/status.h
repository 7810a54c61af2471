// Status reporting: the status record in "/tmp/update.progress" that the user
// interface polls, and time-stamped lines in "/var/log/velmupdate.log".
#pragma once

#include "contract/phase.h"

/// Writes the record "%c:%d:      " (number above 100 lowered to 100), retries on; result ignored.
void UPDTSetProgress(char status, int number);
/// UPDTSetProgress with the phase's letter.
inline void UPDTSetProgress(UPDT_PHASE phase, int number) { UPDTSetProgress(UPDTPhaseLetter(phase), number); }
/// Writes text at the start of path under a non-blocking exclusive flock
/// (21 tries, 337 us apart, when retry is set). 0; -1 open; -2 lock; -3 write.
int UPDTFileWriteLocked(const char *path, const char *text, bool retry);
/// Appends "<local time>\t<text>" to the update log. NULL does nothing.
void UPDTLog(const char *text);
