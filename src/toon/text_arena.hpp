// The reader's storage for texts that differ from their bytes in the source.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace orvane::toon {

// Storage for texts that differ from their bytes in the source (unescaped or repaired); what it hands out
// stays put until the arena is destroyed.
class TextArena {
 public:
  [[nodiscard]] std::string_view store(std::string_view text);
  // Forgets every text stored so far (their views become invalid) and keeps one block for reuse.
  void reset();

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  std::size_t used_ = kBlockSize;
};

}  // namespace orvane::toon
