// The page-view log's views handed to the visitor statistics.
#pragma once

#include <string_view>

#include "views/view_observer.hpp"
#include "stats/visitor_stats.hpp"

namespace orvane::stats {

// Set as the log's observer before its load(): the statistics then count every view the file holds
// and every view recorded since. Keeps a reference to stats, which must outlive it.
class PageViewFeed final : public views::ViewObserver {
 public:
  explicit PageViewFeed(VisitorStats& stats) : stats_(stats) {}
  void onView(std::string_view path, std::string_view /*remoteAddr*/, std::string_view userAgent,
              std::string_view timestamp, std::string_view visitor) override {
    stats_.record(path, visitor, userAgent, timestamp);
  }
  void onLoadDiscarded() override { stats_.clear(); }

 private:
  VisitorStats& stats_;
};

}  // namespace orvane::stats
