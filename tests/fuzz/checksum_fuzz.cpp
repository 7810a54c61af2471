// The checksum-list parser and verifier. The first input byte chooses the mode:
// odd, a list generated from the input is formatted and must parse back to the
// same lines and sums; even, the rest of the input is a list text, walked in
// memory and verified against small files in a scratch directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/boot/checksum.h"
#include "platform/boot/checksum_list.h"
#include "fuzz_support.h"

namespace {

using checksum_list::FileLine;

// ---- generated lists ----

std::string Token(FuzzedDataProvider &input, size_t maxLength) {
    static const char kChars[] = "abcxyzABC0123456789._-/$()'`|&;+%";
    size_t length = input.ConsumeIntegralInRange<size_t>(1, maxLength);
    std::string token;
    for (size_t i = 0; i < length; ++i) token += kChars[input.ConsumeIntegralInRange<size_t>(0, sizeof kChars - 2)];
    return token;
}

void CheckGeneratedList(FuzzedDataProvider &input) {
    constexpr long kMax15Digits = 999999999999999L;
    struct Row {
        std::string checksum, name;
        long size, key, value;
    };
    std::vector<Row> rows(input.ConsumeIntegralInRange<size_t>(1, 8));
    long sums[3] = {0, 0, 0};
    std::string text;
    for (Row &row : rows) {
        row = {Token(input, 15), Token(input, 255), input.ConsumeIntegralInRange<long>(0, kMax15Digits),
               input.ConsumeIntegralInRange<long>(0, kMax15Digits), input.ConsumeIntegralInRange<long>(0, kMax15Digits)};
        sums[0] += row.size;
        sums[1] += row.key;
        sums[2] += row.value;
        const char *blank = input.ConsumeBool() ? " " : "\t ";
        text += row.checksum + blank + std::to_string(row.size) + blank + row.name + blank + std::to_string(row.key) +
                blank + std::to_string(row.value) + "\n";
    }
    // The trailer: absent, right, or one sum off by one.
    int trailer = input.ConsumeIntegralInRange<int>(0, 4);
    if (trailer > 0) {
        if (trailer > 1) sums[trailer - 2] += 1;
        text += "#Velmcksum " + std::to_string(sums[0]) + " " + std::to_string(sums[1]) + " " + std::to_string(sums[2]) + "\n";
    }

    size_t seen = 0;
    int rc = checksum_list::WalkText(text, [&](const FileLine &line) {
        FUZZ_CHECK(seen < rows.size());
        const Row &row = rows[seen++];
        FUZZ_CHECK(row.checksum == line.checksum && row.name == line.name);
        FUZZ_CHECK(std::to_string(row.size) == line.size && line.sizeNumber == row.size);
        FUZZ_CHECK(std::to_string(row.key) == line.positionKey && line.positionKeyNumber == row.key);
        FUZZ_CHECK(std::to_string(row.value) == line.value && line.valueNumber == row.value);
        return 0;
    });
    FUZZ_CHECK(seen == rows.size());
    FUZZ_CHECK(rc == (trailer <= 1 ? 0 : VELM_CKSUM_ERR_MISMATCH));
}

// ---- list texts ----

bool Digits(const char *text) { return *text && strspn(text, "0123456789") == strlen(text); }

// What the walk hands over is always a well-formed line.
void CheckParsedLine(const FileLine &line) {
    FUZZ_CHECK(strlen(line.checksum) >= 1 && strlen(line.checksum) <= 15);
    FUZZ_CHECK(strlen(line.name) >= 1 && strlen(line.name) <= 255);
    FUZZ_CHECK(strcspn(line.checksum, " \t\n") == strlen(line.checksum));
    FUZZ_CHECK(strcspn(line.name, " \t\n") == strlen(line.name));
    FUZZ_CHECK(Digits(line.size) && Digits(line.positionKey) && Digits(line.value));
    FUZZ_CHECK(line.sizeNumber == strtol(line.size, nullptr, 10));
    FUZZ_CHECK(line.positionKeyNumber == strtol(line.positionKey, nullptr, 10));
    FUZZ_CHECK(line.valueNumber == strtol(line.value, nullptr, 10));
}

// The stand-in checksum tool: "<sum of the bytes + 7> <size>" for ordinary files, the
// verifier's own lines for the other kinds; it remembers every path it was run on.
struct StandInTool {
    std::string output;
    std::vector<std::string> runs;

