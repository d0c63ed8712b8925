// The processor-time counter over /proc/stat (see pdh.h).
#include "platform/pdh.h"

#include "platform/descriptors.h"

#include <cmath>
#include <cwctype>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The two wide strings below are in lower case because CheckCounterPath folds the caller's path
// before it compares.
constexpr const char* kProcStatFile = "/proc/stat";
constexpr const wchar_t* kProcessorObject = L"\\processor(_total)\\";
constexpr const wchar_t* kProcessorTimeCounter = L"% processor time";

std::mutex g_procStatLock;
std::string g_procStatForTesting;  // empty: kProcStatFile

// Returns a copy, so the lock is not held while the file is read.
std::string ProcStatFile() {
  std::lock_guard<std::mutex> guard(g_procStatLock);
  return g_procStatForTesting.empty() ? std::string(kProcStatFile) : g_procStatForTesting;
}

// The sums of the "cpu" line, in clock ticks.
struct CpuTimes {
  unsigned long long total = 0;
  unsigned long long idle = 0;  // idle and I/O wait
};

// "cpu  user nice system idle iowait irq softirq steal guest guest_nice":
// guest time is already part of user time, so the first eight fields make
// the total. Older kernels have fewer fields; four are the least.
bool ReadCpuTimes(CpuTimes& times) {
  std::string text;
  if (!platform::ReadWholeFile(ProcStatFile(), text)) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    // The name is compared as a whole word, so the per-processor lines such as "cpu0" are passed
    // over and only the summed line is used.
    std::string name;
    if (!(fields >> name) || name != "cpu") continue;
    std::vector<unsigned long long> values;
    unsigned long long value = 0;
    while (values.size() < 8 && fields >> value) values.push_back(value);
    // The caller's times stay untouched on every failure, since they are only assigned once enough
    // fields were read.
    if (values.size() < 4) return false;
    times = CpuTimes{};
    for (unsigned long long v : values) times.total += v;
    // For "cpu 100 0 0 200 100" the total is 400 and the idle part 200 + 100 = 300. A line of four
    // fields has no I/O wait to add.
    times.idle = values[3] + (values.size() > 4 ? values[4] : 0);
    return true;
  }
  return false;
}

struct Query;

// The address of this object is the counter handle; the back pointer leads from it to the
// readings, which belong to the query.
struct Counter {
  Query* query = nullptr;
};

struct Query {
  std::mutex lock;
  // Held by pointer so that a counter's address, which the caller has as a handle, survives growth
  // of the vector.
  std::vector<std::unique_ptr<Counter>> counters;
  int collections = 0;  // successful ones, up to 2
  CpuTimes previous;
  CpuTimes latest;
};

// Guards g_queries and is taken before any Query::lock. Each call that uses a query holds it
// throughout, so a query can't be freed in the middle of another call.
std::mutex g_handlesLock;
std::vector<Query*> g_queries;  // the open queries, so a stale handle is refused

// Compares addresses without following the pointer, so a handle that was already closed may be
// passed in. The caller must hold g_handlesLock.
bool IsOpenQuery(Query* query) {
  for (Query* open : g_queries) {
    if (open == query) return true;
  }
  return false;
}

std::wstring Lower(const wchar_t* text) {
  std::wstring lower;
  for (; *text; ++text) lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*text)));
  return lower;
}

PDH_STATUS CheckCounterPath(const wchar_t* path) {
  const std::wstring lower = Lower(path);
  if (lower.size() < 2 || lower[0] != L'\\') return PDH_CSTATUS_BAD_COUNTERNAME;
  // Splits the path at the second backslash, which stays with the object part:
  // "\processor(_total)\" is 19 characters with the separator at index 18, and the counter's name
  // starts at 19. A path with nothing after the separator is malformed rather than an unknown
  // counter.
  const std::wstring::size_type separator = lower.find(L'\\', 1);
  if (separator == std::wstring::npos || separator + 1 >= lower.size()) return PDH_CSTATUS_BAD_COUNTERNAME;
  if (lower.compare(0, separator + 1, kProcessorObject) != 0) return PDH_CSTATUS_NO_OBJECT;
  if (lower.compare(separator + 1, std::wstring::npos, kProcessorTimeCounter) != 0) return PDH_CSTATUS_NO_COUNTER;
  return ERROR_SUCCESS;
}

}  // namespace

PDH_STATUS PdhOpenQueryW(LPCWSTR dataSource, DWORD_PTR, PDH_HQUERY* query) {
  if (dataSource || !query) return PDH_INVALID_ARGUMENT;
  auto created = std::make_unique<Query>();
  std::lock_guard<std::mutex> guard(g_handlesLock);
  // The unique_ptr still owns the query here, so it is freed if the vector can't grow; ownership
  // passes to the handle only afterwards.
  g_queries.push_back(created.get());
  *query = created.release();
  return ERROR_SUCCESS;
}

