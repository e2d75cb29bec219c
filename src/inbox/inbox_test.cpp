// The inbox over real files in a scratch directory: folders and read marks that survive a restart,
// spam kept apart, deletes whose IDs never come back, pages, and the mending of a change cut short.
#include "inbox/inbox.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "inbox/endpoints.hpp"
#include "messages/message_document.hpp"
#include "storage/time_text.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::inbox::Change;
using orvane::inbox::Folder;
using orvane::inbox::Inbox;
using orvane::inbox::ListQuery;
using orvane::inbox::Outcome;
using orvane::messages::ContactMessage;
using orvane::messages::MessagesPayload;
using orvane::messages::ToonStore;
using orvane::testing::ScratchDir;

// The ID of 0 and the empty time are placeholders; the tests expect IDs assigned on insertion, and
// keepSpam overwrites both. The address is built from the name, which the search test relies on.
ContactMessage letter(const std::string& name, std::string text) { return {0, name, name + "@example.org", "Hi", std::move(text), ""}; }

// A store and an inbox over one data directory, as a start builds them.
struct Opened {
  // Uses EXPECT because the fatal ASSERT macros return from the function, which a constructor does
  // not allow.
  explicit Opened(const fs::path& dir) {
    auto made = orvane::messages::NewToonStore((dir / "messages.toon").string());
    EXPECT_TRUE(made);
    store = std::move(*made);
    inbox = std::make_unique<Inbox>(*store, dir);
    leftSpam = inbox->load(std::time(nullptr)).leftSpam;
  }
  // Newest first, with the largest page list allows, so one call covers the small folders used
  // here.
  std::vector<std::int64_t> ids(Folder folder, std::string q = "") const {
    std::vector<std::int64_t> out;
    for (const auto& l : inbox->list(ListQuery{folder, std::move(q), 500, std::nullopt}).messages) out.push_back(l.message.ID);
    return out;
  }
  std::vector<std::int64_t> storedIds() const {
    std::vector<std::int64_t> out;
    for (const auto& m : store->All()) out.push_back(m.ID);
    return out;
  }
  // Declared before inbox so that it is destroyed after it: the inbox keeps a reference to the
  // store.
  std::unique_ptr<ToonStore> store;
  std::unique_ptr<Inbox> inbox;
  std::vector<ContactMessage> leftSpam;
};

using Ids = std::vector<std::int64_t>;

TEST(Inbox, FoldersAndReadMarksSurviveARestartAndTheMessagesFileKeepsItsForm) {
  ScratchDir dir;
  {
    // The inner scope closes the first pair before the second opens, so what is checked afterwards
    // came from the files.
    Opened o(dir.path());
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(o.store->Insert(letter("n" + std::to_string(i), "text")).message.ID, i);
    EXPECT_EQ(o.inbox->apply(2, Change{true, Folder::Archive}).outcome, Outcome::Done);
    EXPECT_EQ(o.inbox->apply(3, Change{true, std::nullopt}).outcome, Outcome::Done);
    // No message has ID 9, so the change is refused instead of leaving a state without a message.
    EXPECT_EQ(o.inbox->apply(9, Change{true, std::nullopt}).outcome, Outcome::NotFound);
  }
  Opened o(dir.path());
  EXPECT_EQ(o.ids(Folder::Inbox), (Ids{4, 3, 1}));
  EXPECT_EQ(o.ids(Folder::Archive), (Ids{2}));
  const auto counts = o.inbox->countAll();
  // Four messages less one archived give 3 in the inbox; message 3 is read there, which leaves 2
  // unread, and the single archived one is read as well.
  EXPECT_EQ(counts.total, (std::array<std::size_t, 3>{3, 1, 0}));
  EXPECT_EQ(counts.unread, (std::array<std::size_t, 3>{2, 0, 0}));
  EXPECT_TRUE(o.inbox->find(3)->read);
  // Archived messages stay in the plain list and its file, which is the plain document of the list.
  EXPECT_EQ(o.storedIds(), (Ids{4, 3, 2, 1}));
  MessagesPayload all;
  // All gives the newest first while the document holds the oldest first, so inserting at the
  // front turns the order round.
  for (auto& m : o.store->All()) all.Messages.insert(all.Messages.begin(), m);
  EXPECT_EQ(dir.read("messages.toon"), *orvane::messages::encodeDocument(all, orvane::toon::kDataFileOptions));
}