    checksum_list::ToolStage Stage() {
        return {[this](const char *path, const struct stat &st) -> int {
                    runs.push_back(path);
                    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
                        output = "0 0\n";
                    } else if (S_ISLNK(st.st_mode)) {
                        output = "0 " + std::to_string(st.st_size) + "\n";
                    } else if (st.st_size > 65536) {
                        output = "0 " + std::to_string(st.st_size) + "\n";  // a name may lead out of the directory
                    } else {
                        std::string content;
                        if (!fuzz::ReadFile(path, &content)) return VELM_CKSUM_ERR_OPEN;
                        long sum = 7;
                        for (unsigned char c : content) sum += c;
                        output = std::to_string(sum) + " " + std::to_string(content.size()) + "\n";
                    }
                    return 0;
                },
                [this](const char *checksum, const char *size) {
                    return checksum_list::CompareToolLine(output, checksum, size);
                }};
    }
};

// The files the lists name: created once, never changed by a verification.
const std::string &ListDir() {
    static const std::string dir = [] {
        std::string d = fuzz::ScratchDir() + "/patch";
        FUZZ_CHECK(mkdir(d.c_str(), 0755) == 0 && mkdir((d + "/sub").c_str(), 0755) == 0);
        fuzz::WriteFile(d + "/a", "hello world\n");
        fuzz::WriteFile(d + "/b", "xy");
        fuzz::WriteFile(d + "/empty", "");
        fuzz::WriteFile(d + "/sub/c", "in a subdirectory");
        FUZZ_CHECK(mkfifo((d + "/fifo").c_str(), 0600) == 0);
        FUZZ_CHECK(symlink("a", (d + "/link").c_str()) == 0);
        return d;
    }();
    return dir;
}

void CheckListText(const std::string &text) {
    std::vector<FileLine> parsed;
    int walked = checksum_list::WalkText(text, [&](const FileLine &line) {
        CheckParsedLine(line);
        parsed.push_back(line);
        return 0;
    });
    FUZZ_CHECK(walked == 0 || walked == VELM_CKSUM_ERR_MISMATCH);
    FUZZ_CHECK(walked != 0 || !parsed.empty());

    // A failing check ends the walk at that line with its code.
    if (!parsed.empty()) {
        size_t calls = 0;
        int rc = checksum_list::WalkText(text, [&](const FileLine &) { return ++calls == parsed.size() ? 0x4242 : 0; });
        FUZZ_CHECK(rc == 0x4242 && calls == parsed.size());
    }

    // The file reader of the verifier splits the list exactly as the walk over the text does.
    const std::string &dir = ListDir();
    fuzz::WriteFile(dir + "/checksum.velm", text);
    StandInTool tool;
    int verified = checksum_list::VerifyDirectory(dir.c_str(), tool.Stage());
    static const int kCodes[] = {0, VELM_CKSUM_ERR_OPEN, VELM_CKSUM_ERR_READ, VELM_CKSUM_ERR_SEEK, VELM_CKSUM_ERR_STAT,
                                 VELM_CKSUM_ERR_POSITION, VELM_CKSUM_ERR_MISMATCH};
    FUZZ_CHECK(std::find(std::begin(kCodes), std::end(kCodes), verified) != std::end(kCodes));
    FUZZ_CHECK(verified != 0 || walked == 0);
    FUZZ_CHECK(tool.runs.size() <= parsed.size());
    for (size_t i = 0; i < tool.runs.size(); ++i) FUZZ_CHECK(tool.runs[i] == dir + "/" + parsed[i].name);
    // A verified list had every line checked by the tool.
    FUZZ_CHECK(verified != 0 || tool.runs.size() == parsed.size());
    FUZZ_CHECK(fuzz::Names(dir) == (std::vector<std::string>{"a", "b", "checksum.velm", "empty", "fifo", "link", "sub"}));
    std::string content;
    FUZZ_CHECK(fuzz::ReadFile(dir + "/a", &content) && content == "hello world\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        FuzzedDataProvider input(data + 1, size - 1);
        CheckGeneratedList(input);
    } else {
        CheckListText(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    }
    return 0;
}
