// The crash stacks of threads (see crash.h): the stack a fatal-signal
// handler runs on, so that a thread that ran out of its own still reaches
// the filter. Threads of every floor of the layer take one as they start,
// the registry's watcher among them, so this sits below the rest of crash
// handling, which needs the files and the accounts.
#include "platform/crash_stack.h"

#include <csignal>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t kCrashStackSize = 256 * 1024;

// A thread's crash stack, with a guard page below it so that overrunning
// it faults instead of writing over other memory.
class CrashStack {
 public:
  CrashStack() = default;
  ~CrashStack() {
    if (!memory_) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack_.ss_sp) sigaltstack(&previous_, nullptr);
    munmap(memory_, mapped_);
  }
  CrashStack(const CrashStack&) = delete;
  CrashStack& operator=(const CrashStack&) = delete;

  bool Install() {
    if (memory_) return true;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = kCrashStackSize;
    const long minimum = sysconf(_SC_SIGSTKSZ);
    if (minimum > 0 && size < static_cast<size_t>(minimum)) size = static_cast<size_t>(minimum);
    size = (size + page - 1) / page * page;
    void* memory = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size;
    if (mprotect(memory, page, PROT_NONE) != 0 || sigaltstack(&stack, &previous_) != 0) {
      munmap(memory, size + page);
      return false;
    }
    memory_ = memory;
    mapped_ = size + page;
    stack_ = stack;
    return true;
  }

 private:
  void* memory_ = nullptr;
  size_t mapped_ = 0;
  stack_t stack_ = {};
  stack_t previous_ = {};
};

thread_local CrashStack t_crashStack;

}  // namespace

namespace platform {

bool PrepareThreadForCrashes() { return t_crashStack.Install(); }

}  // namespace platform
