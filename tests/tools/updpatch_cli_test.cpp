// The command line of updpatch: getopt_long conventions (--opt=value, "--",
// -h/--help on every command, --version), the usage status 64, and where
// build takes the updater from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "updpatch_fixture.h"

namespace {

// An empty expected fragment always matches, because find("") returns 0, so those cases check only
// the status and the other stream.
TEST_F(UpdpatchTest, CommandLinesFollowTheConventions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out;  // in standard output
        const char *err;  // in standard error
    } cases[] = {
        {{"--version"}, 0, "updpatch ", ""},
        {{"--help"}, 0, "updpatch info [--json] PATCHDIR", ""},
        {{"-h"}, 0, "updpatch verify [--key PUBLIC] [--strict] [--json] DIR", ""},
        {{"build", "--help"}, 0, "usage: updpatch build --boot DIR", ""},
        {{"verify", "-h"}, 0, "usage: updpatch verify", ""},
        {{"info", "--help"}, 0, "usage: updpatch info", ""},
        {{"lines", "-h", "zImage"}, 0, "usage: updpatch lines", ""},
        {{}, 64, "", "a command is needed"},
        {{"make"}, 64, "", "unknown command make"},
        {{"build", "--bogus"}, 64, "", "build: unknown option --bogus"},
        {{"build", "-x"}, 64, "", "build: unknown option -x"},
        {{"build", "--trailer=yes"}, 64, "", "--trailer=yes: takes no value"},
        {{"build", "--boot"}, 64, "", "--boot needs a value"},
        {{"build", "--boot", "b", "--updater", "u", "--no-updater", "p"}, 64, "", "not both"},
        {{"build", "--boot", "b"}, 64, "", "build needs the patch folder"},
        {{"build", "--boot", "b", "--seed", "7x", "p"}, 64, "", "--seed takes a decimal number"},
        {{"verify"}, 64, "", "verify takes one folder"},
        {{"verify", "a", "b"}, 64, "", "verify takes one folder"},
        {{"info", "--json"}, 64, "", "info takes one patch folder"},
        {{"lines", "--dir"}, 64, "", "--dir needs a value"},
        {{"keygen", "--help"}, 0, "usage: updpatch keygen [--force]", ""},
        {{"keygen", "--no-password", "secret"}, 64, "", "keygen takes the secret and the public key file"},
        {{"keygen", "--no-password", "--password-fd", "3", "s", "p"}, 64, "", "not both"},
        {{"keygen", "--password-fd", "three", "s", "p"}, 64, "", "--password-fd takes a descriptor number"},
        {{"sign", "secret"}, 64, "", "sign takes the secret key and the patch folder"},
        {{"build", "--boot", "b", "--password-fd", "3", "p"}, 64, "", "--password-fd only with --sign"},
        {{"verify", "--key"}, 64, "", "--key needs a value"},
    };
    for (const Case &c : cases) {
        // Labels each case by its first two arguments, since several cases share the first one.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A usage error shows the usage on standard error, never a partial result.
        if (c.status == 64) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("usage: updpatch"), std::string::npos) << r.err;
        }
    }
    // The version line must match exactly: the name, the tools' version and a newline.
    EXPECT_EQ(Run({"--version"}).out, std::string("updpatch ") + tools::kToolsVersion + "\n");
    // RunProgram removes its capture files after each run, so anything left here was made by the
    // tool during a failed or help command.
    EXPECT_EQ(Leftovers(), std::set<std::string>{});
}

// Values joined with "=", options after operands, and "--" before a name that starts with "-".
TEST_F(UpdpatchTest, OptionValuesWithEqualsAndOperandsAfterTheEndOfOptions) {
    // Here the patch folder comes before --root, and "--" ends the options, so "buildnumber=4400"
    // is read as an operand. It replaces the 4300 that VERSION.in holds.
    ProgramResult b = Run({"build", "--boot=" + dir / "boot", dir / "patch", "--root=" + dir / "root.img",
                           "--version-file=" + dir / "VERSION.in", "--no-updater", "--", "buildnumber=4400"});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    EXPECT_NE(ReadFile(dir / "patch/VERSION").find("buildnumber=\"4400\""), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "patch/hda1.tgz"), ReadFile(dir / "root.img"));

    // A file named "-odd" can only be passed after "--". The line starts with the CRC in decimal,
    // the size 3 and the name.
    WriteFile(dir / "boot/-odd", "odd");
    ProgramResult l = Run({"lines", "--dir=" + dir / "boot", "--seed=5", "--", "-odd"});
    ASSERT_EQ(l.exitCode, 0) << l.err;
    EXPECT_EQ(l.out.rfind("4152647405 3 -odd ", 0), 0u) << l.out;  // the CRC-32 of "odd"
}

// build takes the program from libexec/updater/updater beside the folder of updpatch, as the
// package installs them; a patch without it only with --no-updater.
TEST_F(UpdpatchTest, BuildTakesTheUpdaterFromThePackageFolders) {
    // The updater is looked for beside the folder that the updpatch being run sits in, so the
    // binary is copied into a prefix of its own.
    const std::string prefix = dir / "prefix";
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directories(prefix + "/libexec/updater");
    std::filesystem::copy_file(UPDPATCH_BINARY, prefix + "/bin/updpatch");
    // WriteFile creates the script without an execute bit, so the permission check below shows
    // that build makes its copy executable.
    WriteFile(prefix + "/libexec/updater/updater", "#!/bin/sh\nexit 0\n");
    const std::vector<std::string> inputs{"build", "--boot", dir / "boot", "--version-file", dir / "VERSION.in"};
    // Runs the copied binary by its path rather than through Run, which always starts
    // UPDPATCH_BINARY.
    auto build = [&](const std::string &out, std::vector<std::string> extra) {
        std::vector<std::string> args{prefix + "/bin/updpatch"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return RunProgram(args, dir);
    };

    ProgramResult r = build(dir / "with", {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "with/updater"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(std::filesystem::status(dir / "with/updater").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    // The updater is listed in checksum.velm like any other file.
    EXPECT_NE(ReadFile(dir / "with/checksum.velm").find(" updater "), std::string::npos);

    r = build(dir / "without", {"--no-updater"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "without/updater"));

    // With the updater missing and no --no-updater, build fails with status 2. The message names
    // the path it looked at and the option, and no output folder is left.
    std::filesystem::remove(prefix + "/libexec/updater/updater");
    r = build(dir / "missing", {});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("no updater at " + prefix + "/libexec/updater/updater"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--no-updater"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