PDH_STATUS PdhAddCounterW(PDH_HQUERY query, LPCWSTR fullCounterPath, DWORD_PTR, PDH_HCOUNTER* counter) {
  if (!fullCounterPath || !counter) return PDH_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_handlesLock);
  Query* open = static_cast<Query*>(query);
  if (!IsOpenQuery(open)) return PDH_INVALID_HANDLE;
  const PDH_STATUS checked = CheckCounterPath(fullCounterPath);
  if (checked != ERROR_SUCCESS) return checked;
  std::lock_guard<std::mutex> queryGuard(open->lock);
  auto added = std::make_unique<Counter>();
  added->query = open;
  *counter = added.get();
  open->counters.push_back(std::move(added));
  return ERROR_SUCCESS;
}

PDH_STATUS PdhCollectQueryData(PDH_HQUERY query) {
  std::lock_guard<std::mutex> guard(g_handlesLock);
  Query* open = static_cast<Query*>(query);
  if (!IsOpenQuery(open)) return PDH_INVALID_HANDLE;
  std::lock_guard<std::mutex> queryGuard(open->lock);
  if (open->counters.empty()) return PDH_NO_DATA;
  CpuTimes times;
  if (!ReadCpuTimes(times)) return PDH_NO_DATA;
  // Reached only after a good read, so a failed collection shifts nothing. The first collection
  // moves the zeroed initial reading into previous, which is why one collection does not yet make
  // a usable pair.
  open->previous = open->latest;
  open->latest = times;
  if (open->collections < 2) ++open->collections;
  return ERROR_SUCCESS;
}

PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, LPDWORD type,
                                       PPDH_FMT_COUNTERVALUE value) {
  if (!value) return PDH_INVALID_ARGUMENT;
  const DWORD kind = format & (PDH_FMT_LONG | PDH_FMT_DOUBLE | PDH_FMT_LARGE);
  // Exactly one of the three formats must be set; none, or two together, matches no case. Other
  // bits are ignored.
  if (kind != PDH_FMT_LONG && kind != PDH_FMT_DOUBLE && kind != PDH_FMT_LARGE) return PDH_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_handlesLock);
  Counter* found = static_cast<Counter*>(counter);
  bool known = false;
  for (Query* open : g_queries) {
    // Released at the end of each round, so the same query's lock can be taken again below.
    std::lock_guard<std::mutex> queryGuard(open->lock);
    for (const auto& c : open->counters) known = known || c.get() == found;
  }
  if (!found || !known) return PDH_INVALID_HANDLE;
  Query* query = found->query;
  std::lock_guard<std::mutex> queryGuard(query->lock);
  // Written before the readings are checked, so the caller gets the type even when the result is
  // PDH_INVALID_DATA.
  if (type) *type = PERF_COUNTER_100NS_TIMER_INV;
  // A counter that went backwards (a reset, a rewritten file) has no
  // meaningful difference either.
  const bool usable = query->collections >= 2 && query->latest.total > query->previous.total &&
                      query->latest.idle >= query->previous.idle;
  if (!usable) {
    value->CStatus = static_cast<DWORD>(PDH_INVALID_DATA);
    value->largeValue = 0;
    return PDH_INVALID_DATA;
  }
  // Subtracted as integers first, which is exact; the check above rules out wrapping below zero
  // and a division by zero.
  const double elapsed = static_cast<double>(query->latest.total - query->previous.total);
  const double idle = static_cast<double>(query->latest.idle - query->previous.idle);
  double busy = 100.0 * (1.0 - idle / elapsed);
  // Idle time can grow by more than the total if another field shrank: 200 idle against 100
  // elapsed would give -100.
  if (busy < 0.0) busy = 0.0;
  if (busy > 100.0) busy = 100.0;
  value->CStatus = PDH_CSTATUS_VALID_DATA;
  if (kind == PDH_FMT_DOUBLE) {
    value->doubleValue = busy;
  } else if (kind == PDH_FMT_LONG) {
    // Rounds to the nearest whole percent, halves away from zero: 12.5 becomes 13.
    value->longValue = static_cast<LONG>(std::lround(busy));
  } else {
    value->largeValue = static_cast<LONGLONG>(std::llround(busy));
  }
  return ERROR_SUCCESS;
}

PDH_STATUS PdhCloseQuery(PDH_HQUERY query) {
  // Declared outside the block so that the query, with its mutex and counters, is destroyed after
  // g_handlesLock is released. By then it is off the list, and no other call can still be using
  // it.
  std::unique_ptr<Query> owned;
  {
    std::lock_guard<std::mutex> guard(g_handlesLock);
    Query* open = static_cast<Query*>(query);
    if (!IsOpenQuery(open)) return PDH_INVALID_HANDLE;
    for (auto it = g_queries.begin(); it != g_queries.end(); ++it) {
      if (*it == open) {
        g_queries.erase(it);
        break;
      }
    }
    owned.reset(open);
  }
  return ERROR_SUCCESS;
}

namespace platform {

// The path is looked up at each collection, so queries that are already open follow the change
// too.
void SetProcStatFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_procStatLock);
  g_procStatForTesting = path;
}

}  // namespace platform
