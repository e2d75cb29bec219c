// The certificate store on disk: the account key made once with its mode, a pair put in use whole,
// what a stop between the steps leaves, and what a start makes of it.
#include "acme/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/tls.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::acme::EcKey;
using orvane::acme::inspectChain;
using orvane::acme::openStore;
using orvane::acme::storeCertificate;
using orvane::testing::readText;
using orvane::testing::ScratchDir;

// Uses lstat, so a symbolic link is judged by itself and not by its target. A missing path gives
// 0, which fails every comparison with 0600 or 0700 below. The mask drops the file type: a regular
// file's 0100600 becomes 0600.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A certificate for the names signed by its own key (made with the openssl command).
std::string selfSigned(const ScratchDir& dir, const EcKey& key, const std::string& altNames, const char* days = "90") {
  // The file names are fixed, so a second call in the same scratch directory overwrites the first
  // pair; callers keep the returned text instead.
  dir.write("self.key", key.pem());
  // The paths are quoted for the shell, but altNames and days go in as they are, so they must hold
  // no spaces or shell characters.
  const std::string command = "openssl req -x509 -key '" + (dir.path() / "self.key").string() + "' -out '" +
                              (dir.path() / "self.pem").string() + "' -days " + days +
                              " -subj /CN=a.example -addext subjectAltName=" + altNames + " 2>/dev/null";
  // Empty text means the openssl command failed.
  if (std::system(command.c_str()) != 0) return {};
  return dir.read("self.pem");
}

TEST(CertificateChain, SaysNamesAndEndAndChecksTheKey) {
  ScratchDir dir;
  auto key = EcKey::generate();
  auto other = EcKey::generate();
  ASSERT_TRUE(key && other);
  const std::string chain = selfSigned(dir, *key, "DNS:a.example,DNS:www.a.example");
  ASSERT_FALSE(chain.empty());
  // The same certificate twice: the count below is 2, yet the names are expected once, not four
  // entries.
  auto facts = inspectChain(chain + chain, *key);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->names, (std::vector<std::string>{"a.example", "www.a.example"}));
  EXPECT_EQ(facts->certificates, 2u);
  EXPECT_FALSE(facts->serial.empty());
  const auto life = facts->notAfter - facts->notBefore;
  // With the default of 90 days this is 90 * 24 = 2160 hours.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(life), std::chrono::hours(90 * 24));

  // The same chain passed above with its own key, so the key alone causes this error.
  auto mismatch = inspectChain(chain, *other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "the certificate does not match its key");
  auto none = inspectChain("no PEM here", *key);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no certificate in the chain");
}

TEST(CertificateStore, MakesTheAccountKeyOnceOwnerOnly) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "acme";
  auto first = openStore(dir);
  ASSERT_TRUE(first) << first.error();
  // The directory did not exist before the first openStore, which makes it and the account key.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "account.key"), 0600u);
  EXPECT_FALSE(first->current);
  ASSERT_EQ(first->notes.size(), 1u);
  auto second = openStore(dir);
  ASSERT_TRUE(second) << second.error();
  // Equal public keys show that the second start read the stored key back; making one would also
  // have left a note.
  EXPECT_EQ(second->account.jwk(), first->account.jwk());
  EXPECT_TRUE(second->notes.empty());

  // An unreadable account key must not stop the start: a new key takes its place, and the note
  // says where the old file went.
  scratch.write("acme/account.key", "not a key");
  auto third = openStore(dir);
  ASSERT_TRUE(third) << third.error();
  EXPECT_NE(third->account.jwk(), first->account.jwk());
  ASSERT_EQ(third->notes.size(), 1u);
  EXPECT_NE(third->notes[0].find("set aside as"), std::string::npos) << third->notes[0];
}

TEST(CertificateStore, PutsAPairInUseWholeAndDropsTheOneBefore) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "acme";
  ASSERT_TRUE(openStore(dir));
  std::vector<fs::path> pairs;
  // The second round replaces the pair of the first, whose folder stays in pairs[0] for the check
  // after the loop.
  for (int i = 0; i < 2; ++i) {
    auto key = EcKey::generate();
    ASSERT_TRUE(key);
    const std::string chain = selfSigned(scratch, *key, "DNS:a.example");
    auto facts = inspectChain(chain, *key);
    ASSERT_TRUE(facts) << facts.error();
    auto stored = storeCertificate(dir, chain, *key, *facts);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(readText(stored->certificateFile), chain);
    EXPECT_EQ(readText(stored->keyFile), key->pem());
    EXPECT_EQ(modeOf(stored->keyFile), 0600u);
    EXPECT_EQ(modeOf(stored->certificateFile), 0600u);
    // The link holds the bare folder name, relative to the store's directory, not a full path.
    EXPECT_EQ(fs::read_symlink(dir / "current"), stored->keyFile.parent_path().filename());
    pairs.push_back(stored->keyFile.parent_path());

    // Opening again proves that the pair can be found from the disk alone, as after a restart.
    auto opened = openStore(dir);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->current);
    EXPECT_EQ(opened->current->facts.serial, facts->serial);
  }
  EXPECT_FALSE(fs::exists(pairs[0])) << "the pair replaced is removed";
}

