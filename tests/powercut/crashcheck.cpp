// Host checks of a crash state.
#include "crashcheck.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "../tools/run_program.h"

namespace crashcheck {

namespace {

constexpr const char kFsckVfat[] = "/usr/sbin/fsck.vfat";
constexpr const char kMcopy[] = "/usr/bin/mcopy";
constexpr const char kE2fsck[] = "/usr/sbin/e2fsck";
constexpr const char kDebugfs[] = "/usr/sbin/debugfs";

/// Lines of fsck.vfat -n output that say nothing is wrong but the dirty bit.
bool HarmlessFsckLine(const std::string &line, const std::string &image) {
    return line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.rfind("Dirty bit is set.", 0) == 0 ||
           line == " Automatically removing dirty bit." || line == "Leaving filesystem unchanged." ||
           (line.rfind(image + ": ", 0) == 0 && line.find(" files, ") != std::string::npos);
}

}  // namespace

bool CutPartition(const std::string &disk, uint64_t offset, uint64_t length, const std::string &out) {
    std::ifstream in(disk, std::ios::binary);
    std::ofstream to(out, std::ios::binary | std::ios::trunc);
    if (!in || !to) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> buffer(1 << 20);
    uint64_t left = length ? length : UINT64_MAX;
    while (left > 0 && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buffer.size())));
        std::streamsize got = in.gcount();
        if (got <= 0) break;
        to.write(buffer.data(), got);
        left -= static_cast<uint64_t>(got);
    }
    return (length == 0 || left == 0) && static_cast<bool>(to.flush());
}

std::string FatFindings(const std::string &image) {
    TempDir scratch;
    ProgramResult r = RunProgram({kFsckVfat, "-n", image}, scratch);
    if (r.exitCode < 0 || r.exitCode > 1) return "fsck.vfat ended " + std::to_string(r.exitCode) + ": " + r.out + r.err;
    std::string findings;
    std::istringstream lines(r.out + r.err);
    for (std::string line; std::getline(lines, line);)
        if (!HarmlessFsckLine(line, image)) findings += line + "\n";
    if (findings.empty() && r.exitCode != 0 && (r.out + r.err).find("Dirty bit is set.") == std::string::npos)
        return "fsck.vfat ended 1 without a finding it names";
    return findings;
}

bool ReadFatRoot(const std::string &image, Files &files, std::string &error) {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    TempDir scratch;
    const std::string to = scratch / "root";
    std::filesystem::create_directory(to);
    ProgramResult r = RunProgram({kMcopy, "-s", "-n", "-p", "-Q", "-i", image, "::/", to + "/"}, scratch);
    files.clear();
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(to, ec)) {
        const std::string name = entry.path().filename().string();
        files[name] = entry.is_directory() ? "<directory>" : ReadFile(entry.path().string());
    }
    if (r.exitCode != 0) {
        error = "mcopy ended " + std::to_string(r.exitCode) + ": " + r.out + r.err;
        return false;
    }
    return true;
}

bool Verifies(const Files &files, const std::string &updpatch) {
    TempDir dir;
    for (const auto &[name, content] : files) WriteFile(dir / name, content);
    ProgramResult r = RunProgram({updpatch, "verify", dir.path()}, dir);
    return r.exitCode == 0;
}

std::string Ext4Findings(const std::string &image) {
    TempDir dir;
    const std::string copy = dir / "ext4.img";
    std::error_code ec;
    if (!std::filesystem::copy_file(image, copy, ec)) return "cannot copy " + image + ": " + ec.message();
    // The journal replayed as a mount would, and nothing else repaired (e2fsck's journal-only
    // pass also repairs what it finds).
    ProgramResult replay = RunProgram({kDebugfs, "-w", "-R", "journal_run", copy}, dir);
    std::string complaints = replay.err;
    if (complaints.rfind("debugfs ", 0) == 0) complaints.erase(0, complaints.find('\n') + 1);
    if (replay.exitCode != 0 || !complaints.empty())
        return "journal replay ended " + std::to_string(replay.exitCode) + ": " + replay.out + complaints;
    ProgramResult r = RunProgram({kE2fsck, "-fn", copy}, dir);
    if (r.exitCode == 0) return "";
    return "e2fsck -fn ended " + std::to_string(r.exitCode) + ": " + r.out + r.err;
}

std::string Classify(const Files &now, const Files &oldFiles, const Files &newFiles, const std::string &updpatch) {
    if (now == oldFiles) return Verifies(now, updpatch) ? "old" : "old, not verifying";
    bool allNew = now.size() == newFiles.size() + 1 && now.count("checksum.velm");
    std::string detail;
    for (const auto &[name, content] : newFiles) {
        auto found = now.find(name);
        const bool isNew = found != now.end() && found->second == content;
        allNew &= isNew;
        if (isNew) detail += " " + name + " new;";
        else if (found == now.end()) detail += " " + name + " missing;";
        else if (oldFiles.count(name) && found->second != oldFiles.at(name)) detail += " " + name + " changed;";
    }
    for (const auto &[name, content] : now)
        if (!newFiles.count(name) && !oldFiles.count(name)) detail += " " + name + " unknown;";
    if (now.count("checksum.velm") && oldFiles.count("checksum.velm") && now.at("checksum.velm") != oldFiles.at("checksum.velm"))
        detail += " list new;";
    if (!detail.empty()) detail.pop_back();
    if (allNew && Verifies(now, updpatch)) return "new";
    return "mixed:" + detail;
}

}  // namespace crashcheck
