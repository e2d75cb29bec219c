// The dry run of a start: each step a start takes, reading only.
#include "app/check.hpp"

#include <netdb.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/outcome.hpp"
#include "app/command_line.hpp"
#include "app/features.hpp"
#include "app/setting_table.hpp"
#include "app/settings.hpp"
#include "messages/message_document.hpp"
#include "server/tls.hpp"
#include "storage/append_intent.hpp"
#include "storage/file_io.hpp"
#include "text/decimal.hpp"
#include "text/white_space.hpp"
#include "toon/document.hpp"
#include "views/view_record.hpp"

namespace orvane::app {

namespace {

// Collects the result of the dry run: say only prints, while problem prints and also keeps the
// line. The kept lines decide the exit status, so a remark that should not fail the check goes
// through say. The stream is borrowed and stays open.
struct Report {
  std::FILE* out;
  std::vector<std::string> problems;

  void say(const std::string& line) const { fmt::print(out, "{}\n", line); }
  void problem(std::string line) {
    // Printed before the line is moved into the list, as it would be empty or unspecified
    // afterwards.
    say(fmt::format("\u274C {}", line));
    problems.push_back(std::move(line));
  }
};

// The port as the listener takes it: a number up to 65535 or a service name of /etc/services.
bool usablePort(const std::string& port) {
  // A text that parses as a number is judged by range alone and never looked up as a service:
  // "8080" passes and "70000" fails here, while "http" goes on to the lookup. The 64-bit type lets
  // 70000 be read and compared instead of failing to fit.
  if (const auto number = text::parseWhole<std::uint64_t>(port)) return *number <= 65535;
  servent entry{};
  servent* found = nullptr;
  // Holds the strings that entry points to. Only whether a service was found matters, so both can
  // go when the function returns; an entry too big for the buffer gives a non-zero result and
  // counts as not found.
  std::vector<char> scratch(1024);
  return getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr;
}

// A data file's text, as a start reads it; nothing when it is missing. The error is why a start
// would set it aside.
using DataText = base::Outcome<std::optional<std::string>>;

// Has three results the caller must tell apart: an error, a success holding nothing (no such file)
// and a success holding the text. That is why the text itself is reached with two dereferences.
DataText readDataFile(const std::filesystem::path& path) {
  auto fd = storage::openRegularFile(path);
  if (!fd) {
    // A missing file is normal before the first start, so it is a success without text; other
    // failures to open, such as a refused permission, become the error.
    if (fd.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return DataText(boost::system::in_place_error, fd.error().message());
  }
  auto text = storage::readLines(fd->get(), toon::kMaxLineBytes);
  // The value can be made from a string too, so in_place_error states that this string is the
  // error.
  if (!text) return DataText(boost::system::in_place_error, std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Counts the records of a data file through decode (MessagesPayload or ViewsPayload), or reports
// why a start would not use it.
template <typename Payload, typename Records>
void checkDataFile(Report& report, const std::filesystem::path& path, std::string_view what, Records Payload::*records,
                   std::string_view note = {}) {
  // The cases run from unreadable through missing and blank to undecodable, and each returns, so a
  // file gives exactly one line. The order matters: the text may be dereferenced only after the
  // first two are ruled out.
  auto text = readDataFile(path);
  if (!text) {
    report.problem(fmt::format("{}: unreadable ({}); a start would set it aside and begin with no {}", path.string(),
                               text.error(), what));
    return;
  }
  if (!*text) {
    report.say(fmt::format("{}: not there yet; a start begins with no {}", path.string(), what));
    return;
  }
  // A blank file counts as zero records and never reaches the decoder, which could otherwise turn
  // it into a problem.
  if (text::isBlank(**text)) {
    report.say(fmt::format("{}: 0 {}", path.string(), what));
    return;
  }
  Payload payload;
  // Decoding can fail in two ways: with an error, or with a success that says false because the
  // document holds no list. Both mean the records cannot be used; only the reason given differs.
  if (auto decoded = decodeListDocument(**text, payload); !decoded || !*decoded) {
    const std::string why = !decoded ? decoded.error().message() : std::string("no list of records in the document");
    // The note is given when a write was interrupted. The file is then reported with say, not
    // problem, so the exit status stays as it was: a start settles that write before it reads the
    // file. A file that decodes is counted as usual and the note is not shown.
    if (!note.empty()) {
      report.say(fmt::format("{}: not readable as it is ({}); {}", path.string(), why, note));
      return;
    }
    report.problem(fmt::format("{}: cannot be decoded ({}); a start would set it aside and begin with no {}",
                               path.string(), why, what));
    return;
  }
  // The member pointer picks the payload's list, so one template counts messages and page views.
  report.say(fmt::format("{}: {} {}", path.string(), (payload.*records).size(), what));
}

// The other files of the data directory (the notification queue, the certificates' folder, the
// inbox's state): named with their size, in name order, so that the owner sees what a start finds.
void reportOtherFiles(Report& report, const std::filesystem::path& data,
                      const std::vector<std::filesystem::path>& counted) {
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> found;
  // The error_code forms keep a folder that cannot be read from throwing; the listing then just
  // ends with what was found so far.
  for (std::filesystem::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (std::find(counted.begin(), counted.end(), name) != counted.end()) continue;
    std::error_code kindEc;
    // Looks at the entry itself, not at what a link points to, so a symbolic link is named as
    // neither a file nor a folder.
    const auto status = it->symlink_status(kindEc);
    if (status.type() == std::filesystem::file_type::directory) {
      found.emplace_back(name.string(), "a folder");
    } else if (status.type() == std::filesystem::file_type::regular) {
      std::error_code sizeEc;
      const auto bytes = std::filesystem::file_size(it->path(), sizeEc);
      // The size may fail, for instance when the file vanishes after its type was read; the entry
      // is still named, without a size.
      found.emplace_back(name.string(), sizeEc ? std::string("a file") : fmt::format("{} bytes", bytes));
    } else {
      found.emplace_back(name.string(), "neither a file nor a folder");
    }
  }
  // Directory iteration has no set order, so sorting makes the report the same from run to run.
  std::sort(found.begin(), found.end());
  for (const auto& [name, what] : found) report.say(fmt::format("{}: {}", (data / name).string(), what));
}

// Call it only when settings.tls is set, as it is dereferenced at once.
void checkTls(Report& report, const Settings& settings) {
  const TlsSettings& tls = *settings.tls;
  report.say(fmt::format("HTTPS: port {} (https://localhost:{})", tls.httpsPort, tls.httpsPort));
  if (tls.automatic) {
    std::error_code ec;
    const bool found = std::filesystem::is_regular_file(tls.certificate, ec);
    report.say(found ? fmt::format("HTTPS: the automatic certificate in {}", tls.certificate.parent_path().string())
                     : std::string("HTTPS: no automatic certificate yet: a stand-in signed by the server until one "
                                   "is obtained"));
  } else if (auto opened = server::TlsCertificates::open({tls.certificate, tls.key}, tls.http2); !opened) {
    // Here the owner names the files, so the pair is really opened, and a failure counts against
    // the start. The opened certificates are dropped again; only the error is used.
    report.problem(fmt::format("HTTPS: {}", opened.error()));
  } else {
    report.say(fmt::format("HTTPS: certificate {} with its key {}", tls.certificate.string(), tls.key.string()));
  }
  if (tls.redirectPlain) {
    report.say(fmt::format("Port {} redirects to HTTPS, except /.well-known/acme-challenge/", settings.port));
  }
}

}  // namespace

int checkStart(const std::function<const char*(const char*)>& lookup, const char* const* env, std::FILE* out) {
  Report report{out, {}};
  report.say(fmt::format("orvane {} --check in {}", ORVANE_VERSION, std::filesystem::current_path().string()));
  // Unknown names are only warnings and leave the exit status alone.
  for (const auto& line : unknownSettingWarnings(env)) report.say(line);

  // Without readable settings there is no port or data directory to check, so the rest is skipped
  // and the run ends with status 1.
  auto settings = readSettings(lookup);
  if (!settings) {
    report.problem(fmt::format("Settings error: {}", settings.error()));
  } else {
    if (usablePort(settings->port)) {
      report.say(fmt::format("Plain HTTP: port {} on every local address (http://localhost:{})", settings->port,
                             settings->port));
    } else {
      report.problem(fmt::format("PORT={:?}: not a port number nor a service name; a start would end with "
                                 "\"Server error\"",
                                 settings->port));
    }
    if (settings->tls) checkTls(report, *settings);
    if (settings->ownerToken) {
      report.say(fmt::format("Owner token set: {} answer only requests that carry it",
                             settings->publicStats ? "/api/messages" : "/api/messages and /api/stats"));
    }
    for (const auto& line : featureLines(*settings)) report.say(line);

    const std::filesystem::path& data = settings->dataDirectory;
    std::error_code ec;
    // Follows links, so a link to a directory is accepted. When the type cannot be found out, it
    // is neither not_found nor directory and lands in the problem branch.
    const auto status = std::filesystem::status(data, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      report.say(fmt::format("{}: not there yet; a start creates it", data.string()));
    } else if (status.type() != std::filesystem::file_type::directory) {
      report.problem(fmt::format("{}: not a directory; a start would end with \"TOON store init failed\"",
                                 data.string()));
    } else {
      // An intent file beside a data file marks a write that did not finish. An error while
      // looking counts as no intent, so the data file is then judged without a note.
      const auto cutShort = [](const std::filesystem::path& file) {
        std::error_code intentEc;
        return std::filesystem::exists(storage::intentPathFor(file), intentEc);
      };
      const auto messagesFile = data / "messages.toon";
      checkDataFile(report, messagesFile, "messages", &messages::MessagesPayload::Messages,
                    cutShort(messagesFile) ? "the last write may have been cut short: a start finishes or undoes it first"
                                           : "");
      const auto views = data / "pageviews.toon";
      const bool interrupted = cutShort(views);
      checkDataFile(report, views, "page views", &views::ViewsPayload::Views,
                    interrupted ? "a write was cut short and a start finishes or undoes it first" : "");
      // Leaves out the files already covered above, intents included. They are given as bare names
      // because the listing compares file names, not whole paths.
      reportOtherFiles(report, data,
                       {"messages.toon", "pageviews.toon", storage::intentPathFor(views).filename(),
                        storage::intentPathFor(messagesFile).filename()});
    }
  }

  // One problem is enough for status 1; lines printed with say never change it.
  if (report.problems.empty()) {
    report.say("The server would start.");
    return 0;
  }
  report.say(fmt::format("The server would not start as it should: {} problem(s) above.", report.problems.size()));
  return 1;
}

}  // namespace orvane::app
