// The bridge's native end without a window: who may ask, how each message is
// routed and on which thread its work runs, the URL check of the opener, and
// the exact reply texts the page reads.
#include "main/core/bridge_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/command_fakes.h"

namespace zarvin {
namespace {

using Json = nlohmann::json;
using zarvin::testing::FakeDialogs;
using zarvin::testing::FakeOpener;

// The page that post() names as the sender unless a test gives another one.
constexpr const char* kPage = "zarvin://app/index.html";

// Runs work at once and notes where it was sent; keeps message boxes open
// until the test closes them.
class FakeHost : public BridgeHost {
 public:
  // Calls done before returning, so a reply is there by the time handle() returns. No real thread
  // is involved; the test only sees which thread was asked for.
  void run(CommandThread thread, std::function<CommandResult()> work,
           std::function<void(CommandResult)> done) override {
    threads.push_back(thread);
    done(work());
  }
  void show_message(const std::string& text, const std::optional<std::string>& title,
                    const std::optional<std::string>& kind,
                    const std::optional<std::string>& button,
                    std::function<void()> closed) override {
    boxes.push_back({text, title, kind, button});
    // Holds one callback, so a second box replaces the first one's. A test that needs a reply has
    // to close its box before it opens the next.
    close_box = std::move(closed);
  }

  struct Box {
    std::string text;
    std::optional<std::string> title;
    std::optional<std::string> kind;
    std::optional<std::string> button;
    // Lets a test compare the whole list of boxes at once, the absent members included.
    bool operator==(const Box&) const = default;
  };
  std::vector<CommandThread> threads;
  std::vector<Box> boxes;
  std::function<void()> close_box;
};

class BridgeProtocolTest : public ::testing::Test {
 protected:
  // The replies one message got (there must be exactly one).
  std::vector<std::string> post(const std::optional<std::string>& text,
                                const std::optional<std::string>& page = std::string(kPage)) {
    // The callback refers to this local list, which works because FakeHost finishes its work
    // inside handle(). A message box may reply later, so its test keeps the list in a shared
    // pointer instead.
    std::vector<std::string> replies;
    bridge_.handle(text, page,
                   [&replies](std::string reply) { replies.push_back(std::move(reply)); });
    return replies;
  }
  std::string post_one(const Json& message) {
    const auto replies = post(message.dump());
    EXPECT_EQ(replies.size(), 1u) << message.dump();
    // The count is checked with an EXPECT, which lets the test go on, so an empty list must not be
    // indexed here.
    return replies.empty() ? "" : replies[0];
  }

  // The order of these members matters: the command handler is built from the three above it, and
  // the bridge from the handler, the opener and the host.
  AppState state_;
  FakeDialogs dialogs_;
  FakeOpener opener_;
  CommandHandler commands_{state_, dialogs_, opener_, [](const RunRequest&) {}};
  FakeHost host_;
  // The two paths are the files given at launch, which the launchFiles operation answers with.
  BridgeProtocol bridge_{commands_, opener_, host_, {"/media/usb/rec one.ts", "/tmp/b.ts"}};
};

TEST_F(BridgeProtocolTest, OnlyTheApplicationsOwnPagesAreAnswered) {
  const std::string refusal = R"({"error":"the bridge answers only the application's own pages"})";
  const std::string message = R"({"op":"launchFiles"})";
  // Each of these comes close to a valid page: no page at all, the prefix without its final slash,
  // a longer host name that begins alike, and the prefix in the middle of another address.
  for (const std::optional<std::string>& page :
       {std::optional<std::string>(), std::optional<std::string>("zarvin://app"),
        std::optional<std::string>("zarvin://application/index.html"),
        std::optional<std::string>("https://example.org/zarvin://app/"),
        std::optional<std::string>("about:blank")}) {
    EXPECT_EQ(post(message, page), std::vector<std::string>{refusal}) << page.value_or("(none)");
  }
  // Whatever follows the prefix is free, so a query and a fragment do no harm.
  EXPECT_EQ(post(message, std::string("zarvin://app/index.html?x#y")),
            std::vector<std::string>{R"({"ok":["/media/usb/rec one.ts","/tmp/b.ts"]})"});
}

TEST_F(BridgeProtocolTest, MalformedAndUnknownMessagesAreRefused) {
  const std::string malformed = R"({"error":"malformed bridge message"})";
  // A text that is no JSON object with a string "op" is malformed. One with an unknown operation
  // is refused by name, and a window operation gets its own refusal text.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, malformed},  // not a string
      {"not json", malformed},
      {"[]", malformed},
      {"{}", malformed},
      {R"({"op":7})", malformed},
      {R"({"op":"fly"})", R"({"error":"unknown bridge operation fly"})"},
      {R"({"op":"setFocus"})", R"({"error":"window.setFocus is not allowed for this window"})"},
  };
  for (const auto& [text, reply] : cases) {
    EXPECT_EQ(post(text), std::vector<std::string>{reply}) << text.value_or("(none)");
  }
  // Refusals are answered directly, without work being sent to any thread.
  EXPECT_TRUE(host_.threads.empty());
}

TEST_F(BridgeProtocolTest, InvokeRunsEachCommandOnItsThreadAndRepliesWithItsAnswer) {
  const struct {
    Json message;
    CommandThread thread;
    std::string reply;
  } cases[] = {
      {{{"op", "invoke"}, {"command", "get_app_version"}, {"args", nullptr}},
       CommandThread::Main,
       bridge_reply_text(commands_.get_app_version())},
      {{{"op", "invoke"},
        {"command", "validate_directory"},
        {"args", {{"path", "/nowhere/at/all"}}}},
       CommandThread::Main,
       R"({"ok":null})"},
      {{{"op", "invoke"}, {"command", "cancel_extraction"}, {"args", {{"runId", "r"}}}},
       CommandThread::Task,
       R"({"ok":null})"},
      {{{"op", "invoke"}, {"command", "pick_output_directory"}},
       CommandThread::Blocking,
       R"({"ok":null})"},
      // Unknown commands and bad arguments get the dispatcher's own texts.
      {{{"op", "invoke"}, {"command", "format_disk"}, {"args", {}}},
       CommandThread::Main,
       R"({"error":"command format_disk not found"})"},
      {{{"op", "invoke"}}, CommandThread::Main, R"({"error":"command  not found"})"},
      {{{"op", "invoke"}, {"command", "open_path"}, {"args", {{"path", 3}}}},
       CommandThread::Task,
       R"({"error":"invalid argument `path` for command open_path: expected a string, found a number"})"},
  };
  for (const auto& c : cases) {
    host_.threads.clear();
    EXPECT_EQ(post_one(c.message), c.reply) << c.message.dump();
    // The thread follows from the command's name alone. That is why open_path with a bad argument
    // still goes to Task, while unknown names and a missing command, read as an empty name, go to
    // Main.
    EXPECT_EQ(host_.threads, std::vector<CommandThread>{c.thread}) << c.message.dump();
  }
  // The bad open_path argument was refused before the opener was reached.
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(BridgeProtocolTest, OpenerTakesOnlyWebMailAndPhoneUrls) {
  const std::string refusal =
      R"({"error":"opener: only http, https, mailto and tel URLs can be opened"})";
  // The near misses matter: one slash instead of two, a leading space that is not trimmed, and
  // telnet, which shares its first letters with tel but not the colon.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "", "http:/x", " http://x",
                          "ftp://x", "zarvin://app/index.html", "telnet://x"}) {
    EXPECT_EQ(post_one({{"op", "open"}, {"url", url}}), refusal) << url;
  }
  // A url that is not a string gets the same refusal as a forbidden one, not the text for
  // malformed messages.
  EXPECT_EQ(post_one({{"op", "open"}, {"url", 5}}), refusal);
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_TRUE(host_.threads.empty());

