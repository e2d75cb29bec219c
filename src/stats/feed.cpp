// Answered views made into hits, and the owner's own left out.
#include "stats/feed.hpp"

#include <array>

#include <boost/asio/ip/address.hpp>

#include "base/outcome.hpp"
#include "server/client_address.hpp"
#include "stats/store.hpp"
#include "storage/time_text.hpp"

namespace orvane::stats {

// Turns answered requests and views read back from the log into hits, and passes them to the store
// when there is one, otherwise straight to the statistics. While loading_ is true, onView feeds
// the log's views in and onLoadDiscarded can drop them again; loadEnded ends that phase, after
// which both do nothing. Answered views go through hitOf, which first drops those from ignored
// addresses or with the ignore cookie.
base::Outcome<AddressSet> AddressSet::parse(std::string_view text) {
  auto parsed = server::TrustedProxies::parse(text);
  if (!parsed) return parsed.error();
  AddressSet set;
  set.set_ = std::move(*parsed);
  set.empty_ = text.find_first_not_of(", \t") == std::string_view::npos;
  return set;
}

// Text that does not parse as an address is simply not in the set; the error code keeps
// make_address from throwing.
bool AddressSet::contains(std::string_view address) const {
  if (empty_) return false;
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  return !ec && set_.contains(parsed);
}

bool hasCookie(std::string_view field, std::string_view name, std::string_view value) {
  std::size_t start = 0;
  while (start < field.size()) {
    std::size_t end = field.find(';', start);
    if (end == std::string_view::npos) end = field.size();
    std::string_view pair = field.substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    // Splits at the first '=', so a value may itself hold one: "a=b=c" is the name a with the
    // value "b=c".
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name && pair.substr(eq + 1) == value) return true;
    start = end + 1;
  }
  return false;
}

bool hitOf(const views::AnsweredView& view, const FeedSettings& settings, std::time_t now, Referrer& referrerRoom,
           Campaign& campaignRoom, Hit& hit) {
  // Both refusals come before hit is touched, so on false the caller's hit is unchanged.
  if (settings.ignored.contains(view.visitor)) return false;
  // Without the test for an empty setting, a cookie sent with an empty value would match and go
  // uncounted.
  if (!settings.ignoreCookie.empty() && !view.cookie.empty() &&
      hasCookie(view.cookie, kIgnoreCookie, settings.ignoreCookie)) {
    return false;
  }
  hit = Hit{};
  hit.when = now;
  hit.path = view.path;
  const bool success = view.status == 200 || view.status == 206 || view.status == 304;
  const std::string_view type = view.contentType;
  // The path marks an asset whatever the status, so a missing /a.css is one too; the type is
  // consulted only on success.
  hit.asset = isAssetPath(view.path) || (success && isAssetType(type));
  if (success) {
    const bool html = type.starts_with("text/html") || type.starts_with("application/xhtml+xml");
    // A 304 carries no type: the path tells.
    const bool page = type.empty() ? guessedHit(view.path, {}, {}, now).served == Served::Page && !hit.asset : html;
    hit.served = page ? Served::Page : Served::File;
  } else if (view.status == 404) {
    // Other statuses, such as 301 or 500, leave served at the default of Hit.
    hit.served = Served::Missing;
  }
  // The path is left empty because only the family, address and agent are taken from this guess.
  const Hit guessed = guessedHit({}, view.visitor, view.userAgent, now);
  hit.family = guessed.family;
  hit.address = guessed.address;
  hit.agent = guessed.agent;

  std::array<std::string_view, 8> own{};
  std::size_t ownCount = 0;
  own[ownCount++] = view.host;
  for (const std::string& h : settings.ownHosts) {
    // The request's host takes the first of eight places; own hosts beyond the seventh are not
    // compared.
    if (ownCount < own.size()) own[ownCount++] = h;
  }
  referrerRoom = classifyReferrer(view.referer, std::span(own.data(), ownCount));
  hit.referrer = referrerRoom.kind;
  hit.site = referrerRoom.site;
  hit.fromPage = referrerRoom.page;
  if (hit.served == Served::Page && !view.rawQuery.empty()) {
    campaignRoom = campaignOf(view.rawQuery);
    hit.source = campaignRoom.source;
    hit.medium = campaignRoom.medium;
    hit.campaign = campaignRoom.campaign;
  }
  return true;
}

void PageViewFeed::onView(std::string_view path, std::string_view /*remoteAddr*/, std::string_view userAgent,
                          std::string_view timestamp, std::string_view visitor) {
  // Past loading, counting here as well would count a view twice, since onAnswered records it.
  if (!loading_) return;  // counted once answered
  if (store_ != nullptr && !store_->wantsLogViews()) return;
  const std::optional<std::time_t> when = storage::parseRfc3339(timestamp);
  if (!when) return;
  const Hit hit = guessedHit(path, visitor, userAgent, *when);
  if (store_ != nullptr) {
    store_->rebuildFromLog(hit);
  } else {
    stats_.record(hit);
  }
}

void PageViewFeed::onLoadDiscarded() {
  // Once loading has ended, a discard must not wipe the views counted live.
  if (!loading_) return;
  if (store_ != nullptr) {
    store_->forgetLogViews();
  } else {
    stats_.clear();
  }
}

void PageViewFeed::onAnswered(const views::AnsweredView& view) {
  // hit is filled from referrer and campaign, so both live here until record has returned.
  Referrer referrer;
  Campaign campaign;
  Hit hit;
  if (!hitOf(view, settings_, std::time(nullptr), referrer, campaign, hit)) return;
  if (store_ != nullptr) {
    store_->record(hit);
  } else {
    stats_.record(hit);
  }
}

void PageViewFeed::loadEnded() {
  loading_ = false;
  if (store_ != nullptr) store_->logLoaded();
}

}  // namespace orvane::stats
