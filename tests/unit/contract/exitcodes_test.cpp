/*
 * Checks that the README's exit-code section and the manual page's EXIT STATUS section agree with
 * the exit-code table, and that the phase letter separates the meanings of codes that share a
 * number. ReadSource loads a document from the source tree, ReadmeRows and ManualRows each turn
 * one into a map from code to the text of its row, and Plain normalises both sides so that
 * quoting, case and spacing don't matter. ExpectTheTable then compares in both directions: every
 * table code must have a matching row, and every row must name a known code.
 */
#include "contract/exitcodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string ReadSource(const std::string &relative) {
    std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lower case, without the quoting of Markdown and roff, white space folded.
std::string Plain(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Only the backslash is skipped; the '-' is kept on the next pass, so "\-\-json" becomes
        // "--json".
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;  // roff's "\-" is "-"
        if (c == '`' || c == '"') continue;
        if (isspace(static_cast<unsigned char>(c))) {
            // Runs of white space become a single space, and leading white space is dropped.
            if (!out.empty() && out.back() != ' ') out += ' ';
            continue;
        }
        out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The README's exit-code table: code -> the text of its row.
std::map<int, std::string> ReadmeRows() {
    std::string readme = ReadSource("README.md");
    // The section runs from its heading to the next level-2 heading; when there is none, to is
    // npos and substr takes the rest of the file.
    size_t from = readme.find("## Exit codes"), to = readme.find("\n## ", from + 1);
    std::istringstream section(readme.substr(from, to - from));
    std::map<int, std::string> rows;
    std::smatch m;
    for (std::string line; std::getline(section, line);)
        if (std::regex_match(line, m, std::regex(R"(\| (\d+) \| (.*) \|)"))) rows[std::stoi(m[1])] = Plain(m[2]);
    return rows;
}

// The manual page's EXIT STATUS items (".TP", ".B code", text): code -> the text, macros dropped.
std::map<int, std::string> ManualRows() {
    std::istringstream page(ReadSource("docs/man/updater.8"));
    std::map<int, std::string> rows;
    bool inSection = false;
    int code = -1;
    std::smatch m;
    for (std::string line; std::getline(page, line);) {
        // Every ".SH" line starts a new section, so only the lines under ".SH EXIT STATUS" are
        // collected.
        if (line.rfind(".SH", 0) == 0) {
            inSection = line == ".SH EXIT STATUS";
            code = -1;
            continue;
        }
        if (!inSection) continue;
        if (line == ".TP" || line == ".PP") {
            code = -1;
        } else if (code < 0 && std::regex_match(line, m, std::regex(R"(\.B (\d+))"))) {
            code = std::stoi(m[1]);
        } else if (code >= 0) {
            std::string text = line;
            if (std::regex_match(line, m, std::regex(R"(\.(B|I) (.*))"))) text = m[2];
            if (std::regex_match(line, m, std::regex(R"(\.(BR|IR) (.*))"))) {
                text = m[2];
                // For example, ".BR foo (8)" becomes "foo(8)".
                text.erase(std::remove(text.begin(), text.end(), ' '), text.end());  // alternating fonts, no space
            }
            rows[code] += text + " ";
        }
    }
    for (auto &[c, text] : rows) text = Plain(text);
    return rows;
}

// Each document has a row for every code of the table, saying what the table says, and no other code.
void ExpectTheTable(const std::map<int, std::string> &rows, const char *document) {
    ASSERT_FALSE(rows.empty()) << document;
    for (const UPDT_EXIT_MEANING &meaning : kUpdtExitMeanings) {
        auto row = rows.find(meaning.code);
        ASSERT_NE(row, rows.end()) << document << " has no row for " << meaning.code;
        // Containment rather than equality lets a row say more than the table does.
        EXPECT_NE(row->second.find(Plain(meaning.text)), std::string::npos)
            << document << ", code " << meaning.code << ": \"" << row->second << "\" does not say \"" << meaning.text
            << "\"";
    }
    // In the other direction, each listed code must be known to the table, looked up here with
    // phase 'P'.
    for (const auto &[code, text] : rows)
        EXPECT_STRNE(UPDTExitCodeMeaning(code, 'P'), kUpdtExitUnknown) << document << " lists " << code;
}

TEST(ExitCodeTable, ReadmeSaysWhatTheTableSays) { ExpectTheTable(ReadmeRows(), "README.md"); }

TEST(ExitCodeTable, ManualPageSaysWhatTheTableSays) { ExpectTheTable(ManualRows(), "updater.8"); }

TEST(ExitCodeTable, ThePhaseTellsTheTwoMeaningsOf16And21Apart) {
    EXPECT_STRNE(UPDTExitCodeMeaning(UPDTExitCode(UPDT_EXIT::Capacity), 'A'), UPDTExitCodeMeaning(UPDTExitCode(UPDT_EXIT::Install), 'P'));
    EXPECT_STRNE(UPDTExitCodeMeaning(UPDTExitCode(UPDT_EXIT::Flash), 'A'), UPDTExitCodeMeaning(UPDTExitCode(UPDT_EXIT::Flash), 'P'));
    // Phase 'C' gives the Flash code the same meaning it has in phase 'P'.
    EXPECT_STREQ(UPDTExitCodeMeaning(UPDTExitCode(UPDT_EXIT::Flash), 'C'), UPDTExitCodeMeaning(UPDTExitCode(UPDT_EXIT::Flash), 'P'));
    EXPECT_STREQ(UPDTExitCodeMeaning(4, 'A'), kUpdtExitUnknown);
}

}  // namespace
