// updpatch: makes and checks update patches on an engineer's machine exactly
// as the appliance checks them, and signs them. Commands: build, verify, info,
// lines, keygen, sign.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "build.h"
#include "cli.h"
#include "files.h"
#include "info.h"
#include "list_line.h"
#include "password.h"
#include "printable.h"
#include "sign.h"
#include "verify.h"
#include "version_keys.h"

namespace {

// Every usage text must begin with the six characters "usage:", because PrintAllUsage overwrites
// them with blanks for all but the first command.
constexpr const char kBuildUsage[] =
    "usage: updpatch build --boot DIR [--root IMAGE] [--updater FILE | --no-updater]\n"
    "                      [--version-file FILE] [--trailer] [--seed N]\n"
    "                      [--sign SECRET [--password-fd N]] PATCHDIR [KEY=VALUE...]\n";
constexpr const char kVerifyUsage[] = "usage: updpatch verify [--key PUBLIC] [--strict] [--json] DIR\n";
constexpr const char kKeygenUsage[] =
    "usage: updpatch keygen [--force] [--password-fd N | --no-password] SECRET PUBLIC\n";
constexpr const char kSignUsage[] = "usage: updpatch sign [--password-fd N] SECRET PATCHDIR\n";
constexpr const char kInfoUsage[] = "usage: updpatch info [--json] PATCHDIR\n";
constexpr const char kLinesUsage[] = "usage: updpatch lines [--dir DIR] [--trailer] [--seed N] NAME...\n";
// Already indented; PrintAllUsage prints it after all the command usages.
constexpr const char kToolUsage[] = "       updpatch --help | --version\n"
                                    "       updpatch COMMAND --help\n";

// A command's name, its usage text and what it does.
struct Command {
    const char *name;
    const char *usage;
    // Called with argv shifted so that argv[0] is the command's name.
    int (*run)(int argc, char **argv);
};

// Declared ahead because UsageError uses it before kCommands is defined.
void PrintAllUsage(FILE *to);

// The status `rc` once standard output is out: output that cannot be flushed (a full disk, a
// closed pipe) ends with the status of a file that cannot be written.
int Flushed(int rc) { return std::fflush(stdout) == 0 ? rc : tools::kExitBadInput; }

// An unusable command line: the complaint, the command's usage, the usage status.
int UsageError(const char *usage, const std::string &complaint) {
    // The complaint goes through Printable before it is written; with no usage text, every
    // command's usage follows it.
    std::fprintf(stderr, "updpatch: %s\n", tools::Printable(complaint).c_str());
    if (usage) std::fputs(usage, stderr);
    else PrintAllUsage(stderr);
    return tools::kExitUsage;
}

// getopt_long over a command's arguments (argv[0] is the command). Calls `take` for every
// option; fills `operands`. Returns -1 to go on, or the exit status to end with.
template <typename F>
int ParseOptions(int argc, char **argv, const char *usage, const struct option *longOptions, F take,
                 std::vector<std::string> *operands) {
    // With opterr at 0, getopt prints nothing itself; every complaint comes through UsageError
    // instead.
    opterr = 0;
    optind = 0;  // a full restart of getopt for this argument vector
    // The leading ":" makes a missing value come back as ':' instead of '?'; "h" is -h, which
    // --help also maps to.
    const std::string shortOptions = ":h";
    for (;;) {
        int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions, nullptr);
        if (c == -1) break;
        // The option in question: a short one by its letter, a long one as it was written.
        const std::string given = (c == '?' || c == ':') && optopt > 0 && optopt < 256
                                      ? std::string("-") + static_cast<char>(optopt)
                                      : std::string(argv[optind - 1]);
        // Help prints the usage to standard output and ends with success, ignoring the rest of the
        // line.
        if (c == 'h') {
            std::fputs(usage, stdout);
            return Flushed(tools::kExitOk);
        }
        // A known long option given a value it does not take comes back with its own code.
        if (c == '?' && optopt >= 256) return UsageError(usage, std::string(argv[0]) + ": " + given + ": takes no value");
        if (c == '?') return UsageError(usage, std::string(argv[0]) + ": unknown option " + given);
        if (c == ':') return UsageError(usage, std::string(argv[0]) + ": " + given + " needs a value");
        std::string complaint;
        // Options without a value reach `take` with an empty string; a false return ends the
        // command with the complaint it set.
        if (!take(c, optarg ? std::string(optarg) : std::string(), &complaint))
            return UsageError(usage, std::string(argv[0]) + ": " + complaint);
    }
    // GNU getopt_long moves operands behind the options (unless POSIXLY_CORRECT is set), so
    // operands mixed with options are gathered here in their order.
    for (int i = optind; i < argc; ++i) operands->emplace_back(argv[i]);
    // -1 cannot clash with an exit status, since those are never negative.
    return -1;
}

