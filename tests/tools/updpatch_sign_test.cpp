// Signed patches: keygen, build --sign, sign and verify --key, checked both ways
// against Debian's own minisign and sha256sum; reproducible signatures; a key
// with a password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/unique.h"
#include "updpatch_fixture.h"

namespace {

class UpdpatchSignTest : public UpdpatchTest {
protected:
    void SetUp() override {
        UpdpatchTest::SetUp();
        std::filesystem::create_directories(dir / "boot/texts/enu");
        WriteFile(dir / "boot/texts/enu/strings", "[update]\nok=\"done\"\n");
    }
    // A key pair without a password: dir/NAME.key (secret) and dir/NAME.pub.
    ProgramResult Keygen(const std::string &name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"keygen", "--no-password"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {dir / (name + ".key"), dir / (name + ".pub")});
        return Run(args);
    }
    // A program of the system, run in `folder`.
    ProgramResult System(const std::string &folder, std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "-C", folder});
        return RunProgram(args, dir);
    }
    ProgramResult MinisignVerify(const std::string &patch, const std::string &publicKey) {
        return System(patch, {"/usr/bin/minisign", "-Vm", "SHA256SUMS", "-p", publicKey});
    }
    ProgramResult Sha256sumCheck(const std::string &patch) {
        return System(patch, {"/usr/bin/sha256sum", "--quiet", "--strict", "-c", "SHA256SUMS"});
    }
};

// Flips one bit of the byte at `at` (from the end when negative).
void FlipByte(const std::string &path, long at) {
    std::string bytes = ReadFile(path);
    bytes[static_cast<size_t>(at < 0 ? static_cast<long>(bytes.size()) + at : at)] ^= 0x01;
    WriteFile(path, bytes);
}

TEST_F(UpdpatchSignTest, KeygenWritesMinisignKeysAndKeepsTheSecret) {
    ProgramResult k = Keygen("a");
    ASSERT_EQ(k.exitCode, 0) << k.err;
    EXPECT_NE(k.err.find("warning: the secret key is not protected by a password"), std::string::npos) << k.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "a.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string secret = ReadFile(dir / "a.key"), publicKey = ReadFile(dir / "a.pub");
    const std::string secretLine = secret.substr(secret.find('\n') + 1, 40);
    EXPECT_EQ(k.out.find(secretLine), std::string::npos);
    EXPECT_EQ(k.err.find(secretLine), std::string::npos);
    // The key id shown is the one minisign writes into the public key's comment.
    EXPECT_EQ(publicKey.rfind("untrusted comment: minisign public key " + k.out.substr(7, 16) + "\n", 0), 0u)
        << k.out << publicKey;

    // An existing key stays unless --force.
    ProgramResult again = Keygen("a");
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find("exists already (--force replaces it)"), std::string::npos) << again.err;
    EXPECT_EQ(ReadFile(dir / "a.key"), secret);
    ASSERT_EQ(Keygen("a", {"--force"}).exitCode, 0);
    EXPECT_NE(ReadFile(dir / "a.key"), secret);

    // minisign signs with the secret key and checks with the public one.
    WriteFile(dir / "file", "some bytes");
    ProgramResult s = System(dir.path(), {"/usr/bin/minisign", "-S", "-s", dir / "a.key", "-m", "file"});
    ASSERT_EQ(s.exitCode, 0) << s.out << s.err;
    EXPECT_EQ(System(dir.path(), {"/usr/bin/minisign", "-Vm", "file", "-p", dir / "a.pub"}).exitCode, 0);

    // No password source and no terminal (a session of its own): no key, and a hint.
    ProgramResult none = RunProgram({"/usr/bin/setsid", "-w", UPDPATCH_BINARY, "keygen", dir / "b.key", dir / "b.pub"}, dir);
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_NE(none.err.find("--password-fd N, or --no-password"), std::string::npos) << none.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "b.key"));
}

