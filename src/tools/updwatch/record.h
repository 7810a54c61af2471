// The updater's status record ("%c:%d:" and six blanks at the start of
// "/tmp/update.progress") as the viewer reads it: the phase in words, whether
// the run has ended, with which exit code, and what that code means.
#pragma once

#include "contract/status_record.h"

namespace updwatch {

/// A status record, parsed by the program's own codec (UPDTStatusRecordParse).
using Record = UPDT_STATUS_RECORD;

/// The phase in words: "analysis", "boot partition", "hand-over" or "done".
const char *PhaseName(char status);

/// True for a failure record (a negative number: the run has ended with that code).
inline bool IsFailure(const Record &r) { return r.number < 0; }
/// True for the characters of the finished phase.
bool IsFinishedStatus(char status);
/// True for the success record ('R' or 'S' with 0), written when the run has succeeded.
inline bool IsSuccess(const Record &r) { return IsFinishedStatus(r.status) && r.number == 0; }

/// The exit code of an ended run: the negated number of a failure record, 0 for success.
inline int RunCode(const Record &r) { return r.number < 0 ? -r.number : 0; }

/// What an exit code of the update run means, from the updater's exit-code table; the phase
/// tells the two meanings of 16 and of 21 apart.
const char *ExitCodeMeaning(int code, char status);

/// What to add to the outcome where the status record's code is not what the updater itself
/// exits with: a refused option leaves "A:-21" but the program exits 255. nullptr elsewhere.
const char *RecordCodeNote(int code, char status);

}  // namespace updwatch
