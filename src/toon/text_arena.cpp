// Texts stored in 64 KiB blocks, and larger ones each in a block of its own.
#include "toon/text_arena.hpp"

#include <cstring>

namespace orvane::toon {

void TextArena::reset() {
  if (blocks_.size() > 1) blocks_.resize(1);
  large_.clear();
  used_ = blocks_.empty() ? kBlockSize : 0;
}

std::string_view TextArena::store(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kBlockSize / 4) {
    auto& block = large_.emplace_back(new char[text.size()]);
    std::memcpy(block.get(), text.data(), text.size());
    return {block.get(), text.size()};
  }
  if (used_ + text.size() > kBlockSize) {
    blocks_.emplace_back(new char[kBlockSize]);
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

}  // namespace orvane::toon
