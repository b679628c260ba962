#include "foundation/ReadMostly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A thread reading more objects than it keeps records of still reads each
// one's own value, and a write shows at the next read of that object.
TEST(ReadMostly, EachObjectGivesItsOwnValueAndANewValueAtTheNextRead) {
  std::vector<std::unique_ptr<TReadMostly<int>>> values;
  for (int i = 0; i < 40; ++i) values.push_back(std::make_unique<TReadMostly<int>>(i));
  for (int round = 0; round < 3; ++round) {
    if (round > 0)
      for (int i = 0; i < 40; i += 2) values[size_t(i)]->Write(i + round * 100);
    for (int i = 0; i < 40; ++i) {
      const int written = i % 2 == 0 && round > 0 ? i + round * 100 : i;
      EXPECT_EQ(values[size_t(i)]->Read(), written) << i << " in round " << round;
    }
  }
}

TEST(ReadMostly, AWriteIsSeenByTheNextReadOnEveryThread) {
  TReadMostly<int> value(1);
  EXPECT_EQ(value.Read(), 1);
  value.Write(2);
  EXPECT_EQ(value.Read(), 2);
  std::thread other([&] {
    EXPECT_EQ(value.Read(), 2);
    value.Write(3);
    EXPECT_EQ(value.Read(), 3);
  });
  other.join();
  EXPECT_EQ(value.Read(), 3);
  // An object made where another was freed starts from its own value.
  auto first = std::make_unique<TReadMostly<int>>(10);
  EXPECT_EQ(first->Read(), 10);
  first.reset();
  auto second = std::make_unique<TReadMostly<int>>(20);
  EXPECT_EQ(second->Read(), 20);
}

// Readers on many threads while a writer replaces the value: every read
// gives one whole value (never a mix of two), versions only go forward,
// and each reader ends on the last one.
TEST(ReadMostly, ReadersSeeWholeValuesThatOnlyGoForwardWhileItIsWritten) {
  struct TPair {
    int64_t A = 0;
    std::vector<int64_t> B = std::vector<int64_t>(8, 0);  // every entry 2 * A
  };
  TReadMostly<TPair> value;
  constexpr int64_t kLast = 2000;
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      int64_t seen = 0;
      while (seen != kLast) {
        const TPair& pair = value.Read();
        for (int64_t b : pair.B)
          if (b != 2 * pair.A) wrong = true;
        if (pair.A < seen) wrong = true;
        seen = pair.A;
      }
    });
  for (int64_t i = 1; i <= kLast; ++i) value.Write(TPair{i, std::vector<int64_t>(8, 2 * i)});
  for (std::thread& r : readers) r.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(value.Read().A, kLast);
}

}  // namespace
