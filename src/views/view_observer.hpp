// What the page-view log tells those who build summaries beside it (the statistics), so that neither
// needs the other.
#pragma once

#include <string_view>

namespace orvane::views {

// A recorded view once it was answered: what the statistics need beyond the log's four fields. The
// texts are valid only during the call.
struct AnsweredView {
  std::string_view path;        // percent-decoded, without the query
  std::string_view rawQuery;    // still percent-encoded
  std::string_view remoteAddr;  // the peer's "IP:port"
  std::string_view visitor;     // the visitor's address without port
  std::string_view userAgent;
  std::string_view referer;     // the Referer field, empty when none
  std::string_view host;        // the Host field (or the :authority)
  std::string_view cookie;      // the Cookie field, empty when none
  std::string_view contentType; // of the answer, empty when it has none (304)
  int status = 200;
  bool secure = false;          // it came over TLS
};

// Sees every view of the page-view log, for summaries built beside it: first each view read from the
// file when the log is loaded, in file order, then each view recorded since. The texts are valid
// only during the call. Views recorded at run time are given outside the log's lock, from whichever thread recorded
// them, possibly several at once and not necessarily in time-stamp order.
class ViewObserver {
 public:
  virtual ~ViewObserver() = default;
  // One view: its path, the client's address with its port, its user agent (empty when none) and
  // its time stamp ("2025-01-02T03:04:05+07:00"), as the file holds them, unescaped; and who the
  // visitor was, without port (server::Request::visitor(): behind a trusted proxy, the client it
  // names). The file keeps no visitor: for a view read from it, the visitor is its address.
  virtual void onView(std::string_view path, std::string_view remoteAddr, std::string_view userAgent,
                      std::string_view timestamp, std::string_view visitor) = 0;
  // The load gave views of a file that it then refused or read again another way: every view given so
  // far is to be forgotten (the views that follow, if any, are the log's).
  virtual void onLoadDiscarded() = 0;
  // A view recorded at run time, once its answer is known (after OnView for it), from the thread that
  // answered it. Not called for a request whose answer was cut off before its handler ended.
  virtual void onAnswered(const AnsweredView& /*view*/) {}
};

}  // namespace orvane::views
