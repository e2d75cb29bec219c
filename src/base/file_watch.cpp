// inotify on the directories of watched files, read on an event loop.
#include "base/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/system_error.hpp"

namespace orvane::base {

namespace net = boost::asio;

// Turns bursts of inotify events into single delayed calls. start watches each file's directory
// and arms readEvents, which waits until the descriptor is readable, lets drain empty it and waits
// again. drain compares events with names and, on a match, restarts the quiet timer, whose expiry
// calls changed. The handlers hold State weakly and test stopped, so one still queued when the
// FileWatch is destroyed does nothing.
struct FileWatch::State : std::enable_shared_from_this<FileWatch::State> {
  State(net::io_context& loop, int fd) : events(loop, fd), quiet(loop) {}

  // Reads what inotify reports; a change to a watched name (re)starts the pause.
  void readEvents() {
    events.async_wait(net::posix::stream_descriptor::wait_read,
                      [weak = weak_from_this()](const boost::system::error_code& ec) {
                        auto self = weak.lock();
                        if (!self || ec || self->stopped) return;
                        self->drain();
                        self->readEvents();
                      });
  }

  void drain() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    bool relevant = false;
    for (;;) {
      const ssize_t n = ::read(events.native_handle(), buffer.data(), buffer.size());
      // The descriptor is non-blocking, so an emptied queue ends the loop with EAGAIN instead of
      // stalling the event loop.
      if (n <= 0) break;
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const std::size_t nameAt = at + sizeof(inotify_event);
        if (nameAt + event.len > static_cast<std::size_t>(n)) break;
        // The kernel may pad the name with NULs up to event.len; left in, they would make the
        // comparison with file fail.
        const std::string name(buffer.data() + nameAt, strnlen(buffer.data() + nameAt, event.len));
        // An overflow means events were lost, perhaps for a watched file, and its wd of -1 matches
        // no entry in names.
        if ((event.mask & IN_Q_OVERFLOW) != 0) relevant = true;
        for (const auto& [wd, file] : names) {
          if (wd == event.wd && file == name) relevant = true;
        }
        at = nameAt + event.len;
      }
    }
    if (!relevant) return;
    // With a pause of 500 ms, changes at 0 and 300 ms give one call at 800 ms.
    quiet.expires_after(pause);  // a pending wait ends with operation_aborted
    quiet.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || self->stopped) return;
      // self keeps State, and with it this function, alive even if the call destroys the
      // FileWatch.
      self->changed();
    });
  }

  net::posix::stream_descriptor events;
  net::steady_timer quiet;
  std::chrono::milliseconds pause{0};
  // Files in one directory share a watch descriptor, so only the pair identifies a file.
  std::vector<std::pair<int, std::string>> names;  // watch descriptor, file name in that directory
  std::function<void()> changed;
  bool stopped = false;
};

FileWatch::FileWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

FileWatch::~FileWatch() {
  // Set before the cancel, which cannot recall a handler already queued with success.
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->quiet.cancel();
  state_->events.close(ignored);
}

boost::system::result<std::unique_ptr<FileWatch>> FileWatch::start(net::io_context& loop,
                                                                   const std::vector<std::filesystem::path>& files,
                                                                   std::chrono::milliseconds pause,
                                                                   std::function<void()> changed) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::lastError();
  auto state = std::make_shared<State>(loop, fd);
  state->pause = pause;
  state->changed = std::move(changed);
  constexpr std::uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB | IN_DELETE;
  for (const auto& file : files) {
    std::error_code failed;
    // A bare file name would otherwise have an empty parent path, which cannot be watched.
    const auto absolute = std::filesystem::absolute(file, failed).lexically_normal();
    if (failed) return failed;
    const auto directory = absolute.parent_path();
    // A watch on the file itself would stay with the old inode after a rename over it.
    const int wd = ::inotify_add_watch(fd, directory.c_str(), kChanges);
    if (wd < 0) return base::lastError();  // the descriptor closes with the state
    state->names.emplace_back(wd, absolute.filename().string());
  }
  state->readEvents();
  return std::unique_ptr<FileWatch>(new FileWatch(std::move(state)));
}

}  // namespace orvane::base
