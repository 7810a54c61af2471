// The key-value reader, its line matcher and the rewrite of one key, each
// checked against a plain model of the syntax on a file in a scratch directory.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/keyvalue/keyvalue.h"
#include "keyvalue_model.h"

namespace {

std::string WithoutZeros(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

// Every line of the text matches the key exactly when the model says so.
void CheckLineMatcher(const std::string &text, const std::string &key) {
    for (const std::string &line : kvmodel::Lines(text)) {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        FUZZ_CHECK(VLIBCFileLineKeyMatch(buf.data(), key.c_str()) == (kvmodel::KeyMatches(line, key) ? 1 : 0));
    }
}

// The reader's result for every flag and a buffer of `size` bytes (also none at all).
void CheckReader(const std::string &path, const std::string &text, const std::string &key, int size) {
    for (int flags : {0, 1}) {
        std::optional<std::string> expected = kvmodel::Value(text, key, flags == 1);
        int needed = expected ? static_cast<int>(expected->size()) + 1 : 0;

        FUZZ_CHECK(VLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags) == needed);

        std::vector<char> value(static_cast<size_t>(size) + 1, '\x7f');  // one byte past the buffer stays
        int result = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), value.data(), size, flags);
        if (needed > size) {
            FUZZ_CHECK(result == -1);
        } else {
            FUZZ_CHECK(result == needed);
            if (expected) FUZZ_CHECK(std::string(value.data()) == *expected);
        }
        FUZZ_CHECK(value[static_cast<size_t>(size)] == '\x7f');
    }
    std::optional<std::string> first = kvmodel::Value(text, key, false);
    bool fits = !first || first->size() < 511;
    int check = VLIBCFileCheckKeyValue(path.c_str(), key.c_str(), "Yes", 42);
    FUZZ_CHECK(check == (!fits ? 0 : !first ? 42 : strcasecmp(first->c_str(), "Yes") == 0 ? 1 : 0));
}

// The rewrite: the first line of the key is replaced (keeping its own key text), later ones
// dropped, every other byte kept; a missing key is appended on a line of its own.
std::string ModelRewrite(const std::string &text, const std::string &key, const std::string &value) {
    std::string out;
    bool replaced = false;
    bool endsInNewline = true;
    for (const std::string &line : kvmodel::Lines(text)) {
        endsInNewline = line.back() == '\n';
        if (!kvmodel::KeyMatches(line, key)) {
            out += line;
        } else if (!replaced) {
            replaced = true;
            out += line.substr(0, line.find('=')) + "=" + value + "\n";
        }
    }
    if (!replaced) out += (endsInNewline ? "" : "\n") + key + "=" + value + "\n";
    return out;
}

void CheckRewrite(const std::string &dir, const std::string &path, const std::string &text, const std::string &key,
                  const std::string &value) {
    FUZZ_CHECK(chmod(path.c_str(), 0640) == 0);
    FUZZ_CHECK(VLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr) == 1);
    std::string written;
    FUZZ_CHECK(fuzz::ReadFile(path, &written));
    FUZZ_CHECK(written == ModelRewrite(text, key, value));
    // Nothing but the file itself is left, and it keeps its mode.
    FUZZ_CHECK(fuzz::Names(dir) == std::vector<std::string>{"kv.conf"});
    struct stat st;
    FUZZ_CHECK(stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0640);

    // A key and value that the syntax can carry read back as written.
    bool plainKey = !key.empty() && key.find_first_of("=\n") == std::string::npos && key[0] != ';' && key[0] != '#' &&
                    kvmodel::Trim(key) == key;
    if (plainKey && value.find('\n') == std::string::npos) {
        char buf[256];
        int result = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof buf, 0);
        if (value.empty()) {
            FUZZ_CHECK(result == 0);
        } else {
            FUZZ_CHECK(result == static_cast<int>(kvmodel::Trim(value).size()) + 1);
            FUZZ_CHECK(buf == kvmodel::Trim(value));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    int bufferSize = input.ConsumeIntegralInRange<int>(0, 300);
    std::string key = WithoutZeros(input.ConsumeRandomLengthString(64));
    std::string value = WithoutZeros(input.ConsumeRandomLengthString(128));
    std::string text = input.ConsumeRemainingBytesAsString();

    const std::string &dir = fuzz::ScratchDir();
    fuzz::Empty(dir);
    std::string path = dir + "/kv.conf";
    fuzz::WriteFile(path, text);

    CheckLineMatcher(text, key);
    CheckReader(path, text, key, bufferSize);
    CheckRewrite(dir, path, text, key, value);
    return 0;
}
