// The process's bound on answers held for their peers, and the pages given back once they end.
#include "server/answer_budget.hpp"

#include <malloc.h>

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace orvane::server {

void AnswerBudget::giveBackSoon(const boost::asio::any_io_executor& executor) {
  if (givingBack_->exchange(true, std::memory_order_acq_rel)) return;  // one is on its way
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::milliseconds(500));
  timer->async_wait([flag = givingBack_, timer](const boost::system::error_code&) {
    flag->store(false, std::memory_order_release);
    // Walks every arena and returns its free pages (madvise); a few milliseconds at most, and only
    // after connections that held much have ended.
    ::malloc_trim(0);
  });
}

}  // namespace orvane::server
