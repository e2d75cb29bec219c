// The contact-message store.
#include "messages/store.hpp"

namespace orvane::messages {

boost::system::result<std::unique_ptr<ToonStore>, std::string> NewToonStore(std::string filePath) {
  return std::make_unique<ToonStore>(std::move(filePath));
}

}  // namespace orvane::messages
