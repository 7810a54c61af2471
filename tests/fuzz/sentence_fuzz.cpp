// The patch-sentence formatting: the text of the fill-in comes first (up to a
// backslash), the rest is the sentence. The result is compared with a plain
// model, with printf itself for sentences printf can take, and every buffer
// size cuts it exactly as snprintf cuts.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "updater/checks/sentence.h"

namespace {

// "%%" is a percent sign, the first "%s" the text, anything else itself.
std::string Model(const std::string &sentence, const std::string &text) {
    std::string out;
    bool filled = false;
    for (size_t i = 0; i < sentence.size(); ++i) {
        std::string pair = sentence.substr(i, 2);
        if (pair == "%%") {
            out += '%';
            ++i;
        } else if (pair == "%s" && !filled) {
            out += text;
            filled = true;
            ++i;
        } else {
            out += sentence[i];
        }
    }
    return out;
}

// True when every '%' of the sentence starts "%%" or the only "%s".
bool PrintfCanTake(const std::string &sentence) {
    int texts = 0;
    for (size_t i = 0; i < sentence.size(); ++i) {
        if (sentence[i] != '%') continue;
        if (i + 1 >= sentence.size()) return false;
        char next = sentence[++i];
        if (next == 's') ++texts;
        else if (next != '%') return false;
    }
    return texts <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string text = input.ConsumeRandomLengthString(256);
    std::string sentence = input.ConsumeRemainingBytesAsString();
    // Both are C strings.
    text = text.substr(0, text.find('\0'));
    sentence = sentence.substr(0, sentence.find('\0'));

    const std::string expected = Model(sentence, text);
    std::vector<char> buf(expected.size() + 2, '\x7f');
    FUZZ_CHECK(UPDTFormatSentence(buf.data(), buf.size(), sentence.c_str(), text.c_str()) == expected.size());
    FUZZ_CHECK(std::string(buf.data()) == expected);
    FUZZ_CHECK(buf[expected.size() + 1] == '\x7f');

    if (PrintfCanTake(sentence)) {
        std::vector<char> theirs(expected.size() + 1);
        int n = snprintf(theirs.data(), theirs.size(), sentence.c_str(), text.c_str());
        FUZZ_CHECK(n == static_cast<int>(expected.size()) && std::string(theirs.data()) == expected);
    }

    // Cut to every small size: the first size-1 bytes, terminated, nothing written beyond.
    for (size_t cut = 0; cut <= std::min<size_t>(expected.size() + 1, 40); ++cut) {
        std::vector<char> small(cut + 1, '\x7f');
        FUZZ_CHECK(UPDTFormatSentence(small.data(), cut, sentence.c_str(), text.c_str()) == expected.size());
        if (cut > 0) FUZZ_CHECK(std::string(small.data()) == expected.substr(0, cut - 1));
        FUZZ_CHECK(small[cut] == '\x7f');
        if (cut == 0) FUZZ_CHECK(small[0] == '\x7f');
    }
    // No sentence and no text read as empty ones.
    char one[8];
    FUZZ_CHECK(UPDTFormatSentence(one, sizeof one, nullptr, text.c_str()) == 0 && one[0] == '\0');
    FUZZ_CHECK(UPDTFormatSentence(one, sizeof one, sentence.c_str(), nullptr) == Model(sentence, "").size());
    return 0;
}
