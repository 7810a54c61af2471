// What both kinds share: the patch files and the dispatch.
#include "device_scenario.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace storage {

std::optional<std::vector<appliance::PatchFile>> PatchFiles(const Setup &setup) {
    auto files = appliance::BuildPatch(setup.patch);
    if (!files) return std::nullopt;
    if (!setup.dropListLineOf.empty()) {
        for (appliance::PatchFile &f : *files) {
            if (f.name != "checksum.velm") continue;
            std::istringstream lines(f.content);
            std::string kept;
            // Rebuilds the list line by line, keeping a line only if the dropped name does not
            // appear with a blank on each side; for example, "rd.gz" removes the line whose name
            // field is rd.gz but keeps the lines for zImage and vendor.
            for (std::string line; std::getline(lines, line);)
                if (line.find(" " + setup.dropListLineOf + " ") == std::string::npos) kept += line + "\n";
            // Each kept line gets a "\n" appended, so the edited list ends with a newline even if
            // the built one did not.
            f.content = kept;
        }
    }
    if (setup.patch.updater) {
        std::ifstream in(appliance::Appliance::UpdaterBinary(), std::ios::binary);
        std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An unreadable or empty updater binary fails the whole patch rather than giving a patch
        // without the updater.
        if (binary.empty()) return std::nullopt;
        // Mode 0755 makes the copied updater executable once it is written into the patch
        // directory.
        files->push_back({"updater", binary, 0755, false});
    }
    return files;
}

bool VerifiesOnHost(const std::map<std::string, std::string> &files) {
    auto list = files.find("checksum.velm");
    if (list == files.end() || list->second.empty()) return false;
    std::istringstream lines(list->second);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string crc, size, name;
        uint64_t key = 0;
        // A line with fewer than four fields or a non-numeric key fails the whole list, and so
        // does a blank line inside it.
        if (!(fields >> crc >> size >> name >> key)) return false;
        // With a 100-byte file and key 130, the sample position is 30. A key below the size is
        // rejected before the unsigned subtraction could wrap. A line matches only if ChecksumLine
        // returns exactly that line plus its newline.
        auto file = files.find(name);
        // The key is the file's size plus the sample's position.
        if (file == files.end() || key < file->second.size() ||
            appliance::ChecksumLine(name, file->second, key - file->second.size()) != line + "\n")
            return false;
    }
    // An absent or empty list has already returned false, so true needs at least one matching
    // line.
    return true;
}

std::vector<std::string> SplitRecords(const std::string &bytes) {
    // The pattern is a capital letter, a colon, an optionally negative number, a colon and six
    // blanks; only the part before the second colon is kept. For example, "P:10:      S:-1:      "
    // gives "P:10" and "S:-1". Bytes that fit no record are skipped.
    static const std::regex record("([A-Z]:-?[0-9]+):      ");
    std::vector<std::string> out;
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), record), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// The machine kind is honoured only when STORAGE_IN_MACHINE is defined; otherwise either kind runs
// simulated.
Outcome Run(Kind kind, const Setup &setup) {
#ifdef STORAGE_IN_MACHINE
    if (kind == Kind::Machine) return RunMachine(setup);
#endif
    // Builds without the machine appliance (sanitized, fuzz) instantiate the simulated kind only.
    return RunSimulated(setup);
}

}  // namespace storage
