/*
 * Tests Reply, the one-shot answer handle for a command. Copies of a reply share one answer, so
 * across threads only the first answer is delivered. A reply that goes out of scope unanswered
 * delivers a failure naming its command. Answers must be JSON text, with bad UTF-8 replaced.
 * Delivered gathers what each reply's sink receives, for checking after the reply is gone.
 */
#include <nuvex/shell/command.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using nuvex::shell::Answer;
using nuvex::shell::answer_value;
using nuvex::shell::Reply;

namespace {

// Collects what a reply delivers, from whichever thread.
struct Delivered {
  // Guards answers, because copies of one reply may answer from different threads.
  std::mutex mutex;
  std::vector<Answer> answers;

  // The returned sink captures this, so Delivered must outlive every reply built with it.
  Reply::Deliver sink() {
    return [this](Answer answer) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(answer));
    };
  }
};

}  // namespace

TEST(Reply, ManyCopiesRacingToAnswerDeliverExactlyOne) {
  Delivered delivered;
  {
    Reply reply("race", delivered.sink());
    constexpr int kCopies = 8;
    std::vector<std::thread> threads;
    threads.reserve(kCopies);
    std::atomic<int> won{0};
    for (int i = 0; i < kCopies; ++i) {
      // Each thread captures its own copy of reply by value; all copies share one answered state.
      threads.emplace_back([reply, i, &won] {
        // Odd-numbered threads answer with a value and even-numbered ones with an error. Either
        // call returns true only for the thread whose answer was delivered.
        bool first = i % 2 ? answer_value(reply, i) : reply.error("error " + std::to_string(i));
        if (first) ++won;
      });
    }
    for (std::thread& t : threads) t.join();
    // Exactly one of the eight racing calls returns true.
    EXPECT_EQ(won.load(), 1);
    EXPECT_TRUE(reply.answered());
  }
  // When the block ends, every copy has been destroyed. Because an answer was already given, that
  // destruction sends no "ended without an answer" failure.
  EXPECT_EQ(delivered.answers.size(), 1u);  // and nothing more when the last copy goes
}

TEST(Reply, DroppedWithoutAnAnswerStillAnswersOnce) {
  Delivered delivered;
  {
    // The reply is destroyed unanswered at the end of this block, which sends the failure answer
    // built from its command name.
    Reply reply("open_channel", delivered.sink());
  }
  ASSERT_EQ(delivered.answers.size(), 1u);
  EXPECT_FALSE(delivered.answers[0].ok);
  EXPECT_EQ(delivered.answers[0].text, "command open_channel ended without an answer");
}

TEST(Reply, AnswersAreAlwaysValidJson) {
  struct Case {
    const char* what;
    std::function<void(const Reply&)> answer;
    Answer expected;
  };
  // The bad byte 0xff becomes the replacement character EF BF BD inside a JSON string. ok_json
  // passes its text on exactly as given, so key order survives.
  const Case cases[] = {
      {"null", [](const Reply& r) { answer_value(r, nullptr); }, {true, "null"}},
      {"bytes",
       [](const Reply& r) { answer_value(r, nlohmann::json::array({0, 255})); },
       {true, "[0,255]"}},
      {"bad UTF-8",
       [](const Reply& r) { answer_value(r, std::string("a\xff")); },
       {true, "\"a\xef\xbf\xbd\""}},
      {"ordered text",
       [](const Reply& r) { r.ok_json(R"({"port_name":"/dev/ttyS0","description":null})"); },
       {true, R"({"port_name":"/dev/ttyS0","description":null})"}},
      {"error",
       [](const Reply& r) { r.error("channel 3 is not open"); },
       {false, "channel 3 is not open"}},
  };
  for (const Case& c : cases) {
    Delivered delivered;
    {
      Reply reply("probe", delivered.sink());
      // Each reply is destroyed right after answering, so a second answer from destruction would
      // show up as a second entry.
      c.answer(reply);
    }
    ASSERT_EQ(delivered.answers.size(), 1u) << c.what;
    EXPECT_EQ(delivered.answers[0].ok, c.expected.ok) << c.what;
    EXPECT_EQ(delivered.answers[0].text, c.expected.text) << c.what;
  }
}

TEST(NotFoundHandler, AnswersEveryNameAsNotFound) {
  auto handler = nuvex::shell::not_found_handler();
  for (std::string name : {"nope", "Send_bytes", "send_bytes "}) {
    Delivered delivered;
    // The reply is a temporary moved into the handler; its single answer has arrived by the end of
    // this statement.
    handler(name, nuvex::backend::CommandArgs(), Reply(name, delivered.sink()));
    ASSERT_EQ(delivered.answers.size(), 1u);
    EXPECT_FALSE(delivered.answers[0].ok);
    // Names are echoed exactly, so case and the trailing space are both kept and matching is
    // exact.
    EXPECT_EQ(delivered.answers[0].text, "Command " + name + " not found");
  }
}
