// The certificate store: new files made with their final mode, flushed, and put in use by renaming
// one link.
#include "acme/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/test_hooks.hpp"
#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "storage/file_io.hpp"

namespace orvane::acme {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAccountKey = "account.key";
constexpr const char* kCurrent = "current";
constexpr const char* kCertificateFile = "certificate.pem";
constexpr const char* kKeyFile = "key.pem";
constexpr std::string_view kPairPrefix = "cert-";
constexpr std::chrono::hours kStandInLife{24};

std::string systemText(std::string_view what, const fs::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.string(), base::systemError(error).message());
}

// Creates path with mode 0600 (never wider, whatever the umask), writes text and flushes it.
Outcome<void> writeNewFile(const fs::path& path, std::string_view text) {
  // O_EXCL refuses a path that exists, so callers first remove what an earlier attempt left. The
  // mode is given at creation, leaving no moment when a key is readable by others.
  const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(systemText("create", path, errno));
  if (auto written = storage::writeAt(fd.get(), text, 0); !written) {
    return fail(systemText("write", path, written.error().value()));
  }
  if (::fsync(fd.get()) != 0) return fail(systemText("flush", path, errno));
  return {};
}

// Makes dir (mode 0700) and the data directory it lives in, when they are missing.
Outcome<void> makeDirectory(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // An error from creating the parents is not looked at, since mkdir then fails and reports it. A
  // directory that exists is accepted and its mode left as it is.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemText("create", dir, errno));
  return {};
}

// Syncing a file does not make its name in the directory durable; that takes a flush of the
// directory itself.
Outcome<void> flush(const fs::path& dir) {
  if (auto flushed = storage::flushDirectory(dir); !flushed) {
    return fail(systemText("flush", dir, flushed.error().value()));
  }
  return {};
}

Outcome<std::string> readText(const fs::path& path) {
  auto text = storage::readFile(path);
  if (!text) return fail(fmt::format("read {}: {}", path.string(), text.error().message()));
  // Value and error are both strings here, so the tag says which one is meant.
  return Outcome<std::string>(boost::system::in_place_value, std::move(*text));
}

Outcome<EcKey> makeAccountKey(const fs::path& dir) {
  auto key = EcKey::generate();
  if (!key) return fail(key.error());
  // The key is written and flushed under a temporary name and then renamed, so a stop midway never
  // leaves a partial account.key.
  const fs::path temporary = dir / ".account.key.tmp";
  ::unlink(temporary.c_str());
  if (auto written = writeNewFile(temporary, key->pem()); !written) return fail(written.error());
  if (::rename(temporary.c_str(), (dir / kAccountKey).c_str()) != 0) {
    return fail(systemText("rename", temporary, errno));
  }
  if (auto flushed = flush(dir); !flushed) return fail(flushed.error());
  return std::move(*key);
}

Outcome<EcKey> accountKey(const fs::path& dir, std::vector<std::string>& notes) {
  const fs::path path = dir / kAccountKey;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is set aside
  // below as unusable.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    notes.push_back(fmt::format("new account key made in {}", path.string()));
    return makeAccountKey(dir);
  }
  auto text = readText(path);
  // A failed read becomes the key's error, so unreadable and malformed files take the same path.
  auto key = text ? EcKey::fromPem(*text) : Outcome<EcKey>(text.error());
  if (key) return key;
  auto aside = storage::setAsideFile(path);
  // Stops here because makeAccountKey's rename would overwrite the old key that could not be moved
  // away.
  if (!aside)
    return fail(fmt::format("account key {} unusable ({}) and not set aside: {}", path.string(), key.error(),
                            aside.error().message()));
  notes.push_back(fmt::format("account key {} unusable ({}): set aside as {}, a new account key made", path.string(),
                              key.error(), aside->string()));
  return makeAccountKey(dir);
}

// The pair that `current` names, checked; none (with the reason in notes) when there is none or it is
// unusable.
std::optional<StoredCertificate> currentPair(const fs::path& dir, std::vector<std::string>& notes) {
  std::error_code ec;
  const fs::path link = dir / kCurrent;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) {
    // A missing link is the normal state before the first certificate, so it earns no note.
    if (ec != std::errc::no_such_file_or_directory) notes.push_back(fmt::format("{}: {}", link.string(), ec.message()));
    return std::nullopt;
  }
  // Only a bare name passes: "cert-01" does, "../cert-01" and "/x/cert-01" do not.
  // removeOtherPairs relies on this, comparing the name with the directory's entries.
  if (!target.has_filename() || target.has_parent_path() || !target.string().starts_with(kPairPrefix)) {
    notes.push_back(fmt::format("{} names {}, not a pair of this directory", link.string(), target.string()));
    return std::nullopt;
  }
  StoredCertificate stored{dir / target / kCertificateFile, dir / target / kKeyFile, {}};
  // Gathers the failures of reading, parsing and matching into one result, so a single note covers
  // them.
  auto check = [&]() -> Outcome<ChainFacts> {
    auto keyText = readText(stored.keyFile);
    if (!keyText) return fail(keyText.error());
    auto key = EcKey::fromPem(*keyText);
    if (!key) return fail(fmt::format("{}: {}", stored.keyFile.string(), key.error()));
    auto chain = readText(stored.certificateFile);
    if (!chain) return fail(chain.error());
    return inspectChain(*chain, *key);
  };
  auto facts = check();
  if (!facts) {
    notes.push_back(fmt::format("stored certificate unusable: {}", facts.error()));
    return std::nullopt;
  }
  stored.facts = std::move(*facts);
  return stored;
}

