// The page-view log's views handed to the visitor statistics, with what the owner asked to leave out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "server/client_address.hpp"
#include "stats/visitor_stats.hpp"
#include "views/view_observer.hpp"

namespace orvane::stats {

class StatsStore;

// The name of the cookie that keeps a browser's views out of the figures.
inline constexpr std::string_view kIgnoreCookie = "orvane_stats_ignore";

// Addresses and CIDR prefixes ("203.0.113.7, 10.0.0.0/8, 2001:db8::/32"), read as the trusted
// proxies' list is.
class AddressSet {
 public:
  AddressSet() : set_(*server::TrustedProxies::parse("")) {}
  // The error names the first entry that is not an address or prefix.
  [[nodiscard]] static base::Outcome<AddressSet> parse(std::string_view text);
  // An address without port; an IPv4 address seen through an IPv6 socket counts as the IPv4 one.
  [[nodiscard]] bool contains(std::string_view address) const;
  [[nodiscard]] bool empty() const { return empty_; }

 private:
  server::TrustedProxies set_;
  bool empty_ = true;
};

struct FeedSettings {
  AddressSet ignored;          // ORVANE_STATS_IGNORE
  std::string ignoreCookie;    // the cookie value of the owner's browser; empty: no such cookie
  std::vector<std::string> ownHosts;  // names of this site beside the request's Host (certificates')
};

// The Hit of an answered view; false when it is not to be counted (the owner's own).
[[nodiscard]] bool hitOf(const views::AnsweredView& view, const FeedSettings& settings, std::time_t now,
                         Referrer& referrerRoom, Campaign& campaignRoom, Hit& hit);

// Whether a Cookie field holds name=value.
[[nodiscard]] bool hasCookie(std::string_view cookieField, std::string_view name, std::string_view value);

// Set as the log's observer before its load(). While loading, the log's views rebuild the figures the
// store could not give (the days it does not hold: all of them without a summary file); then
// loadEnded() is called, and from then on each answered view is counted, through the store when
// there is one (which keeps it across a restart).
class PageViewFeed final : public views::ViewObserver {
 public:
  explicit PageViewFeed(VisitorStats& stats, FeedSettings settings = {}, StatsStore* store = nullptr)
      : stats_(stats), settings_(std::move(settings)), store_(store) {}
  void onView(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
              std::string_view timestamp, std::string_view visitor) override;
  void onLoadDiscarded() override;
  void onAnswered(const views::AnsweredView& view) override;
  void loadEnded();

 private:
  VisitorStats& stats_;
  const FeedSettings settings_;
  StatsStore* store_;
  bool loading_ = true;
};

}  // namespace orvane::stats
