// What both kinds share: the patch files and the dispatch.
#include "storage.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace storage {

// Builds the patch's files. When dropListLineOf is set, every line of checksum.velm containing
// that name between spaces is dropped. When updater is set, the updater binary is appended as an
// executable. Returns nullopt if the patch cannot be built or the binary reads empty.
std::optional<std::vector<appliance::PatchFile>> PatchFiles(const Setup &setup) {
    auto files = appliance::BuildPatch(setup.patch);
    if (!files) return std::nullopt;
    if (!setup.dropListLineOf.empty()) {
        for (appliance::PatchFile &f : *files) {
            if (f.name != "checksum.velm") continue;
            std::istringstream lines(f.content);
            std::string kept;
            for (std::string line; std::getline(lines, line);)
                if (line.find(" " + setup.dropListLineOf + " ") == std::string::npos) kept += line + "\n";
            f.content = kept;
        }
    }
    if (setup.patch.updater) {
        std::ifstream in(appliance::Appliance::UpdaterBinary(), std::ios::binary);
        std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (binary.empty()) return std::nullopt;
        files->push_back({"updater", binary, 0755, false});
    }
    return files;
}

std::vector<std::string> SplitRecords(const std::string &bytes) {
    // A record tag is a letter, a colon and a signed integer followed by six spaces; only the tag
    // itself, such as "A:-12", is kept, in order of appearance.
    static const std::regex record("([A-Z]:-?[0-9]+):      ");
    std::vector<std::string> out;
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), record), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

Outcome Run(Kind kind, const Setup &setup) {
    return kind == Kind::Simulated ? RunSimulated(setup) : RunMachine(setup);
}

}  // namespace storage