  const std::vector<std::string> fine = {"http://a.example/", "HTTPS://a.example/x",
                                         "MailTo:someone@example.org", "tel:+98123"};
  for (const std::string& url : fine) {
    EXPECT_EQ(post_one({{"op", "open"}, {"url", url}}), R"({"ok":null})") << url;
  }
  // Schemes compare without regard to case, but the opener gets each address exactly as the page
  // wrote it.
  EXPECT_EQ(opener_.opened, fine);
  EXPECT_EQ(host_.threads, std::vector<CommandThread>(fine.size(), CommandThread::Task));

  opener_.result =
      Status::unavailable("No application could open it (the opener ended with status 3)");
  // The opener's failure text reaches the page as the error. The raw string needs its own
  // delimiter because the text contains a closing parenthesis followed by a quote.
  EXPECT_EQ(post_one({{"op", "open"}, {"url", "https://x.example"}}),
            R"x({"error":"No application could open it (the opener ended with status 3)"})x");
}

TEST_F(BridgeProtocolTest, MessageBoxRepliesOnlyOnceClosed) {
  const auto replies = std::make_shared<std::vector<std::string>>();
  bridge_.handle(Json{{"op", "message"},
                      {"text", "Disk full"},
                      {"title", "Zarvin"},
                      {"kind", "error"},
                      {"button", "تأیید"}}
                     .dump(),
                 std::string(kPage),
                 [replies](std::string r) { replies->push_back(std::move(r)); });
  // The box is still open, so a reply now would tell the page that the user had already answered.
  EXPECT_TRUE(replies->empty());
  ASSERT_TRUE(host_.close_box);
  host_.close_box();
  EXPECT_EQ(*replies, std::vector<std::string>{R"({"ok":null})"});

  // Missing or ill-typed members become an empty text and no title or kind.
  bridge_.handle(Json{{"op", "message"}, {"title", nullptr}, {"kind", 2}}.dump(),
                 std::string(kPage), [](const std::string&) {});
  // Both calls are compared here: the complete one with all its members, and the bare one, where a
  // null title, a numeric kind and an absent button all become "not given".
  EXPECT_EQ(host_.boxes,
            (std::vector<FakeHost::Box>{{"Disk full", "Zarvin", "error", "تأیید"},
                                        {"", std::nullopt, std::nullopt, std::nullopt}}));
}

TEST(BridgeReplyText, AnswersAndErrorsAsThePageReadsThem) {
  // The ordered type keeps the keys as they were added; the plain one would sort them, and the
  // reply text is compared as a string.
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["running"] = true;
  answer["url"] = nullptr;
  EXPECT_EQ(bridge_reply_text(CommandResult(answer)), R"({"ok":{"running":true,"url":null}})");
  EXPECT_EQ(bridge_reply_text(CommandResult("نام")), "{\"ok\":\"نام\"}");
  // Bytes that are not UTF-8 cannot break the reply's JSON.
  EXPECT_EQ(bridge_reply_text(CommandResult(Status::invalid_argument("bad \xff name"))),
            "{\"error\":\"bad \xEF\xBF\xBD name\"}");
}

}  // namespace
}  // namespace zarvin
