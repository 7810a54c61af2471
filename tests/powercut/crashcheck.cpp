// Host checks of a crash state.
#include "crashcheck.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>
#include <sstream>
#include <vector>

#include "support/run_program.h"

namespace crashcheck {

namespace {

constexpr const char kFsckVfat[] = "/usr/sbin/fsck.vfat";
constexpr const char kMcopy[] = "/usr/bin/mcopy";
constexpr const char kE2fsck[] = "/usr/sbin/e2fsck";
constexpr const char kDumpe2fs[] = "/usr/sbin/dumpe2fs";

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

bool ReadFatTree(const std::string &image, Files &files, std::string &error) {
    // Set once, before any caller starts threads (setenv is not safe beside them).
    if (!getenv("MTOOLS_SKIP_CHECK")) setenv("MTOOLS_SKIP_CHECK", "1", 1);
    TempDir scratch;
    const std::string to = scratch / "root";
    std::filesystem::create_directory(to);
    ProgramResult r = RunProgram({kMcopy, "-s", "-n", "-p", "-Q", "-i", image, "::/", to + "/"}, scratch);
    files.clear();
    std::error_code ec;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(to, ec))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), to).string()] = ReadFile(entry.path().string());
    if (r.exitCode != 0 || ec) {
        error = "mcopy ended " + std::to_string(r.exitCode) + ": " + r.out + r.err + ec.message();
        return false;
    }
    return true;
}

namespace {

bool VerifyOnce(const Files &files, const std::string &updpatch) {
    TempDir dir;
    std::vector<std::string> listed;
    for (const auto &[path, content] : files) {
        const std::filesystem::path at = std::filesystem::path(dir.path()) / path;
        std::filesystem::create_directories(at.parent_path());
        WriteFile(at.string(), content);
        if (at.filename() == "checksum.velm") listed.push_back(at.parent_path().string());
    }
    if (listed.empty()) return false;
    // 3: the list verifies and the folder also holds names it does not list (the boot
    // partition's EFI folder beside the root list), which the appliance's verifier accepts.
    for (const std::string &folder : listed) {
        const int code = RunProgram({updpatch, "verify", folder}, dir).exitCode;
        if (code != 0 && code != 3) return false;
    }
    return true;
}

}  // namespace

bool Verifies(const Files &files, const std::string &updpatch) {
    // A table meets the same few sets again and again (the old set, the new one): each set is
    // verified once per process. Known by two 64-bit digests of the tool, paths and contents.
    std::pair<uint64_t, size_t> key{0xcbf29ce484222325ULL, 0};
    auto add = [&key](const std::string &text) {
        for (unsigned char c : text) key.first = (key.first ^ c) * 0x100000001b3ULL;
        key.first = (key.first ^ 0xff) * 0x100000001b3ULL;  // the end of a field
        key.second = key.second * 31 + std::hash<std::string>{}(text);
    };
    add(updpatch);
    for (const auto &[path, content] : files) {
        add(path);
        add(content);
    }
    static std::mutex lock;
    static std::map<std::pair<uint64_t, size_t>, bool> known;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto at = known.find(key); at != known.end()) return at->second;
    }
    const bool verifies = VerifyOnce(files, updpatch);
    std::lock_guard<std::mutex> guard(lock);
    known.emplace(key, verifies);
    return verifies;
}

std::string Ext4Findings(const std::string &image) {
    TempDir dir;
    const std::string copy = dir / "ext4.img";
    std::error_code ec;
    if (!std::filesystem::copy_file(image, copy, ec)) return "cannot copy " + image + ": " + ec.message();
    return Ext4FindingsInPlace(copy);
}

std::string Ext4FindingsInPlace(const std::string &copy) {
    TempDir dir;
    // The journal replayed as a mount would replay it, when it needs that: e2fsck's journal-only
    // pass (debugfs would first read the bitmaps, which may not match before the replay), in
    // preen mode so that it repairs nothing that is not safe to repair unasked.
    auto needsRecovery = [&] {
        ProgramResult features = RunProgram({kDumpe2fs, "-h", copy}, dir);
        return features.exitCode != 0 || features.out.find("needs_recovery") != std::string::npos;
    };
    if (needsRecovery()) {
        // Preen mode: what it may not fix without asking ends the pass with a complaint.
        ProgramResult replay = RunProgram({kE2fsck, "-p", "-E", "journal_only", copy}, dir);
        if (replay.exitCode > 1 || needsRecovery())
            return "journal replay ended " + std::to_string(replay.exitCode) + ": " + replay.out + replay.err;
    }
    ProgramResult r = RunProgram({kE2fsck, "-fn", copy}, dir);
    if (r.exitCode == 0) return "";
    return "e2fsck -fn ended " + std::to_string(r.exitCode) + ": " + r.out + r.err;
}

std::string Classify(const Files &now, const Files &oldFiles, const Files &newFiles, const std::string &updpatch) {
    if (now == oldFiles) return Verifies(now, updpatch) ? "old" : "old, not verifying";
    bool asNew = now.size() == newFiles.size();
    std::map<std::string, const char *> changes;  // by path, so the description reads in order
    for (const auto &[path, content] : now) {
        auto wanted = newFiles.find(path);
        const bool list = std::filesystem::path(path).filename() == "checksum.velm";
        asNew &= wanted != newFiles.end() && (list || wanted->second == content);
        auto was = oldFiles.find(path);
        if (was == oldFiles.end()) changes[path] = "added";
        else if (was->second != content)
            changes[path] = wanted != newFiles.end() && wanted->second == content ? "new" : "changed";
    }
    for (const auto &[path, content] : oldFiles)
        if (!now.count(path)) changes[path] = "missing";
    std::string detail;
    for (const auto &[path, word] : changes) detail += " " + path + " " + word + ";";
    if (asNew && Verifies(now, updpatch)) return "new";
    if (!detail.empty()) detail.pop_back();
    return "mixed:" + detail;
}

}  // namespace crashcheck
