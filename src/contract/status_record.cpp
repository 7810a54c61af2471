// The status record's one codec.
#include "contract/status_record.h"

#include "contract/phase.h"
#include "platform/core/format.h"

int UPDTStatusRecordFormat(char *buf, size_t size, char status, int number) {
    if (number > 100) number = 100;
    return BoundedFormat(buf, size, "%c:%d:      ", status, number);
}

bool UPDTStatusRecordParse(std::string_view text, UPDT_STATUS_RECORD *record) {
    if (text.size() < 4 || text[1] != ':') return false;
    char status = text[0];
    if (!UPDTIsPhaseLetter(status)) return false;
    size_t i = 2;
    bool negative = text[i] == '-';
    if (negative) ++i;
    long number = 0;
    size_t digits = 0;
    // At most nine digits: every number of a record the program writes fits, and no
    // long run of digits can overflow.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9; ++i, ++digits)
        number = number * 10 + (text[i] - '0');
    if (digits == 0 || i >= text.size() || text[i] != ':') return false;
    record->status = status;
    record->number = static_cast<int>(negative ? -number : number);
    return true;
}