// What a stop leaves between the steps: a new pair written but not in use, or a link under
// construction; and a pair whose files do not belong together.
TEST(CertificateStore, AStartKeepsOnlyTheCompletePairInUse) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "acme";
  ASSERT_TRUE(openStore(dir));
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  const std::string chain = selfSigned(scratch, *key, "DNS:a.example");
  auto stored = storeCertificate(dir, chain, *key, *inspectChain(chain, *key));
  ASSERT_TRUE(stored);

  // A folder with a cut-short key and no certificate, which current does not point to.
  scratch.write("acme/cert-CUTSHORT/key.pem", "partial");
  ASSERT_EQ(::symlink("cert-CUTSHORT", (dir / ".current.tmp").c_str()), 0);
  auto opened = openStore(dir);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->current);
  EXPECT_EQ(opened->current->keyFile, stored->keyFile);
  EXPECT_FALSE(fs::exists(dir / "cert-CUTSHORT"));
  // Asks about the link itself. Its target is already gone, so a plain exists would follow the
  // link and report false even if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".current.tmp")));

  auto other = EcKey::generate();
  ASSERT_TRUE(other);
  // Puts another valid key beside the unchanged certificate, so each file is readable and just the
  // match fails.
  scratch.write(stored->keyFile.lexically_relative(scratch.path()), other->pem());
  auto mismatched = openStore(dir);
  ASSERT_TRUE(mismatched) << mismatched.error();
  // The start still succeeds, without a pair in use, and the reason goes into the notes.
  EXPECT_FALSE(mismatched->current);
  ASSERT_EQ(mismatched->notes.size(), 1u);
  EXPECT_EQ(mismatched->notes[0], "stored certificate unusable: the certificate does not match its key");
}

}  // namespace

// The served certificate is read through `current` while a renewal switches it: each reload takes
// the chain and the key of one folder, never the chain of one and the key of the other.
TEST(CertificateStore, AReloadWhileCurrentIsSwitchedReadsOnePair) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "acme";
  ASSERT_TRUE(openStore(dir));
  // Two pairs: one stored, one written beside it by hand.
  auto key = EcKey::generate();
  auto other = EcKey::generate();
  ASSERT_TRUE(key && other);
  const std::string chain = selfSigned(scratch, *key, "DNS:a.example");
  auto stored = storeCertificate(dir, chain, *key, *inspectChain(chain, *key));
  ASSERT_TRUE(stored) << stored.error();
  // The switcher alternates between these: even turns point current at the stored folder, odd
  // turns at cert-other.
  const std::vector<std::string> names = {stored->keyFile.parent_path().filename().string(), "cert-other"};
  scratch.write("acme/cert-other/certificate.pem", selfSigned(scratch, *other, "DNS:a.example"));
  scratch.write("acme/cert-other/key.pem", other->pem());
  fs::permissions(dir / "cert-other" / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
  // Both paths go through the link, so what a reload reads depends on where current points at that
  // moment.
  auto certificates =
      orvane::server::TlsCertificates::open({dir / "current" / "certificate.pem", dir / "current" / "key.pem"});
  ASSERT_TRUE(certificates) << certificates.error();
  std::atomic<bool> stop = false;
  // The thread ends by the stop flag, since its function takes no stop token. It is declared after
  // stop and names, so it is joined before they are destroyed.
  std::jthread switcher([&] {
    for (std::size_t turn = 0; !stop.load(); ++turn) {
      const fs::path link = dir / ".switch";
      ::unlink(link.c_str());
      // The new link is made under another name and renamed over current, which replaces it in one
      // step; removing current first would leave a moment without it. The unlink before clears a
      // leftover, on which symlink would fail.
      if (::symlink(names[turn % 2].c_str(), link.c_str()) != 0) return;
      ::rename(link.c_str(), (dir / "current").c_str());
    }
  });
  // Failures are counted and the last message kept, so the loop runs to its end and reports once.
  int failed = 0;
  std::string failure;
  for (int i = 0; i < 400; ++i) {
    if (auto reloaded = (*certificates)->reload(); !reloaded) {
      ++failed;
      failure = reloaded.error();
    }
  }
  // Must come before the switcher is destroyed, whose join would otherwise wait forever.
  stop = true;
  EXPECT_EQ(failed, 0) << failure;
}
