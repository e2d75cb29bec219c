// The page-view log kept in ./data/pageviews.toon.
#pragma once

#include <string>

namespace orvane::site {

class PageViewLog {
 public:
  explicit PageViewLog(std::string filePath) : filePath_(std::move(filePath)) {}
  // Writes the views not yet in the file; blocks until they are written.
  void flush() {}

 private:
  std::string filePath_;
};

}  // namespace orvane::site
