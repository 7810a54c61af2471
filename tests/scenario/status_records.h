// Status records of a run as the scenario tests compare them.
#pragma once

#include <string>
#include <vector>

using Records = std::vector<std::string>;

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
