// Assembling a partitioned disk image with sfdisk and the partition images' bytes.
#include "disk.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "../tools/run_program.h"

namespace powercut {

namespace {

// Partitions start at this boundary and are rounded up to it, e.g. 2048 sectors of 512 bytes.
constexpr uint64_t kMiB = 1024 * 1024;

// Opening `to` for both reading and writing requires it to exist and leaves its length and other
// bytes as they are, so the table and the other partitions survive.
bool CopyInto(const std::string &from, const std::string &to, uint64_t offset) {
    std::ifstream in(from, std::ios::binary);
    std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
    if (!in || !out) return false;
    out.seekp(static_cast<std::streamoff>(offset));
    std::vector<char> buffer(kMiB);
    // The last read stops short at end of file but still reports its bytes in gcount, so the tail
    // is written too.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) out.write(buffer.data(), in.gcount());
    }
    return static_cast<bool>(out.flush());
}

}  // namespace

bool AssembleDisk(const std::vector<PartitionImage> &parts, const std::string &out, std::vector<Extent> &extents,
                  std::string &error) {
    extents.clear();
    std::string script = "label: dos\nlabel-id: 0x0e1b2c3d\nunit: sectors\n";
    uint64_t next = kMiB;
    for (const PartitionImage &p : parts) {
        std::error_code ec;
        const uint64_t size = std::filesystem::file_size(p.image, ec);
        // The table counts in 512-byte sectors, so an empty image or one with a partial sector is
        // refused.
        if (ec || size == 0 || size % 512) {
            error = p.image + ": no partition image (" + ec.message() + ")";
            return false;
        }
        extents.push_back({next, size});
        script += "start=" + std::to_string(next / 512) + ", size=" + std::to_string(size / 512) + ", type=" + p.type + "\n";
        // Worked example: next 1 MiB plus a size of 3 MiB + 512 bytes rounds up to 5 MiB, the next
        // partition's start.
        next = (next + size + kMiB - 1) / kMiB * kMiB;
    }
    std::error_code ec;
    { std::ofstream create(out, std::ios::binary | std::ios::trunc); }
    // The file reaches its full length before sfdisk runs, so every partition in the script lies
    // within it.
    std::filesystem::resize_file(out, next, ec);
    if (ec) {
        error = out + ": " + ec.message();
        return false;
    }
    TempDir scratch;
    WriteFile(scratch / "layout", script);
    // sfdisk reads its script from standard input; the names are arguments, not command text.
    ProgramResult r = RunProgram({"/bin/sh", "-c", "exec /usr/sbin/sfdisk -q \"$0\" < \"$1\"", out, scratch / "layout"}, scratch);
    if (r.exitCode != 0) {
        error = "sfdisk ended " + std::to_string(r.exitCode) + ": " + r.out + r.err;
        return false;
    }
    // The images go in after sfdisk, at offsets of 1 MiB or more, clear of the table.
    for (size_t i = 0; i < parts.size(); ++i)
        if (!CopyInto(parts[i].image, out, extents[i].offset)) {
            error = "cannot copy " + parts[i].image + " into " + out;
            return false;
        }
    return true;
}

}  // namespace powercut
