/*
 * Turns a status record's phase letter and code into what the viewer shows: the phase in words,
 * whether the phase is a finished one, the code's meaning from the updater's exit-code table
 * (looked up by code and phase), and an extra note where needed.
 */
#include "record.h"

#include "contract/exitcodes.h"
#include "contract/phase.h"

namespace updwatch {

const char *PhaseName(char status) {
    // A letter that is no phase is caught before the cast.
    if (!UPDTIsPhaseLetter(status)) return "unknown";
    switch (static_cast<UPDT_PHASE>(status)) {
        case UPDT_PHASE::Analysis: return "analysis";
        case UPDT_PHASE::Flash: return "boot partition";
        case UPDT_PHASE::PostAction: return "hand-over";
        case UPDT_PHASE::Done:
        case UPDT_PHASE::DoneAlt: return "done";
    }
    return "unknown";
}

bool IsFinishedStatus(char status) { return UPDTIsDonePhase(status); }

// The updater's own table: the phase tells the two meanings of 16 and of 21 apart.
const char *ExitCodeMeaning(int code, char status) { return UPDTExitCodeMeaning(code, status); }

const char *RecordCodeNote(int code, char status) {
    // Only the Flash exit code in an analysis record gets a note, because a refused option leaves
    // that code in the record while the process exits 255.
    if (code == UPDTExitCode(UPDT_EXIT::Flash) && status == UPDTPhaseLetter(UPDT_PHASE::Analysis))
        return "updwatch reports the status record's code; for a refused option the updater itself exits 255";
    return nullptr;
}

}  // namespace updwatch