// Only plain digits are accepted: no sign, blank or prefix. strtoull can then fail only by range;
// for example, "18446744073709551616" is refused.
bool ParseSeed(const std::string &text, uint64_t *seed) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    *seed = v;
    return true;
}

// The value of --seed, kept as text until the environment is known.
bool TakeSeed(const std::string &value, std::string *seed, std::string *complaint) {
    uint64_t number;
    if (!ParseSeed(value, &number)) {
        *complaint = "--seed takes a decimal number: " + value;
        return false;
    }
    *seed = value;
    return true;
}

// The seed of the sample positions and the time of the written files: --seed, else
// SOURCE_DATE_EPOCH (which also fixes the times), else a random seed. False for an
// unusable SOURCE_DATE_EPOCH.
bool Reproducibility(const std::string &seedOption, uint64_t *seed, std::optional<time_t> *epoch) {
    // An empty SOURCE_DATE_EPOCH counts as unset.
    const char *env = std::getenv("SOURCE_DATE_EPOCH");
    uint64_t seconds = 0;
    if (env && *env) {
        // Bounded by LONG_MAX before the cast to time_t.
        if (!ParseSeed(env, &seconds) || seconds > static_cast<uint64_t>(LONG_MAX)) {
            std::fprintf(stderr, "updpatch: SOURCE_DATE_EPOCH is not a number of seconds: \"%s\"\n",
                         tools::Printable(env).c_str());
            return false;
        }
        *epoch = static_cast<time_t>(seconds);
    }
    // ParseSeed cannot fail here, since TakeSeed already checked the text. --seed wins over
    // SOURCE_DATE_EPOCH; with only the variable, e.g. 42, the seed is 42. The random seed joins
    // two draws, the first shifted into the high 32 bits.
    if (!seedOption.empty()) ParseSeed(seedOption, seed);
    else if (*epoch) *seed = seconds;
    else *seed = (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    return true;
}

// The value of --password-fd: a descriptor number.
bool TakeDescriptor(const std::string &value, int *fd, std::string *complaint) {
    uint64_t number;
    // ParseSeed is reused for the digits, and numbers above 1024 are refused.
    if (!ParseSeed(value, &number) || number > 1024) {
        *complaint = "--password-fd takes a descriptor number: " + value;
        return false;
    }
    *fd = static_cast<int>(number);
    return true;
}

// Where the package installs the updater: libexec/updater/updater beside the folder of updpatch.
std::string DefaultUpdater() {
    std::error_code ec;
    // For example, /usr/bin/updpatch gives /usr/libexec/updater/updater; if the link cannot be
    // read, the fallback path is relative to the working directory.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "../libexec/updater/updater";
    return (self.parent_path().parent_path() / "libexec/updater/updater").string();
}

// Codes of 256 and above never collide with a short option's letter, '?' or ':', and ParseOptions
// needs them that high to tell "takes no value" (optopt >= 256) from an unknown option.
enum BuildOption { kBoot = 1000, kRoot, kUpdater, kNoUpdater, kVersionFile, kTrailer, kSeed, kSign, kPasswordFd };

int Build(int argc, char **argv) {
    static const struct option longOptions[] = {
        {"boot", required_argument, nullptr, kBoot},
        {"root", required_argument, nullptr, kRoot},
        {"updater", required_argument, nullptr, kUpdater},
        {"no-updater", no_argument, nullptr, kNoUpdater},
        {"version-file", required_argument, nullptr, kVersionFile},
        {"trailer", no_argument, nullptr, kTrailer},
        {"seed", required_argument, nullptr, kSeed},
        {"sign", required_argument, nullptr, kSign},
        {"password-fd", required_argument, nullptr, kPasswordFd},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    updpatch::BuildRequest request;
    updpatch::PasswordSource password;
    std::string versionFile, seed, why, secretKey;
    bool noUpdater = false;
    std::vector<std::string> operands;
    int rc = ParseOptions(
        argc, argv, kBuildUsage, longOptions,
        [&](int c, const std::string &value, std::string *complaint) {
            switch (c) {
                case kBoot: request.bootDir = value; break;
                case kRoot: request.rootImage = value; break;
                case kUpdater: request.updater = value; break;
                case kNoUpdater: noUpdater = true; break;
                case kVersionFile: versionFile = value; break;
                case kTrailer: request.trailer = true; break;
                case kSeed: return TakeSeed(value, &seed, complaint);
                case kSign: secretKey = value; break;
                case kPasswordFd: return TakeDescriptor(value, &password.fd, complaint);
                default: return false;
            }
            return true;
        },
        &operands);
    // A status of 0 or more means help was printed or the command line was refused.
    if (rc >= 0) return rc;
    if (password.fd >= 0 && secretKey.empty()) return UsageError(kBuildUsage, "build takes --password-fd only with --sign");
    if (request.bootDir.empty()) return UsageError(kBuildUsage, "build needs --boot DIR");
    if (operands.empty()) return UsageError(kBuildUsage, "build needs the patch folder");
    if (noUpdater && !request.updater.empty())
        return UsageError(kBuildUsage, "build takes --updater or --no-updater, not both");
    // Without either option, the installed updater is used, and updaterDefault records that it was
    // not named.
    if (!noUpdater && request.updater.empty()) {
        request.updater = DefaultUpdater();
        request.updaterDefault = true;
    }
    // The first operand is the patch folder; the rest are KEY=VALUE arguments.
    request.outDir = operands[0];
    if (!Reproducibility(seed, &request.seed, &request.epoch)) return tools::kExitBadInput;
    // Keys from --version-file are added before the KEY=VALUE operands.
    if (!versionFile.empty()) {
        std::string text;
        if (!tools::ReadWholeFile(versionFile, &text, &why) || !updpatch::AddVersionText(text, &request.keys, &why)) {
            std::fprintf(stderr, "updpatch: %s: %s\n", tools::Printable(versionFile).c_str(), tools::Printable(why).c_str());
            return tools::kExitBadInput;
        }
    }
    for (size_t i = 1; i < operands.size(); ++i) {
        if (!updpatch::AddVersionArgument(operands[i], &request.keys, &why)) {
            std::fprintf(stderr, "updpatch: %s\n", tools::Printable(why).c_str());
            return tools::kExitBadInput;
        }
    }
    // The key (and its password) first: a wrong password costs no build.
    updpatch::minisign::SecretKey key;
    if (!secretKey.empty()) {
        if (!updpatch::LoadSecretKey(secretKey, password, &key, &why)) {
            std::fprintf(stderr, "updpatch: %s\n", tools::Printable(why).c_str());
            return tools::kExitBadInput;
        }
        // The request points at the local key, which lives until BuildCommand returns within this
        // function.
        request.signingKey = &key;
    }
    return updpatch::BuildCommand(request, stdout, stderr);
}

// kJson serves both verify and info.
enum OutputOption { kStrict = 2000, kJson, kKey };

int Verify(int argc, char **argv) {
    static const struct option longOptions[] = {
        {"strict", no_argument, nullptr, kStrict},
        {"json", no_argument, nullptr, kJson},
        {"key", required_argument, nullptr, kKey},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    updpatch::VerifyOptions options;
    std::vector<std::string> operands;
    int rc = ParseOptions(
        argc, argv, kVerifyUsage, longOptions,
        [&](int c, const std::string &value, std::string *) {
            if (c == kStrict) options.strict = true;
            else if (c == kJson) options.json = true;
            else if (c == kKey) options.publicKey = value;
            else return false;
            return true;
        },
        &operands);
    if (rc >= 0) return rc;
    if (operands.size() != 1) return UsageError(kVerifyUsage, "verify takes one folder");
    rc = updpatch::VerifyCommand(operands[0], options, stdout, stderr);
    return Flushed(rc);
}

int Info(int argc, char **argv) {
    static const struct option longOptions[] = {
        {"json", no_argument, nullptr, kJson},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool json = false;
    std::vector<std::string> operands;
    int rc = ParseOptions(
        argc, argv, kInfoUsage, longOptions,
        [&](int c, const std::string &, std::string *) {
            // Any code other than kJson returns false.
            json = c == kJson;
            return json;
        },
        &operands);
    if (rc >= 0) return rc;
    if (operands.size() != 1) return UsageError(kInfoUsage, "info takes one patch folder");
    rc = updpatch::InfoCommand(operands[0], json, stdout, stderr);
    return Flushed(rc);
}

enum KeyOption { kForce = 4000, kKeyPasswordFd, kNoPassword };

int Keygen(int argc, char **argv) {
    static const struct option longOptions[] = {
        {"force", no_argument, nullptr, kForce},
        {"password-fd", required_argument, nullptr, kKeyPasswordFd},
        {"no-password", no_argument, nullptr, kNoPassword},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool force = false;
    updpatch::PasswordSource password;
    std::vector<std::string> operands;
    int rc = ParseOptions(
        argc, argv, kKeygenUsage, longOptions,
        [&](int c, const std::string &value, std::string *complaint) {
            switch (c) {
                case kForce: force = true; break;
                case kKeyPasswordFd: return TakeDescriptor(value, &password.fd, complaint);
                case kNoPassword: password.none = true; break;
                default: return false;
            }
            return true;
        },
        &operands);
    if (rc >= 0) return rc;
    // Both at once are refused; with neither, PasswordSource's defaults decide.
    if (password.none && password.fd >= 0)
        return UsageError(kKeygenUsage, "keygen takes --password-fd or --no-password, not both");
    if (operands.size() != 2) return UsageError(kKeygenUsage, "keygen takes the secret and the public key file");
    // The first operand is the secret key file and the second the public one.
    rc = updpatch::KeygenCommand(operands[0], operands[1], force, password, stdout, stderr);
    return Flushed(rc);
}

int Sign(int argc, char **argv) {
    static const struct option longOptions[] = {
        {"password-fd", required_argument, nullptr, kKeyPasswordFd},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    updpatch::PasswordSource password;
    std::vector<std::string> operands;
    int rc = ParseOptions(
        argc, argv, kSignUsage, longOptions,
        [&](int c, const std::string &value, std::string *complaint) {
            // --password-fd is the only option sign takes besides --help.
            return c == kKeyPasswordFd && TakeDescriptor(value, &password.fd, complaint);
        },
        &operands);
    if (rc >= 0) return rc;
    if (operands.size() != 2) return UsageError(kSignUsage, "sign takes the secret key and the patch folder");
    uint64_t seed = 0;
    std::optional<time_t> epoch;
    // The seed is not used, but SOURCE_DATE_EPOCH is still checked and its time passed on. The
    // operands come secret key first, folder second, while SignCommand takes the folder first.
    if (!Reproducibility("", &seed, &epoch)) return tools::kExitBadInput;
    rc = updpatch::SignCommand(operands[1], operands[0], password, epoch, stdout, stderr);
    return Flushed(rc);
}

enum LinesOption { kDir = 3000, kLinesTrailer, kLinesSeed };

int Lines(int argc, char **argv) {
    static const struct option longOptions[] = {
        {"dir", required_argument, nullptr, kDir},
        {"trailer", no_argument, nullptr, kLinesTrailer},
        {"seed", required_argument, nullptr, kLinesSeed},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Names are read from the working directory unless --dir is given.
    std::string dir = ".", seedOption;
    bool trailer = false;
    std::vector<std::string> names;
    int rc = ParseOptions(
        argc, argv, kLinesUsage, longOptions,
        [&](int c, const std::string &value, std::string *complaint) {
            switch (c) {
                case kDir: dir = value; break;
                case kLinesTrailer: trailer = true; break;
                case kLinesSeed: return TakeSeed(value, &seedOption, complaint);
                default: return false;
            }
            return true;
        },
        &names);
    if (rc >= 0) return rc;
    if (names.empty()) return UsageError(kLinesUsage, "lines needs at least one file name");
    uint64_t seed = 0;
    std::optional<time_t> epoch;
    if (!Reproducibility(seedOption, &seed, &epoch)) return tools::kExitBadInput;
    // The same seed gives the same sample positions for the same names and sizes.
    const updpatch::SamplePicker picker(seed);
    // Every line is made before any is printed: a failure prints none.
    std::string lines, line, why;
    for (const std::string &name : names) {
        if (!updpatch::MakeListLine(dir, name, picker, &line, &why)) {
            std::fprintf(stderr, "updpatch: %s\n", tools::Printable(why).c_str());
            return tools::kExitBadInput;
        }
        lines += line;
    }
    // The trailer is worked out from exactly the lines just made.
    if (trailer) lines += updpatch::MakeTrailer(lines);
    std::fputs(lines.c_str(), stdout);
    return Flushed(tools::kExitOk);
}

// This order is the order of the combined usage text and of main's lookup.
constexpr Command kCommands[] = {
    {"build", kBuildUsage, Build},
    {"verify", kVerifyUsage, Verify},
    {"info", kInfoUsage, Info},
    {"lines", kLinesUsage, Lines},
    {"keygen", kKeygenUsage, Keygen},
    {"sign", kSignUsage, Sign},
};

// Every command's usage, the first with "usage:" and the others aligned under it.
void PrintAllUsage(FILE *to) {
    bool first = true;
    for (const Command &c : kCommands) {
        std::string text = c.usage;
        // The first six characters, "usage:", become six blanks so the lines align under the
        // first.
        if (!first) text.replace(0, 6, "      ");
        std::fputs(text.c_str(), to);
        first = false;
    }
    std::fputs(kToolUsage, to);
}

}  // namespace

int main(int argc, char **argv) {
    // Without a command, the complaint comes with every command's usage and the usage status.
    if (argc < 2) return UsageError(nullptr, "a command is needed");
    const std::string first = argv[1];
    // Only as the first argument; "updpatch build --help" is handled by ParseOptions.
    if (first == "--help" || first == "-h") {
        PrintAllUsage(stdout);
        return Flushed(tools::kExitOk);
    }
    if (first == "--version") {
        std::printf("updpatch %s\n", tools::kToolsVersion);
        return Flushed(tools::kExitOk);
    }
    for (const Command &c : kCommands)
        if (first == c.name) return c.run(argc - 1, argv + 1);
    return UsageError(nullptr, "unknown command " + first);
}