// Removes every pair but keep, and the link under construction. Best effort.
void removeOtherPairs(const fs::path& dir, const fs::path& keep) {
  std::error_code ec;
  fs::remove(dir / ".current.tmp", ec);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path name = entry.path().filename();
    if (name.string().starts_with(kPairPrefix) && name != keep) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

Outcome<OpenedStore> openStore(const fs::path& dir) {
  if (auto made = makeDirectory(dir); !made) return fail(made.error());
  std::vector<std::string> notes;
  auto account = accountKey(dir, notes);
  if (!account) return fail(account.error());
  // Braced initializers run left to right, so currentPair adds its notes before notes is moved;
  // reordering these members would lose them.
  OpenedStore opened{std::move(*account), currentPair(dir, notes), std::move(notes)};
  removeOtherPairs(dir, opened.current ? opened.current->certificateFile.parent_path().filename() : fs::path());
  return opened;
}

Outcome<std::string> prepareServedPair(const fs::path& dir, const std::vector<std::string>& names) {
  if (auto made = makeDirectory(dir); !made) return fail(made.error());
  std::vector<std::string> notes;
  if (currentPair(dir, notes)) return Outcome<std::string>(boost::system::in_place_value);
  auto key = EcKey::generate();
  if (!key) return fail(key.error());
  auto certificate = selfSignedCertificate(*key, names, kStandInLife);
  if (!certificate) return fail(certificate.error());
  // Besides checking the new certificate against its key, this supplies the serial that names its
  // directory.
  auto facts = inspectChain(*certificate, *key);
  if (!facts) return fail(facts.error());
  auto stored = storeCertificate(dir, *certificate, *key, *facts);
  if (!stored) return fail(stored.error());
  return Outcome<std::string>(boost::system::in_place_value,
                             fmt::format("no certificate yet: HTTPS serves a stand-in signed by itself ({}) until "
                                         "one is obtained",
                                         stored->certificateFile.parent_path().string()));
}

Outcome<StoredCertificate> storeCertificate(const fs::path& dir, std::string_view chainPem, const EcKey& key,
                                           const ChainFacts& facts) {
  const fs::path name = std::string(kPairPrefix) + (facts.serial.empty() ? "unknown" : facts.serial);
  const fs::path pair = dir / name;
  std::error_code ec;
  // Guards the next step, which would otherwise delete the pair in use when a certificate with the
  // same serial is stored again.
  if (fs::read_symlink(dir / kCurrent, ec) == name) return fail(fmt::format("{} is already in use", pair.string()));
  // Clears a leftover of the same name, on which mkdir would fail.
  fs::remove_all(pair, ec);
  if (::mkdir(pair.c_str(), 0700) != 0) return fail(systemText("create", pair, errno));
  StoredCertificate stored{pair / kCertificateFile, pair / kKeyFile, facts};
  if (auto written = writeNewFile(stored.keyFile, key.pem()); !written) return fail(written.error());
  if (auto written = writeNewFile(stored.certificateFile, chainPem); !written) return fail(written.error());
  // Must come before the link is switched, or a power loss could leave it naming a pair whose
  // files are missing.
  if (auto flushed = flush(pair); !flushed) return fail(flushed.error());
  base::crashPoint("acme-pair-written");

  const fs::path link = dir / ".current.tmp";
  fs::remove(link, ec);
  // symlink cannot replace an existing link, so a new one is made aside and renamed over the old.
  // Its target is relative, the form currentPair accepts.
  if (::symlink(name.c_str(), link.c_str()) != 0) return fail(systemText("link", link, errno));
  if (::rename(link.c_str(), (dir / kCurrent).c_str()) != 0) return fail(systemText("rename", link, errno));
  // The switch must be durable before the old pairs go; otherwise a power loss could bring back a
  // link to a removed directory.
  if (auto flushed = flush(dir); !flushed) return fail(flushed.error());
  base::crashPoint("acme-pair-switched");
  removeOtherPairs(dir, name);
  return stored;
}

}  // namespace orvane::acme
