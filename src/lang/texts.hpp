// Every text the server writes for its visitors and its owner (answers' messages, tool notes,
// plain error pages), in each language it speaks. Log lines are not here: they stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::lang {

// The languages of the table, one column each. Indonesian is the default: its column holds the
// texts exactly as the server has always written them.
enum class Language : std::uint8_t { Indonesian, English };
inline constexpr std::size_t kLanguageCount = 2;

// One row of the table per text. A new text is a new name here and a new row in texts.cpp, with a
// form in every column.
enum class Text : std::uint16_t {
  // The contact, messages and health endpoints.
  MethodNotAllowed,
  InvalidJsonBody,
  RequiredFieldsMissing,
  ControlCharacterRefused,
  SaveFailed,
  TooManyMessages,
  MessagesFull,
  MessageSent,
  HealthRunning,
  // The network tools.
  HostRequired,
  HostInvalid,
  PingTimeout,
  TracerouteTimeout,
  // The owner's routes.
  OwnerTokenRequired,
  OwnerTokenInvalid,
  TooManyAttempts,
  // The statistics' refusals.
  StatsPeriodInvalid,
  StatsPathInvalid,
  UsePost,
  NeedsOwnerToken,
  IgnoreSwitchInvalid,
  // The owner's inbox.
  WrongOrigin,
  MessageNotFound,
  InvalidRequestBody,
  InvalidParameter,
  MessageUpdated,
  MessageDeleted,
  SessionStarted,
  SessionEnded,
  SessionFailed,
  // Plain pages: errors and the body of a redirect.
  PageNotFound,
  Forbidden,
  InternalServerError,
  RangeNotSatisfiable,
  NoHostForHttps,
  MovedPermanently,
};
inline constexpr std::size_t kTextCount = static_cast<std::size_t>(Text::MovedPermanently) + 1;

// The language a setting names by its code ("id", "en"); nothing for another code.
[[nodiscard]] std::optional<Language> languageNamed(std::string_view code);
// The code of a language, as `<html lang>` and the setting write it.
[[nodiscard]] std::string_view languageCode(Language language);
// The codes the setting accepts, for its error ("id or en").
[[nodiscard]] std::string_view languageChoices();

// A row's short name ("host_required"), unique in the table: how tests and tools refer to it.
[[nodiscard]] std::string_view textKey(Text text);

// The texts of one language: a small value, copied into every part that writes such a text.
class Texts {
 public:
  constexpr explicit Texts(Language language = Language::Indonesian) : language_(language) {}

  [[nodiscard]] std::string_view operator[](Text text) const;
  [[nodiscard]] constexpr Language language() const { return language_; }

 private:
  Language language_;
};

}  // namespace orvane::lang
