// The automatic certificates on disk, in the data directory's acme/ (mode 0700):
//
//   account.key         the account's private key (PEM, 0600), made once
//   cert-SERIAL/        one certificate: certificate.pem (the chain, leaf first) and key.pem (0600)
//   current             a symbolic link to the cert-SERIAL/ in use
//
// A new pair is written whole into a directory of its own and flushed before `current` is switched
// to it by one rename, so a stop at any moment leaves `current` naming either the old pair or the
// new one, each complete. A start follows `current`, checks that its certificate matches its key,
// and removes every other cert-*/ (a pair cut short, or one replaced). Every call blocks on the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/crypto.hpp"

namespace orvane::acme {

struct StoredCertificate {
  std::filesystem::path certificateFile;  // the chain, leaf first
  std::filesystem::path keyFile;
  ChainFacts facts;
};

struct OpenedStore {
  EcKey account;
  std::optional<StoredCertificate> current;  // none before the first certificate, or when unusable
  std::vector<std::string> notes;            // what was found amiss and done about it, for the log
};

// Makes the directory if needed, reads the account key or makes one (an unreadable key file is
// renamed aside first, so a new account is made rather than nothing), removes what a stop cut short
// and reads the pair in use.
[[nodiscard]] Outcome<OpenedStore> openStore(const std::filesystem::path& dir);

// Makes sure a pair is in use, so that HTTPS can serve before the first certificate is obtained:
// when there is none (or it is unusable), a stand-in for the names, signed by its own key and valid
// for a day, which the keeper then replaces at once. Gives what was done, for the log ("" when
// nothing was).
[[nodiscard]] Outcome<std::string> prepareServedPair(const std::filesystem::path& dir,
                                                    const std::vector<std::string>& names);

// Stores a new pair and makes it the one in use; then removes the pairs before it.
[[nodiscard]] Outcome<StoredCertificate> storeCertificate(const std::filesystem::path& dir, std::string_view chainPem,
                                                         const EcKey& key, const ChainFacts& facts);

}  // namespace orvane::acme
