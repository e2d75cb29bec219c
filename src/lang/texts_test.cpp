/*
 * Checks the language codes in both directions, the default language, and the whole table by
 * walking the numbers below kTextCount. The key check matters most, as the compile-time check
 * doesn't compare keys with each other.
 */
#include "lang/texts.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using orvane::lang::kTextCount;
using orvane::lang::Language;
using orvane::lang::Text;
using orvane::lang::Texts;

TEST(Languages, CodesNameTheirLanguageExactly) {
  EXPECT_EQ(orvane::lang::languageNamed("id"), Language::Indonesian);
  EXPECT_EQ(orvane::lang::languageNamed("en"), Language::English);
  // Near misses: empty, other case, trailing space, region suffix, unknown code, full name.
  for (const char* code : {"", "EN", "en ", "id-ID", "fr", "english"}) {
    EXPECT_FALSE(orvane::lang::languageNamed(code)) << code;
  }
  EXPECT_EQ(orvane::lang::languageCode(Language::English), "en");
  EXPECT_EQ(orvane::lang::languageCode(Language::Indonesian), "id");
}

TEST(Languages, IndonesianIsTheDefault) {
  EXPECT_EQ(Texts().language(), Language::Indonesian);
  EXPECT_EQ(Texts()[Text::MessageSent], "pesan berhasil dikirim");
  EXPECT_EQ(Texts(Language::English)[Text::MessageSent], "message sent");
}

TEST(Languages, KeysAreUniqueAndEveryTextHasAFormInEachLanguage) {
  std::set<std::string> keys;
  for (std::size_t i = 0; i < kTextCount; ++i) {
    const auto text = static_cast<Text>(i);
    // insert gives second = false for a key already in the set, so a duplicate fails here and is
    // printed.
    EXPECT_TRUE(keys.insert(std::string(orvane::lang::textKey(text))).second) << orvane::lang::textKey(text);
    EXPECT_FALSE(Texts(Language::Indonesian)[text].empty());
    EXPECT_FALSE(Texts(Language::English)[text].empty());
  }
}

}  // namespace