TEST(Inbox, NoIDIsGivenAgainAfterADeleteNotAfterARestartEither) {
  ScratchDir dir;
  {
    Opened o(dir.path());
    for (int i = 1; i <= 3; ++i) (void)o.store->Insert(letter("a", "x"));
    // The newest goes first on purpose: a count taken from the messages that remain would hand out
    // 3 again.
    ASSERT_EQ(o.inbox->remove(3).outcome, Outcome::Done);
    ASSERT_EQ(o.inbox->remove(2).outcome, Outcome::Done);
    EXPECT_EQ(o.inbox->remove(3).outcome, Outcome::NotFound);
    EXPECT_EQ(o.store->Insert(letter("b", "y")).message.ID, 4);
    ASSERT_EQ(o.inbox->remove(4).outcome, Outcome::Done);
  }
  Opened o(dir.path());
  EXPECT_EQ(o.storedIds(), (Ids{1}));
  // The messages file now holds ID 1 alone, so the 5 can come only from the "deleted" row, which
  // names 4.
  EXPECT_EQ(o.store->Insert(letter("c", "z")).message.ID, 5);
  // Spam's IDs come from the same count.
  auto kept = o.inbox->keepSpam(letter("bot", "buy"), "honeypot");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 6);
  ASSERT_EQ(o.inbox->remove(6).outcome, Outcome::Done);
  // ID 6 was caught as spam and deleted, and is in neither message file. The next ID of 7 shows
  // that deleting spam notes the largest ID too.
  Opened again(dir.path());
  EXPECT_EQ(again.store->nextID(), 7);
}

TEST(Inbox, SpamIsKeptApartAndMovedOutJoinsTheInboxOnce) {
  ScratchDir dir;
  {
    Opened o(dir.path());
    (void)o.store->Insert(letter("real", "hello"));
    auto kept = o.inbox->keepSpam(letter("caught", "maybe real"), "links");
    ASSERT_TRUE(kept);
    EXPECT_EQ(o.storedIds(), (Ids{1}));
    EXPECT_EQ(o.ids(Folder::Spam), (Ids{2}));
    EXPECT_EQ(o.inbox->find(2)->spamReason, "links");
    // Moving spam to spam changes nothing and must not report a message to notify the owner of.
    EXPECT_EQ(o.inbox->apply(2, Change{std::nullopt, Folder::Spam}).leftSpam, false);
    auto moved = o.inbox->apply(2, Change{std::nullopt, Folder::Inbox});
    EXPECT_EQ(moved.outcome, Outcome::Done);
    EXPECT_TRUE(moved.leftSpam);
    EXPECT_EQ(moved.message.message.Name, "caught");
    EXPECT_EQ(o.ids(Folder::Spam), Ids{});
    // Message 2 was appended to the store when it left spam, so it comes before 1 in a listing
    // that starts from the newest.
    EXPECT_EQ(o.ids(Folder::Inbox), (Ids{2, 1}));
    // And back: it leaves the messages file.
    auto back = o.inbox->apply(1, Change{true, Folder::Spam});
    EXPECT_EQ(back.outcome, Outcome::Done);
    EXPECT_FALSE(back.leftSpam);
    EXPECT_EQ(o.storedIds(), (Ids{2}));
  }
  Opened o(dir.path());
  // Both moves ran to their end before the restart, so load has none to finish and reports nothing
  // a second time.
  EXPECT_TRUE(o.leftSpam.empty());
  EXPECT_EQ(o.ids(Folder::Spam), (Ids{1}));
  EXPECT_TRUE(o.inbox->find(1)->read);
  // The reason set by apply, which tells the owner's own move from a caught message.
  EXPECT_EQ(o.inbox->find(1)->spamReason, "owner");
  EXPECT_EQ(o.storedIds(), (Ids{2}));
}