// A signed patch checks with minisign and sha256sum as well as with updpatch; one changed byte
// anywhere fails each check that covers it, with updpatch's own status per fault.
TEST_F(UpdpatchSignTest, SignedPatchChecksWithMinisignSha256sumAndUpdpatch) {
    ASSERT_EQ(Keygen("k").exitCode, 0);
    ASSERT_EQ(Keygen("other").exitCode, 0);
    const std::string patch = dir / "patch";
    struct Case {
        const char *name;
        std::function<void()> change;
        int updpatch;      // status of verify --key
        bool minisign;     // minisign -V passes
        bool sha256sum;    // sha256sum -c passes
        const char *shown; // in verify's output
    } cases[] = {
        {"as built", [] {}, 0, true, true, "ok     SHA256 texts/enu/strings\n"},
        {"a byte of a file", [&] { FlipByte(patch + "/zImage", 3); }, 7, true, false,
         "FAILED SHA256 zImage: changed (SHA-256 differs"},
        {"a byte of a file in a sub-folder", [&] { FlipByte(patch + "/texts/enu/strings", 0); }, 7, true, false,
         "FAILED SHA256 texts/enu/strings: changed"},
        {"a missing file", [&] { std::filesystem::remove(patch + "/rd.gz"); }, 7, true, false,
         "FAILED SHA256 rd.gz: missing"},
        {"an extra file", [&] { WriteFile(patch + "/extra", "x"); }, 7, true, true,
         "FAILED SHA256 extra: an extra file (not in SHA256SUMS)"},
        {"a byte of the manifest", [&] { FlipByte(patch + "/SHA256SUMS", 5); }, 6, false, false,
         "FAILED signature: the signature does not match SHA256SUMS"},
        {"a byte of the signature", [&] { FlipByte(patch + "/SHA256SUMS.minisig", 80); }, 6, false, true,
         "FAILED signature: "},
        {"a byte of the trusted comment", [&] { FlipByte(patch + "/SHA256SUMS.minisig", -100); }, 6, false, true,
         "FAILED signature: the trusted comment does not match"},
        {"no signature", [&] { std::filesystem::remove(patch + "/SHA256SUMS.minisig"); }, 4, false, true,
         "FAILED signature: " },
        {"signed by another key", [&] { ASSERT_EQ(Run({"sign", dir / "other.key", patch}).exitCode, 0); }, 5, false, true,
         "FAILED signature: signed by key id "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(patch);
        ProgramResult b = Build(patch, {"--sign", dir / "k.key"});
        ASSERT_EQ(b.exitCode, 0) << b.err;
        c.change();
        ProgramResult v = Run({"verify", "--key", dir / "k.pub", patch});
        EXPECT_EQ(v.exitCode, c.updpatch) << v.out << v.err;
        EXPECT_NE(v.out.find(c.shown), std::string::npos) << v.out;
        EXPECT_EQ(MinisignVerify(patch, dir / "k.pub").exitCode == 0, c.minisign);
        EXPECT_EQ(Sha256sumCheck(patch).exitCode == 0, c.sha256sum);
        // Without --key the manifest and its signature are the patch's own, not unlisted names.
        ProgramResult plain = Run({"verify", patch});
        EXPECT_EQ(plain.out.find("unlisted SHA256SUMS"), std::string::npos) << plain.out;
        if (std::filesystem::exists(patch + "/SHA256SUMS.minisig")) {
            EXPECT_NE(plain.out.find("known  SHA256SUMS.minisig (of a signed patch"), std::string::npos) << plain.out;
        }
    }
    // The manifest: sha256sum's format, sorted by name, every file but itself and its signature.
    std::filesystem::remove_all(patch);
    ASSERT_EQ(Build(patch, {"--sign", dir / "k.key"}).exitCode, 0);
    std::string names;
    for (const std::string &line : {std::string("VERSION"), std::string("checksum.velm"), std::string("grub_cksum.velm"),
                                    std::string("hda1.tgz"), std::string("rd.gz"), std::string("texts/enu/strings"),
                                    std::string("vender"), std::string("zImage")})
        names += "  " + line + "\n";
    std::string manifest = ReadFile(patch + "/SHA256SUMS"), shown;
    for (size_t at = 0; at < manifest.size(); at = manifest.find('\n', at) + 1) shown += manifest.substr(at + 64, manifest.find('\n', at) + 1 - at - 64);
    EXPECT_EQ(shown, names) << manifest;
    // info names the key id without checking.
    ProgramResult i = Run({"info", patch});
    EXPECT_NE(i.out.find("signature: by key id "), std::string::npos) << i.out;
}

// The SHA-256 of a root image of many pieces is taken on a second thread beside the copy: data
// and holes reach it in file order (sha256sum agrees), and a write that fails in the middle of
// the image ends the build with status 2 and leaves nothing, the hashing thread stopped.
TEST_F(UpdpatchSignTest, LargeImageSumsInOrderAndAWriteErrorMidImageLeavesNothing) {
    ASSERT_EQ(Keygen("k").exitCode, 0);
    {
        // Data, a hole, data, a trailing hole: 6 MiB, more pieces of 1 MiB than the thread's three.
        std::string image = Distinct(251, 0);
        while (image.size() < (2600u << 10)) image += image;
        WriteFile(dir / "root.img", image.substr(0, 2600u << 10));
        UniqueFd fd(open((dir / "root.img").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(pwrite(fd.get(), image.data(), 700u << 10, 3300l << 10), 700l << 10);
        ASSERT_EQ(ftruncate(fd.get(), 6l << 20), 0);
    }
    const std::string patch = dir / "patch";
    ProgramResult b = Build(patch, {"--sign", dir / "k.key"});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    EXPECT_EQ(Sha256sumCheck(patch).exitCode, 0) << ReadFile(patch + "/SHA256SUMS");
    EXPECT_EQ(Run({"verify", "--key", dir / "k.pub", patch}).exitCode, 0);

    // Files of at most 1 MiB (SIGXFSZ ignored, so that the write fails with EFBIG).
    const std::string failed = dir / "failed";
    std::vector<std::string> args{"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=1048576 \"$@\"", "sh",
                                  UPDPATCH_BINARY, "build", "--boot", dir / "boot", "--root", dir / "root.img",
                                  "--version-file", dir / "VERSION.in", "--no-updater", "--sign", dir / "k.key", failed};
    ProgramResult w = RunProgram(args, dir);
    EXPECT_EQ(w.exitCode, 2) << w.err;
    EXPECT_NE(w.err.find("cannot write " + failed + ".partial-"), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("hda1.tgz: File too large"), std::string::npos) << w.err;
    std::set<std::string> left = Leftovers();
    for (const char *name : {"patch", "k.key", "k.pub"}) left.erase(name);
    EXPECT_EQ(left, std::set<std::string>{});
}

// A manifest signed by minisign with its own key verifies with updpatch, and the reverse
// key fails as another key.
TEST_F(UpdpatchSignTest, ManifestSignedByMinisignVerifiesWithUpdpatch) {
    ASSERT_EQ(Keygen("k").exitCode, 0);
    const std::string patch = dir / "patch";
    ASSERT_EQ(Build(patch, {"--sign", dir / "k.key"}).exitCode, 0);
    ProgramResult g = RunProgram({"/usr/bin/minisign", "-G", "-W", "-p", dir / "m.pub", "-s", dir / "m.key"}, dir);
    ASSERT_EQ(g.exitCode, 0) << g.out << g.err;
    ProgramResult s = System(patch, {"/usr/bin/minisign", "-S", "-s", dir / "m.key", "-m", "SHA256SUMS"});
    ASSERT_EQ(s.exitCode, 0) << s.out << s.err;
    ProgramResult v = Run({"verify", "--key", dir / "m.pub", patch});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("ok     signature: key id "), std::string::npos) << v.out;
    EXPECT_EQ(Run({"verify", "--key", dir / "k.pub", patch}).exitCode, 5);
    FlipByte(patch + "/SHA256SUMS", 0);
    EXPECT_EQ(Run({"verify", "--key", dir / "m.pub", patch}).exitCode, 6);
}

TEST_F(UpdpatchSignTest, SameEpochAndKeyGiveTheSameSignedPatch) {
    ASSERT_EQ(Keygen("k").exitCode, 0);
    for (const char *out : {"one", "two"}) {
        ProgramResult b = RunWithEnvironment("SOURCE_DATE_EPOCH=1700000000",
                                             {"build", "--boot", dir / "boot", "--root", dir / "root.img", "--version-file",
                                              dir / "VERSION.in", "--no-updater", "--sign", dir / "k.key", dir / out});
        ASSERT_EQ(b.exitCode, 0) << b.err;
    }
    for (const char *name : {"SHA256SUMS", "SHA256SUMS.minisig"})
        EXPECT_EQ(ReadFile(dir / "one/" + std::string(name)), ReadFile(dir / "two/" + std::string(name))) << name;
    // The trusted comment: the build time and the patch's version keys.
    EXPECT_NE(ReadFile(dir / "one/SHA256SUMS.minisig")
                  .find("trusted comment: timestamp:1700000000\tfile:SHA256SUMS\thashed\tunique:orvo_x86_vs100\t"
                        "productversion:6.2\tmajorversion:6\tminorversion:2\tbuildphase:0\tbuildnumber:4300\n"),
              std::string::npos)
        << ReadFile(dir / "one/SHA256SUMS.minisig");
}

// A key with a password, given on a descriptor (never on the command line). Each use derives
// the key with minisign's scrypt cost (about 5 s of one core and 1 GiB): three uses here.
TEST_F(UpdpatchSignTest, PasswordComesFromADescriptor) {
    auto withPassword = [&](const std::string &password, const std::string &command) {
        WriteFile(dir / "password", password + "\n");
        return RunProgram({"/bin/sh", "-c", "exec " + std::string(UPDPATCH_BINARY) + " " + command + " 3<\"$1\"", "sh",
                           dir / "password"},
                          dir);
    };
    ProgramResult k = withPassword("correct horse", "keygen --password-fd 3 " + dir / "p.key" + " " + dir / "p.pub");
    ASSERT_EQ(k.exitCode, 0) << k.err;
    EXPECT_EQ(k.err.find("warning"), std::string::npos) << k.err;
    EXPECT_EQ(ReadFile(dir / "p.key").rfind("untrusted comment: minisign encrypted secret key\n", 0), 0u);
    ASSERT_EQ(Build(dir / "patch").exitCode, 0);

    ProgramResult wrong = withPassword("wrong", "sign --password-fd 3 " + dir / "p.key" + " " + dir / "patch");
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("wrong password for the secret key"), std::string::npos) << wrong.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "patch/SHA256SUMS"));

    ProgramResult right = withPassword("correct horse", "sign --password-fd 3 " + dir / "p.key" + " " + dir / "patch");
    ASSERT_EQ(right.exitCode, 0) << right.err;
    EXPECT_EQ(Run({"verify", "--key", dir / "p.pub", dir / "patch"}).exitCode, 0);
    EXPECT_EQ(MinisignVerify(dir / "patch", dir / "p.pub").exitCode, 0);
}

}  // namespace
