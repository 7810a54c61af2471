// The mount-table reader. The first input byte chooses the mode: odd, a table
// generated from the input (escaped blanks, comments, blank lines and aufs
// entries between the mounts) must read back as exactly its non-aufs entries;
// even, the rest of the input is a table and every entry read must be sound.
#include <mntent.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/fs/fs_mount_table.h"
#include "fuzz_support.h"

namespace {

struct Entry {
    std::string fsname, dir, type, opts;
    int freq, passno;
};

// Reads every entry of the table text.
std::vector<Entry> ReadAll(const std::string &text) {
    std::vector<Entry> entries;
    if (text.empty()) return entries;  // fmemopen refuses an empty buffer
    UniqueMountTable table(fmemopen(const_cast<char *>(text.data()), text.size(), "r"));
    FUZZ_CHECK(table);
    mntent entry{};
    char buf[4096];
    while (MountTableNext(table.get(), &entry, buf)) {
        FUZZ_CHECK(entry.mnt_fsname && entry.mnt_dir && entry.mnt_type && entry.mnt_opts);
        FUZZ_CHECK(strcmp(entry.mnt_type, "aufs") != 0);
        for (const char *field : {entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, entry.mnt_opts})
            FUZZ_CHECK(strlen(field) < sizeof buf);
        entries.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, entry.mnt_opts, entry.mnt_freq, entry.mnt_passno});
        FUZZ_CHECK(entries.size() <= text.size());
    }
    return entries;
}

// A field of the table: its text and the way the table writes it (blanks and backslashes as octal escapes).
void Field(FuzzedDataProvider &input, std::string *text, std::string *written) {
    static const char kChars[] = "az09/._-,=: \t\n\\";
    size_t length = input.ConsumeIntegralInRange<size_t>(1, 40);
    for (size_t i = 0; i < length; ++i) {
        char c = kChars[input.ConsumeIntegralInRange<size_t>(0, sizeof kChars - 2)];
        *text += c;
        *written += c == ' ' ? "\\040" : c == '\t' ? "\\011" : c == '\n' ? "\\012" : c == '\\' ? "\\134" : std::string(1, c);
    }
}

void CheckGeneratedTable(FuzzedDataProvider &input) {
    std::vector<Entry> expected;
    std::string table;
    size_t lines = input.ConsumeIntegralInRange<size_t>(0, 20);
    for (size_t i = 0; i < lines; ++i) {
        switch (input.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            table += input.ConsumeBool() ? "# comment\n" : "  #rootfs / rootfs rw 0 0\n";
            break;
        case 1:
            table += input.ConsumeBool() ? "\n" : " \t \n";
            break;
        default: {
            Entry e{};
            std::string fsname, dir, type, opts;
            Field(input, &e.fsname, &fsname);
            Field(input, &e.dir, &dir);
            if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
                e.type = type = "aufs";
            } else {
                Field(input, &e.type, &type);
            }
            Field(input, &e.opts, &opts);
            e.freq = input.ConsumeIntegralInRange<int>(0, 9);
            e.passno = input.ConsumeIntegralInRange<int>(0, 9);
            const char *blank = input.ConsumeBool() ? " " : " \t";
            table += (input.ConsumeBool() ? "  " : "") + fsname + blank + dir + blank + type + blank + opts + blank +
                     std::to_string(e.freq) + blank + std::to_string(e.passno) + "\n";
            if (e.type != "aufs") expected.push_back(e);
        }
        }
    }
    std::vector<Entry> read = ReadAll(table);
    FUZZ_CHECK(read.size() == expected.size());
    for (size_t i = 0; i < read.size(); ++i) {
        FUZZ_CHECK(read[i].fsname == expected[i].fsname && read[i].dir == expected[i].dir);
        FUZZ_CHECK(read[i].type == expected[i].type && read[i].opts == expected[i].opts);
        FUZZ_CHECK(read[i].freq == expected[i].freq && read[i].passno == expected[i].passno);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        FuzzedDataProvider input(data + 1, size - 1);
        CheckGeneratedTable(input);
    } else {
        ReadAll(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    }
    return 0;
}
