// The allocator's arena limit: threads allocating at once share the arenas instead of each
// keeping one of its own (which let a flood's freed batches pile up once per thread).
#include <nuvex/backend/startup.hpp>

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NUVEX_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NUVEX_OWN_ALLOCATOR 1
#endif
#endif

namespace nuvex::backend {
namespace {

// Arenas the allocator reports, counted from its own description of itself.
int arenas_in_use() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

// Eight threads each holding 64 KiB blocks at the same moment, then the arenas counted.
int arenas_after_threads_allocate() {
  constexpr int kThreads = 8;
  std::barrier all_holding(kThreads + 1);
  std::barrier counted(kThreads + 1);
  constexpr int kBlocks = 16;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<std::vector<char>> held;
      held.reserve(kBlocks);
      for (int block = 0; block < kBlocks; ++block) held.emplace_back(64 * 1024, 'x');
      all_holding.arrive_and_wait();
      counted.arrive_and_wait();
    });
  }
  all_holding.arrive_and_wait();
  const int arenas = arenas_in_use();
  counted.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  return arenas;
}

TEST(MallocArenas, ThreadsAllocatingAtOnceStayWithinTheLimit) {
#ifdef NUVEX_OWN_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator has no arenas";
#endif
  // Each case in a fresh process, whose allocator no thread has touched yet. Without the limit
  // the threads get arenas of their own, which shows that the count sees them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(arenas_after_threads_allocate() > kMallocArenas ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        const bool limited = limit_malloc_arenas();
        std::exit(limited && arenas_after_threads_allocate() <= kMallocArenas ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvex::backend
