// The one-line banner printed in front of the help text: two stored texts
// around the year of the build date.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/hw/hw.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "banner_print.c";

constexpr const char kBuildDate[] = "Aug 19 2016";
constexpr size_t kDateScan = 16;
constexpr unsigned char kObscureKey = 0x5A;

// The texts are kept obscured in the executable and revealed only to print them.
template <size_t N>
struct ObscuredText {
    std::array<unsigned char, N - 1> bytes{};
    constexpr explicit ObscuredText(const char (&plain)[N]) {
        for (size_t i = 0; i + 1 < N; ++i) bytes[i] = static_cast<unsigned char>(plain[i]) ^ kObscureKey;
    }
    void Print(FILE *out) const {
        for (unsigned char c : bytes) fputc(c ^ kObscureKey, out);
    }
};

constexpr ObscuredText kLead("Appliance updater, ");
constexpr ObscuredText kTail(" release for x86-64 network storage.");
static_assert(kLead.bytes.size() == 19 && kTail.bytes.size() == 36);
}  // namespace

void VELMBannerPrint() {
    size_t scan = strnlen(kBuildDate, kDateScan);
    const char *blank = nullptr;
    for (size_t i = 0; i < scan; ++i)
        if (kBuildDate[i] == ' ') blank = kBuildDate + i;
    if (!blank) return;

    kLead.Print(stdout);
    fputs(blank + 1, stdout);
    kTail.Print(stdout);
    fputc('\n', stdout);
}
