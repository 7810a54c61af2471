// The patch builder.
#include "patch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "platform/proc/proc.h"
#include "crc32.h"
#include "platform/boot/checksum.h"

namespace appliance {

// A std::map writes VERSION in key order, not in the order given here.
std::map<std::string, std::string> PatchSpec::DefaultVersion() {
    return {{"unique", "orvo_x86_vs100"},
            {"majorversion", "6"},
            {"minorversion", "2"},
            {"productversion", "6.2"},
            {"buildphase", "0"},
            {"buildnumber", "4300"},
            {"extractsize", "1024"},
            {"packageextractsize", "0"},
            {"indexdbextractsize", "0"},
            {"velmhdpackimgextractsize", "0"}};
}

// The checksum starts from a CRC of 0.
uint32_t Crc32Of(const std::string &data) {
    return tools::Crc32(0, data.data(), data.size());
}

// The sample is the sum of up to four unsigned bytes starting at the read position. Example: 10
// bytes with 8 requested gives 11 ≥ 10, so the window moves back to 4 and sums bytes 4 to 7.
// Content of 3 bytes with any request up to 3 starts at 0 and sums the three bytes. Empty content
// gets a fixed pair.
std::pair<uint64_t, uint64_t> ChecksumSample(const std::string &content, uint64_t requested) {
    const uint64_t size = content.size();
    if (size == 0) return {0, 2767};
    uint64_t at;
    if (requested + 3 < size) at = requested;
    else if (requested <= 3) at = size < 4 ? 0 : size - 4;
    else at = requested - 4;
    uint64_t value = 0;
    for (uint64_t i = at; i < at + 4 && i < size; ++i) value += static_cast<unsigned char>(content[i]);
    return {at, value};
}

std::string ChecksumLine(const std::string &name, const std::string &content, uint64_t requested) {
    auto [at, value] = ChecksumSample(content, requested);
    std::ostringstream line;
    // The key is the size plus the read position: 10 bytes read at 4 give key 14.
    line << Crc32Of(content) << ' ' << content.size() << ' ' << name << ' ' << content.size() + at << ' ' << value
         << '\n';
    return line.str();
}

std::string ChecksumTrailer(const std::string &lines) {
    unsigned long long sizes = 0, keys = 0, values = 0;
    std::istringstream in(lines);
    std::string crc, name;
    unsigned long long size, key, value;
    // The CRC column is read as text and not summed. Parsing stops at the first line that does not
    // fit the five-column form.
    while (in >> crc >> size >> name >> key >> value) {
        sizes += size;
        keys += key;
        values += value;
    }
    return "# Velmcksum " + std::to_string(sizes) + " " + std::to_string(keys) + " " + std::to_string(values) + "\n";
}

namespace {

std::string VersionText(const PatchSpec &recipe) {
    // When versionText is set, it is written as it stands.
    if (recipe.versionText) return *recipe.versionText;
    std::string text;
    for (const auto &[key, value] : recipe.version) text += key + "=\"" + value + "\"\n";
    return text;
}

/// "hda1.tgz": the raw content compressed with the host's xz (the appliance runs the same one).
std::optional<std::string> Hda1(const PatchSpec &recipe) {
    // Zeros unless random. The same seed gives the same bytes, so the packed file can be built
    // again.
    std::string raw(*recipe.hda1Bytes, '\0');
    if (recipe.hda1Random) {
        std::mt19937 gen(recipe.seed);
        for (char &c : raw) c = static_cast<char>(gen());
    }
    char scratch[] = "/tmp/patch-hda1.XXXXXX";
    int fd = mkstemp(scratch);
    if (fd < 0) return std::nullopt;
    bool written = write(fd, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size());
    close(fd);
    std::optional<std::string> packed;
    if (written) {
        // The compressed output is kept only when xz exits with 0. The scratch file is removed
        // either way.
        UniquePipe xz(VLIBCPopen("/usr/bin/xz", "r", "-z", "-c", "-0", "-T1", scratch, static_cast<char *>(nullptr)));
        std::string out;
        char buf[65536];
        for (size_t n; xz && (n = fread(buf, 1, sizeof buf, xz.get())) > 0;) out.append(buf, n);
        if (xz && VLIBCPclose(xz.release()) == 0) packed = std::move(out);
    }
    unlink(scratch);
    return packed;
}

}  // namespace

std::optional<std::vector<PatchFile>> BuildPatch(const PatchSpec &recipe) {
    std::vector<PatchFile> files;
    // Every file a patch carries to the system partition has a line in the list, as the
    // System Migration backup collects them: "VERSION", "updater", "GRUB_VER", BIOS images.
    files.push_back({"VERSION", VersionText(recipe), 0644, true});
    auto add = [&](const char *name, const std::optional<std::string> &content, bool listed) {
        if (content) files.push_back({name, *content, 0644, listed});
    };
    add("zImage", recipe.zImage, true);
    add("rd.gz", recipe.rdGz, true);
    add("vender", recipe.vender, true);
    add("grub_cksum.velm", recipe.grubCksum, true);
    if (recipe.hda1Bytes) {
        std::optional<std::string> hda1 = Hda1(recipe);
        if (!hda1) return std::nullopt;
        files.push_back({"hda1.tgz", *hda1, 0644, true});
    }
    add("VelmBootLoader.efi", recipe.bootLoaderEfi, true);
    add("startup.nsh", recipe.startupNsh, true);
    add("FvUpdateSpi.efi", recipe.fvUpdateSpiEfi, true);
    add("grub.conf", recipe.grubConf, true);
    add("GRUB_VER", recipe.grubVer, true);
    add("bios.ROM", recipe.biosRom, true);
    add("bios_r2.ROM", recipe.biosRomR2, true);
    add("indexdb.txz", recipe.indexdb, false);
    add("velmhdpack_img.txz", recipe.hdpackImg, false);
    for (const auto &[name, content] : recipe.packages) files.push_back({"packages/" + name, content, 0644, false});
    for (const auto &[lang, content] : recipe.texts) files.push_back({"texts/" + lang + "/strings", content, 0644, false});
    if (recipe.noFlashUpdate) files.push_back({"noflashupdate", "", 0644, false});
    for (const PatchFile &f : recipe.extra) files.push_back(f);

    // One generator seeded from the recipe gives every listed file its position in list order.
    // Adding or removing a listed file therefore moves the positions of every file after it.
    std::mt19937 gen(recipe.seed);
    std::string list;
    auto addLine = [&](const std::string &name, const std::string &content) {
        uint64_t requested = content.empty() ? 0 : gen() % content.size();
        list += ChecksumLine(name, content, requested);
    };
    for (const PatchFile &f : files)
        if (f.listed) addLine(f.name, f.content);
    if (recipe.updater) {
        std::ifstream in(Appliance::UpdaterBinary(), std::ios::binary);
        std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // When the updater cannot be opened, the stream has failed without reaching eof, so the
        // patch is not built.
        if (!in.good() && !in.eof()) return std::nullopt;
        addLine("updater", binary);
    }
    // The trailer sums only the lines built so far, and the list itself gets no line.
    if (recipe.trailer) list += ChecksumTrailer(list);
    files.push_back({VELM_CHECKSUM_LIST, list, 0644, false});
    return files;
}

// The whole patch is built before anything is written, so a build failure leaves `dir` untouched.
// The updater has only its list line in `files`; InstallUpdater puts the binary itself in place.
bool WritePatch(Appliance &app, const std::string &dir, const PatchSpec &recipe) {
    std::optional<std::vector<PatchFile>> files = BuildPatch(recipe);
    if (!files || !app.MakeDirs(dir)) return false;
    for (const PatchFile &f : *files)
        if (!app.WriteFile(dir + "/" + f.name, f.content, f.mode)) return false;
    return !recipe.updater || app.InstallUpdater(dir + "/updater");
}

}  // namespace appliance
