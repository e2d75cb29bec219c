// Telling when files are replaced or rewritten, through inotify on their directories.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>

namespace orvane::base {

// Watches the directories of the files and calls changed on the loop once a change to any of them
// (written and closed, renamed over, created, permissions changed) has been followed by quiet for
// the pause: a certificate and its key replaced one after the other give one call. Renames are
// seen, so tools that write a new file and rename it over the old one (certbot, ACME clients) are
// followed. Destroying the watch stops it.
class FileWatch {
 public:
  [[nodiscard]] static boost::system::result<std::unique_ptr<FileWatch>> start(
      boost::asio::io_context& loop, const std::vector<std::filesystem::path>& files,
      std::chrono::milliseconds pause, std::function<void()> changed);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

 private:
  struct State;
  explicit FileWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace orvane::base
