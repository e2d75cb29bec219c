// What the hostile clients send: requests to every route, valid and mutated in method, header
// shape, framing, size and query, described with what a correct answer may look like.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::hostile {

using Rng = std::mt19937_64;

// A file of the scratch site: the target a client asks for and the bytes it must get.
struct SiteFile {
  std::string target;
  std::string content;
};

// The scratch site the server is started in.
struct Site {
  std::vector<SiteFile> files;
  std::vector<std::string> directories;  // targets, each ending in '/'
};

// One request as it goes on the wire, with what its answer may be checked against.
struct Planned {
  std::string kind;      // the route or family the request was drawn from
  std::string mutation;  // the mutation applied to it, empty for none
  std::string bytes;
  bool head = false;          // the answer carries no body
  bool contactPost = false;   // may store a message
  bool answerDue = true;      // false when the bytes may leave the request incomplete
  bool slow = false;          // a probe: the answer may take the command's whole time limit
  std::size_t answersAllowed = 1;  // more than one when the bytes legitimately hold a second request
  bool last = false;               // bytes after its end would be read as part of it: send nothing after it
  const SiteFile* file = nullptr;  // a 200 must carry exactly this file's content
  std::size_t rangeFirst = 0;      // with file: a 206 must carry content[first, first + length)
  std::size_t rangeLength = 0;
  bool rangeChecked = false;
};

// Draws one request. contactBudget bounds how many valid contact messages a run may store (each
// rewrites the messages file); a valid message is drawn only while it is above zero.
[[nodiscard]] Planned planRequest(Rng& rng, const Site& site, std::atomic<int>& contactBudget);

// Printable form of raw bytes for reports: control bytes as \xNN, cut after limit bytes.
[[nodiscard]] std::string printable(std::string_view bytes, std::size_t limit = 400);

// Helpers over the generator, shared with the connection runner.
[[nodiscard]] bool chance(Rng& rng, double p);
[[nodiscard]] std::size_t between(Rng& rng, std::size_t low, std::size_t high);  // inclusive

}  // namespace orvane::hostile
