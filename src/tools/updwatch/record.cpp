#include "record.h"

#include "updater/base/exitcodes.h"
#include "updater/base/phase.h"

namespace updwatch {

bool ParseRecord(std::string_view text, Record *record) {
    if (text.size() < 4 || text[1] != ':') return false;
    char status = text[0];
    if (!UPDTIsPhaseLetter(status)) return false;
    size_t i = 2;
    bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    long number = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9; ++i, ++digits)
        number = number * 10 + (text[i] - '0');
    if (digits == 0 || i >= text.size() || text[i] != ':') return false;
    record->status = status;
    record->number = static_cast<int>(negative ? -number : number);
    return true;
}

const char *PhaseName(char status) {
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
    if (code == UPDTExitCode(UPDT_EXIT::Flash) && status == UPDTPhaseLetter(UPDT_PHASE::Analysis))
        return "updwatch reports the status record's code; for a refused option the updater itself exits 255";
    return nullptr;
}

}  // namespace updwatch