TEST(Inbox, SpamOlderThanThirtyDaysIsRemovedAtStart) {
  ScratchDir dir;
  const std::time_t now = std::time(nullptr);
  orvane::inbox::SpamPayload spam;
  // One message a day past the limit of 30 days and one a day short of it. There is no inbox.toon,
  // so their IDs are known from the spam file alone.
  spam.Spam.push_back({7, "old", "o@x", "", "t", orvane::storage::rfc3339(now - 31 * 24 * 3600), "honeypot"});
  spam.Spam.push_back({8, "new", "n@x", "", "t", orvane::storage::rfc3339(now - 29 * 24 * 3600), "honeypot"});
  dir.write("spam.toon", *orvane::inbox::encodeSpam(spam));
  {
    Opened o(dir.path());
    EXPECT_EQ(o.ids(Folder::Spam), (Ids{8}));
  }
  // The second start reads what the first one wrote: 7 is gone from the file as well as from
  // memory, and the next ID is still above 8.
  Opened o(dir.path());
  EXPECT_EQ(o.ids(Folder::Spam), (Ids{8}));
  EXPECT_EQ(o.store->nextID(), 9);
}

// What a stop leaves after the second step of a move: the message in both files, and the state file
// saying which way it was going.
TEST(Inbox, AStartFinishesAMoveThatAStopCutShort) {
  const std::time_t now = std::time(nullptr);
  // One case for each folder the row can name. Spam keeps the spam entry and empties the store;
  // the other two keep the stored message and drop the spam entry.
  for (const char* toward : {"spam", "inbox", "archive"}) {
    SCOPED_TRACE(toward);
    ScratchDir dir;
    const ContactMessage m{5, "Ana", "ana@x", "s", "t", orvane::storage::rfc3339(now)};
    dir.write("messages.toon", *orvane::messages::encodeDocument(MessagesPayload{{m}}, orvane::toon::kDataFileOptions));
    dir.write("spam.toon", *orvane::inbox::encodeSpam({{orvane::inbox::SpamMessage::of(m, "honeypot")}}));
    // The row also carries a read mark of 1, which has to survive whichever way the move is
    // finished.
    dir.write("inbox.toon", *orvane::inbox::encodeStates({{{5, 1, toward}}}));
    Opened o(dir.path());
    const bool spam = std::string_view(toward) == "spam";
    EXPECT_EQ(o.storedIds(), spam ? Ids{} : Ids{5});
    EXPECT_EQ(o.ids(Folder::Spam), spam ? Ids{5} : Ids{});
    // Only a move out of spam is reported, since only then has the owner a message to hear of.
    EXPECT_EQ(o.leftSpam.size(), spam ? 0U : 1U);
    EXPECT_TRUE(o.inbox->find(5)->read);
    if (!spam) {
      EXPECT_EQ(folderName(o.inbox->find(5)->folder), toward);
    }
    // The first start must have repaired the files and not just its memory, or this one would find
    // message 5 in both again.
    Opened again(dir.path());
    EXPECT_TRUE(again.leftSpam.empty());
    EXPECT_EQ(again.storedIds(), spam ? Ids{} : Ids{5});
  }
}

TEST(Inbox, PagesComeNewestFirstFromAfterTheirCursorAndSearchIgnoresCase) {
  ScratchDir dir;
  Opened o(dir.path());
  // The even IDs 2, 4 and 6 get the text with capitals, the odd ones another, so a search can tell
  // them apart.
  for (int i = 1; i <= 7; ++i) (void)o.store->Insert(letter("n", i % 2 == 0 ? "Even NUMBER" : "odd"));
  ASSERT_EQ(o.inbox->apply(5, Change{std::nullopt, Folder::Archive}).outcome, Outcome::Done);
  auto page = o.inbox->list(ListQuery{Folder::Inbox, "", 2, std::nullopt});
  ASSERT_EQ(page.messages.size(), 2U);
  EXPECT_EQ(page.messages[0].message.ID, 7);
  EXPECT_EQ(page.messages[1].message.ID, 6);
  // The page holds 7 and 6, and seeing 4 after them sets next to 6, the last one delivered.
  ASSERT_EQ(page.next, 6);
  page = o.inbox->list(ListQuery{Folder::Inbox, "", 2, 6});
  EXPECT_EQ(page.messages[0].message.ID, 4);  // 5 is archived
  // This page is 4 and 3, and 2 still follows.
  EXPECT_EQ(page.next, 3);
  page = o.inbox->list(ListQuery{Folder::Inbox, "", 10, 3});
  EXPECT_EQ(page.messages.size(), 2U);
  // Only 2 and 1 are left, fewer than the limit, so there is no further page.
  EXPECT_FALSE(page.next);
  EXPECT_EQ(o.ids(Folder::Inbox, "even number"), (Ids{6, 4, 2}));
  EXPECT_EQ(o.ids(Folder::Inbox, "N@EXAMPLE"), (Ids{7, 6, 4, 3, 2, 1}));
  // A cursor whose message went meanwhile: what has smaller IDs.
  ASSERT_EQ(o.inbox->remove(4).outcome, Outcome::Done);
  // With 4 gone the list falls back to comparing IDs and gives 3, 2 and 1.
  EXPECT_EQ(o.inbox->list(ListQuery{Folder::Inbox, "", 10, 4}).messages.size(), 3U);
}

