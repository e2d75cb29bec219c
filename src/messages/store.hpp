// The contact-message store kept in ./data/messages.toon.
#pragma once

#include <memory>
#include <string>

#include <boost/system/result.hpp>

namespace orvane::messages {

class ToonStore {
 public:
  explicit ToonStore(std::string filePath) : filePath_(std::move(filePath)) {}

 private:
  std::string filePath_;
};

// Creates the data directory and loads the file; the error text is "create data dir: ..." when the
// directory cannot be made.
[[nodiscard]] boost::system::result<std::unique_ptr<ToonStore>, std::string> NewToonStore(std::string filePath);

}  // namespace orvane::messages
