// The phases of an update run as the status record shows them: the first
// character of every record in "/tmp/update.progress". WARNING: the letters
// are interface; the user interface and updwatch read them.
#pragma once

/// Phase letter of a status record.
enum class UPDT_PHASE : char {
    Analysis = 'A',    ///< checks before anything changes; also a refused option
    Flash = 'P',       ///< the boot and factory partitions and the BIOS
    PostAction = 'C',  ///< System Migration backup and the root-image hand-over
    Done = 'R',        ///< the end of a run
    DoneAlt = 'S',     ///< the end of a run started with "-s"
};

/// The letter written into the status record.
constexpr char UPDTPhaseLetter(UPDT_PHASE phase) { return static_cast<char>(phase); }

/// True for a letter that names a phase: the first character of a well-formed record.
constexpr bool UPDTIsPhaseLetter(char letter) {
    switch (static_cast<UPDT_PHASE>(letter)) {
        case UPDT_PHASE::Analysis:
        case UPDT_PHASE::Flash:
        case UPDT_PHASE::PostAction:
        case UPDT_PHASE::Done:
        case UPDT_PHASE::DoneAlt: return true;
    }
    return false;
}

/// True for the letters of a run's end ('R', or 'S' for a run started with "-s").
constexpr bool UPDTIsDonePhase(char letter) {
    return letter == UPDTPhaseLetter(UPDT_PHASE::Done) || letter == UPDTPhaseLetter(UPDT_PHASE::DoneAlt);
}
