// The tools' exit-status table against their manual pages: every status a tool ends with is
// on its page, and the page names no other.
#include "exit_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The statuses of a page's EXIT STATUS items (".TP", ".B status").
std::set<int> PageStatuses(const std::string &page) {
    std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/docs/man/" + page);
    std::set<int> statuses;
    bool inSection = false, item = false;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0) inSection = line == ".SH EXIT STATUS";
        if (!inSection) continue;
        if (item && std::regex_match(line, m, std::regex(R"(\.B (\d+))"))) statuses.insert(std::stoi(m[1]));
        item = line == ".TP";
    }
    return statuses;
}

TEST(ToolExitStatus, EveryPageListsExactlyItsToolsStatuses) {
    for (const std::string tool : {"updpatch", "updwatch"}) {
        SCOPED_TRACE(tool);
        std::set<int> table;
        for (const tools::ExitStatusRow &row : tools::kExitStatusTable) {
            std::istringstream names(row.tools);
            for (std::string name; names >> name;)
                if (name == tool) table.insert(row.status);
        }
        EXPECT_FALSE(table.empty());
        EXPECT_EQ(PageStatuses(tool + ".1"), table);
    }
    // The usage status is the conventional one, outside the updater's codes.
    EXPECT_EQ(tools::kExitUsage, 64);
}

}  // namespace
