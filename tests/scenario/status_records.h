// Status records of a run as the scenario tests compare them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contract/status_record.h"

using Records = std::vector<std::string>;

/// The records of a watched run's status events ("status BYTES": the status file's bytes
/// with the record just written at their start), in the order written, as "A:10", "P:0", ...
/// Each is read with the program's own codec, and its bytes must be exactly what that
/// codec writes: anything else shows as "malformed BYTES" and fails the comparison.
inline Records StatusRecords(const std::vector<std::string> &events) {
    constexpr std::string_view kPrefix = "status ";
    Records out;
    for (const std::string &e : events) {
        if (e.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        const std::string_view bytes = std::string_view(e).substr(kPrefix.size());
        UPDT_STATUS_RECORD r;
        char written[UPDT_STATUS_RECORD_SIZE] = {};
        if (UPDTStatusRecordParse(bytes, &r)) UPDTStatusRecordFormat(written, sizeof written, r.status, r.number);
        if (written[0] == 0 || bytes.substr(0, std::string_view(written).size()) != written) {
            out.push_back("malformed " + std::string(bytes));
            continue;
        }
        out.push_back(std::string(1, r.status) + ":" + std::to_string(r.number));
    }
    return out;
}

/// The records of a run with its decompression progress ('C', 0 to 69 after 'C', 0) left out.
inline Records WithoutProgress(const Records &records) {
    Records out;
    bool postAction = false;
    for (const std::string &r : records) {
        if (postAction && r[0] == 'C' && r[2] != '-' && std::stoi(r.substr(2)) < 70) continue;
        if (r == "C:0") postAction = true;
        out.push_back(r);
    }
    return out;
}
