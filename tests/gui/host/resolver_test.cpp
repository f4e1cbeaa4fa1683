#include "gui/host/invoke.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using webhost::Json;
using webhost::Resolver;

struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, Json>> list;
  Resolver::Deliver deliver() {
    return [this](bool ok, Json value) {
      std::lock_guard lock(mutex);
      list.emplace_back(ok, std::move(value));
    };
  }
};

TEST(Resolver, TheFirstAnswerIsDeliveredAndLaterOnesAreIgnored) {
  Answers answers;
  {
    Resolver resolver("get_settings", answers.deliver());
    EXPECT_FALSE(resolver.answered());
    EXPECT_TRUE(resolver.resolve(Json{{"path", "/opt"}}));
    EXPECT_TRUE(resolver.answered());
    EXPECT_FALSE(resolver.reject("too late"));
    EXPECT_FALSE(resolver.resolve(1));
    Resolver copy = resolver;
    EXPECT_FALSE(copy.resolve(2));
  }
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_TRUE(answers.list[0].first);
  EXPECT_EQ(answers.list[0].second, (Json{{"path", "/opt"}}));
}

TEST(Resolver, ACallNobodyAnswersIsRejectedWhenTheLastCopyGoes) {
  Answers answers;
  {
    Resolver resolver("start_installation", answers.deliver());
    Resolver kept_by_a_task = resolver;
    { Resolver scratch = resolver; }
    EXPECT_TRUE(answers.list.empty());
    resolver = Resolver();
    EXPECT_TRUE(answers.list.empty());
  }
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_FALSE(answers.list[0].first);
  EXPECT_EQ(answers.list[0].second, "Command start_installation did not answer");
}

TEST(Resolver, RacingAnswersFromManyThreadsGiveExactlyOne) {
  for (int round = 0; round < 50; ++round) {
    Answers answers;
    {
      Resolver resolver("race", answers.deliver());
      std::atomic<int> taken{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([resolver, i, &taken] {
          bool took = i % 2 ? resolver.resolve(i) : resolver.reject(std::to_string(i));
          if (took) ++taken;
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(taken.load(), 1);
    }
    ASSERT_EQ(answers.list.size(), 1u);
  }
}

TEST(Resolver, AnEmptyResolverAnswersNothing) {
  Resolver empty;
  EXPECT_FALSE(empty.resolve(1));
  EXPECT_FALSE(empty.reject("x"));
  EXPECT_FALSE(empty.answered());
}

}  // namespace
