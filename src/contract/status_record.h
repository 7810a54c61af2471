// The status record at the start of "/tmp/update.progress": the phase letter, the
// number and six blanks ("%c:%d:      "). WARNING: the format is interface; the
// user interface polls it and updwatch reads it. This is its one codec: the
// program writes records with UPDTStatusRecordFormat, every reader parses them
// with UPDTStatusRecordParse.
#pragma once

#include <cstddef>
#include <string_view>

/// One status record.
struct UPDT_STATUS_RECORD {
    char status = 0;  ///< the phase letter ('A', 'P', 'C', 'R' or 'S')
    int number = 0;   ///< percent of the phase, or the negated exit code of a failure
};

/// Room for the longest record ("R:-2147483648:" and six blanks) and its NUL.
inline constexpr size_t UPDT_STATUS_RECORD_SIZE = 32;

/// Formats the record "%c:%d:      " into buf (a number above 100 lowered to 100); snprintf's result.
int UPDTStatusRecordFormat(char *buf, size_t size, char status, int number);

/// Parses the record at the start of text (the bytes of the status file; what follows
/// the record's second ':' is not read). False when there is none: an empty file, a
/// letter that names no phase, or a record cut while it was being written.
bool UPDTStatusRecordParse(std::string_view text, UPDT_STATUS_RECORD *record);
