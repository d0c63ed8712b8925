// Runs a libFuzzer target without libFuzzer, so the normal and the
// sanitizer builds run every target on every test run: each file of the
// corpus folders given (the seeds and every input that once failed, kept
// as a regression case), then a fixed number of deterministic mutations of
// them (a fixed seed, so a failure repeats). Each input is handed over in a
// heap block of exactly its size, so the sanitizer build catches a read
// past its end.
//
//   <target> [iterations] [corpus folder ...]
//
// A target may define LLVMFuzzerInitialize, as for libFuzzer; it is called
// once before the first input.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}
  uint64_t Next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to bound - 1; bound must not be 0.
  size_t Below(size_t bound) { return static_cast<size_t>(Next() % bound); }

 private:
  uint64_t m_state;
};

// The regular files of a folder, in name order so every run is the same.
std::vector<std::string> FilesOf(const std::string& folder) {
  std::vector<std::string> files;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "fuzz driver: can't read the corpus folder %s\n", folder.c_str());
    std::exit(2);
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string path = folder + "/" + entry->d_name;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(path);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void StoreLittleEndian(Bytes& bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width && offset + i < bytes.size(); ++i, value >>= 8) {
    bytes[offset + i] = static_cast<uint8_t>(value & 0xFF);
  }
}

// Values that make counts and offsets lie.
uint64_t InterestingValue(Random& random, const Bytes& bytes) {
  const uint64_t values[] = {0,
                             1,
                             0x7F,
                             0x80,
                             0xFF,
                             0x7FFF,
                             0x8000,
                             0xFFFF,
                             0x7FFFFFFFull,
                             0x80000000ull,
                             0xFFFFFFFFull,
                             static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                             ~0ull,
                             bytes.size(),
                             bytes.size() + 1,
                             random.Next()};
  return values[random.Below(sizeof values / sizeof values[0])];
}

// Texts that the line readers of the project treat specially.
const char* const kTokens[] = {"\n", "\r\n", "\r", ":", "|", "\"", " ", "\t", "0", "-1", "4294967296",
                               "99999999999999999999", "\xEF\xBB\xBF", "\xC3", "\xFF\xFE", "%s", "\\", "/",
                               "..", "\0", "ERROR:", "OK", "ack\n"};

void Mutate(Random& random, Bytes& bytes, const std::vector<Bytes>& corpus) {
  const size_t steps = 1 + random.Below(4);
  for (size_t step = 0; step < steps; ++step) {
    switch (random.Below(9)) {
      case 0:  // flip a bit
        if (!bytes.empty()) bytes[random.Below(bytes.size())] ^= static_cast<uint8_t>(1u << random.Below(8));
        break;
      case 1:  // set a byte
        if (!bytes.empty()) bytes[random.Below(bytes.size())] = static_cast<uint8_t>(random.Next());
        break;
      case 2:  // a lying 16-, 32- or 64-bit field somewhere
        if (!bytes.empty()) {
          const size_t widths[] = {2, 4, 8};
          StoreLittleEndian(bytes, random.Below(bytes.size()), InterestingValue(random, bytes), widths[random.Below(3)]);
        }
        break;
      case 3:  // cut short
        bytes.resize(random.Below(bytes.size() + 1));
        break;
      case 4: {  // drop a run of bytes
        if (bytes.empty()) break;
        const size_t at = random.Below(bytes.size());
        const size_t count = 1 + random.Below(std::min<size_t>(bytes.size() - at, 64));
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 5: {  // insert a token
        const char* token = kTokens[random.Below(sizeof kTokens / sizeof kTokens[0])];
        const size_t length = std::max<size_t>(std::strlen(token), 1);
        const size_t at = random.Below(bytes.size() + 1);
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), token, token + length);
        break;
      }
      case 6: {  // repeat a run of bytes
        if (bytes.empty()) break;
        const size_t at = random.Below(bytes.size());
        const size_t count = 1 + random.Below(std::min<size_t>(bytes.size() - at, 256));
        const Bytes run(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
        const size_t times = 1 + random.Below(8);
        for (size_t i = 0; i < times; ++i) bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        break;
      }
      case 7: {  // splice in a piece of another input
        const Bytes& other = corpus[random.Below(corpus.size())];
        if (other.empty()) break;
        const size_t from = random.Below(other.size());
        const size_t count = 1 + random.Below(other.size() - from);
        const size_t at = random.Below(bytes.size() + 1);
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + count));
        break;
      }
      default: {  // overwrite with random bytes
        if (bytes.empty()) break;
        const size_t at = random.Below(bytes.size());
        const size_t count = 1 + random.Below(std::min<size_t>(bytes.size() - at, 16));
        for (size_t i = 0; i < count; ++i) bytes[at + i] = static_cast<uint8_t>(random.Next());
        break;
      }
    }
  }
  // Bounded, so one run never grows its inputs without end.
  if (bytes.size() > (1u << 20)) bytes.resize(1u << 20);
}

void RunOne(const Bytes& input) {
  // Exactly the input's size: a read past its end is a heap overflow.
  const auto block = std::make_unique<uint8_t[]>(input.empty() ? 1 : input.size());
  if (!input.empty()) std::memcpy(block.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(block.get(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const unsigned long iterations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  std::vector<Bytes> corpus;
  for (int i = 2; i < argc; ++i) {
    for (const std::string& file : FilesOf(argv[i])) {
      std::fprintf(stderr, "fuzz driver: replaying %s\n", file.c_str());
      corpus.push_back(ReadFile(file));
      RunOne(corpus.back());
    }
  }
  corpus.push_back(Bytes());
  RunOne(corpus.back());

  Random random(0x46555A5A44524956ull);
  for (unsigned long i = 0; i < iterations; ++i) {
    Bytes input = corpus[random.Below(corpus.size())];
    Mutate(random, input, corpus);
    RunOne(input);
  }
  std::printf("%s: %zu corpus inputs and %lu mutated inputs passed\n", argv[0], corpus.size(), iterations);
  return 0;
}
