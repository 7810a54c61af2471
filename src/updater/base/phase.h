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