TEST(Inbox, ExportIsRfc4180Csv) {
  std::vector<orvane::inbox::Listed> all;
  all.push_back({{3, "Ana, B", "a@x", "say \"hi\"", "line1\nline2", "2025-01-02T03:04:05+07:00"}, true, Folder::Archive, ""});
  all.push_back({{4, "Bot", "b@x", "", "buy", "2025-01-02T03:04:06+07:00"}, false, Folder::Spam, "links"});
  // Fields with a comma, a quote or a line break are quoted and inner quotes doubled. Rows end in
  // CRLF, while the line break inside the message stays as it was.
  EXPECT_EQ(orvane::inbox::exportCsv(all),
            "id,name,email,subject,message,created_at,read,folder,spam_reason\r\n"
            "3,\"Ana, B\",a@x,\"say \"\"hi\"\"\",\"line1\nline2\",2025-01-02T03:04:05+07:00,true,archive,\r\n"
            "4,Bot,b@x,,buy,2025-01-02T03:04:06+07:00,false,spam,links\r\n");

  // Text that a spreadsheet would evaluate as a formula stays text.
  all.clear();
  all.push_back({{5, "=HYPERLINK(\"http://x\")", "@a", "+1", "-2", "2025-01-02T03:04:05+07:00"}, false, Folder::Inbox, ""});
  // The equals sign in a=b is not the first character, so that field stays bare, whereas the
  // leading tab gets an apostrophe.
  all.push_back({{6, "a=b", "x@y", "", "\tcmd", "2025-01-02T03:04:06+07:00"}, false, Folder::Inbox, ""});
  // The header row is 66 characters long with its CRLF; skipping it leaves the two data rows.
  EXPECT_EQ(orvane::inbox::exportCsv(all).substr(66),
            "5,\"'=HYPERLINK(\"\"http://x\"\")\",\"'@a\",\"'+1\",\"'-2\",2025-01-02T03:04:05+07:00,false,inbox,\r\n"
            "6,a=b,x@y,,\"'\tcmd\",2025-01-02T03:04:06+07:00,false,inbox,\r\n");
}

TEST(Inbox, AnUnreadableStateFileIsSetAsideAndTheMessagesStay) {
  ScratchDir dir;
  // The header announces five rows and one follows, so the document does not decode.
  dir.write("inbox.toon", "states[#5]{id}:\n  1");
  dir.write("messages.toon", *orvane::messages::encodeDocument(MessagesPayload{{{1, "a", "b", "", "c", "t"}}},
                                                               orvane::toon::kDataFileOptions));
  Opened o(dir.path());
  EXPECT_EQ(o.ids(Folder::Inbox), (Ids{1}));
  bool setAside = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // Only the start of the name is compared, as the rest is not fixed by this test.
    setAside |= entry.path().filename().string().starts_with("inbox.toon.corrupt-");
  }
  EXPECT_TRUE(setAside);
  // With the bad file moved out of the way, the state file may be written again, so a change goes
  // through.
  EXPECT_EQ(o.inbox->apply(1, Change{true, std::nullopt}).outcome, Outcome::Done);
}

}  // namespace
