// A hint to the kernel for the codec's few very large buffers.
#pragma once

#include <cstddef>

namespace orvane::toon {

// Asks for transparent huge pages over the 2 MiB-aligned part of [data, data + bytes) when it spans at
// least two of them. A fresh 150 MB buffer otherwise costs some 38,000 page faults, which on this kind
// of machine take longer than filling it. Only a hint: failure changes nothing.
void adviseHugePages(const void* data, std::size_t bytes);

}  // namespace orvane::toon
