// updpatch: makes and checks update patches on an engineer's machine exactly
// as the appliance checks them. Commands: build, verify, lines.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build.h"
#include "files.h"
#include "list_line.h"
#include "verify.h"
#include "version_keys.h"

namespace {

constexpr const char kUsage[] =
    "usage: updpatch build --boot DIR [--root IMAGE] [--updater FILE] [--version-file FILE]\n"
    "                      [--trailer] PATCHDIR [KEY=VALUE...]\n"
    "       updpatch verify DIR\n"
    "       updpatch lines [--dir DIR] [--trailer] NAME...\n"
    "       updpatch --help\n";

int Usage(const char *complaint) {
    if (complaint) std::fprintf(stderr, "updpatch: %s\n", complaint);
    std::fputs(kUsage, stderr);
    return 2;
}

// Takes the value of an option at args[*i]; false when it is missing.
bool OptionValue(const std::vector<std::string> &args, size_t *i, std::string *value) {
    if (*i + 1 >= args.size()) return false;
    *value = args[++*i];
    return true;
}

int Build(const std::vector<std::string> &args) {
    updpatch::BuildRequest request;
    std::string versionFile, why;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        bool ok = true;
        if (a == "--boot") ok = OptionValue(args, &i, &request.bootDir);
        else if (a == "--root") ok = OptionValue(args, &i, &request.rootImage);
        else if (a == "--updater") ok = OptionValue(args, &i, &request.updater);
        else if (a == "--version-file") ok = OptionValue(args, &i, &versionFile);
        else if (a == "--trailer") request.trailer = true;
        else if (a.size() > 1 && a[0] == '-') return Usage(("unknown option " + a).c_str());
        else positional.push_back(a);
        if (!ok) return Usage((a + " needs a value").c_str());
    }
    if (request.bootDir.empty()) return Usage("build needs --boot DIR");
    if (positional.empty()) return Usage("build needs the patch folder");
    request.outDir = positional[0];
    if (!versionFile.empty()) {
        std::string text;
        if (!tools::ReadWholeFile(versionFile, &text, &why) || !updpatch::AddVersionText(text, &request.keys, &why)) {
            std::fprintf(stderr, "updpatch: %s: %s\n", versionFile.c_str(), why.c_str());
            return 2;
        }
    }
    for (size_t i = 1; i < positional.size(); ++i) {
        if (!updpatch::AddVersionArgument(positional[i], &request.keys, &why)) {
            std::fprintf(stderr, "updpatch: %s\n", why.c_str());
            return 2;
        }
    }
    return updpatch::BuildCommand(request, stdout, stderr);
}

int Lines(const std::vector<std::string> &args) {
    std::string dir = ".";
    bool trailer = false;
    std::vector<std::string> names;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dir") {
            if (!OptionValue(args, &i, &dir)) return Usage("--dir needs a value");
        } else if (args[i] == "--trailer") {
            trailer = true;
        } else if (args[i] == "--") {
            names.insert(names.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return Usage(("unknown option " + args[i]).c_str());
        } else {
            names.push_back(args[i]);
        }
    }
    if (names.empty()) return Usage("lines needs at least one file name");
    // Every line is made before any is printed: a failure prints none.
    std::string lines, line, why;
    for (const std::string &name : names) {
        if (!updpatch::MakeListLine(dir, name, &line, &why)) {
            std::fprintf(stderr, "updpatch: %s\n", why.c_str());
            return 2;
        }
        lines += line;
    }
    if (trailer) lines += updpatch::MakeTrailer(lines);
    std::fputs(lines.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return Usage(nullptr);
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "build") return Build(args);
    if (command == "lines") return Lines(args);
    if (command == "verify") {
        if (args.size() != 1) return Usage("verify takes one folder");
        int rc = updpatch::VerifyCommand(args[0], stdout, stderr);
        return std::fflush(stdout) == 0 ? rc : 2;
    }
    return Usage(("unknown command " + command).c_str());
}
