// talvenor-frame-reader: reads a raw NV12 stream (frames of W*H*3/2 bytes, back to back) from
// standard input and measures it: arrival time of every frame, new frames against repeats, the
// frame counter that talvenor-moving-picture painted (and with its paint log, the latency from
// paint to arrival), and the CPU use and peak memory of the processes named with --watch over
// the same window. Prints one line of key=value pairs on standard output.

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "frame_marker.h"

namespace {

using talvenor::bench::Decoded;
using talvenor::bench::decodeFrame;
using talvenor::bench::kPatches;
using talvenor::bench::MarkLayout;
using talvenor::bench::MarkStatus;
using talvenor::bench::Patch;
using talvenor::bench::statusName;

constexpr char kUsage[] =
    "usage: talvenor-frame-reader WIDTH HEIGHT [options] < stream\n"
    "  --source WxH          size of the captured screen (default: WIDTH x HEIGHT); the picture\n"
    "                        is taken as scaled to fit the frame, centred\n"
    "  --log FILE            paint log of talvenor-moving-picture, for latency\n"
    "  --warmup S            seconds after the first frame before the window starts (default 0)\n"
    "  --duration S          length of the window; then stop reading (default 0: until end)\n"
    "  --first-frame-timeout S  give up when no frame came by then (default 20)\n"
    "  --watch NAME=PID      CPU use (utime+stime+cutime+cstime) over the window and peak\n"
    "                        resident size of a process; repeatable\n"
    "  --csv FILE            one line per frame\n"
    "  --dump N:FILE         write frame N (0 is the first of the stream) raw; repeatable\n"
    "  --dump-bad PREFIX     write the first frames whose marks do not read as PREFIXN.raw\n";

// Ends the whole program with status 1. The message goes to stderr, so stdout stays free for the
// line of results. std::exit() does not unwind the stack, so destructors of the callers' locals do
// not run.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "talvenor-frame-reader: %s\n", message.c_str());
  std::exit(1);
}

// Nanoseconds on the monotonic clock, which setting the wall clock does not move. Latency is this
// time minus a time from the paint log, so the log must hold nanoseconds of the same clock.
std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// One process named with --watch. The samples stay empty when its /proc files could not be read,
// for example because it has exited, and report() then prints "na" instead of a number.
struct Watched {
  std::string name;
  pid_t pid = 0;
  std::optional<double> startCpu;
  std::optional<double> endCpu;
  std::optional<long> peakKib;
};

struct Dump {
  std::int64_t frame = 0;
  std::string path;
};

struct Options {
  int width = 0;
  int height = 0;
  int sourceWidth = 0;
  int sourceHeight = 0;
  std::string logPath;
  double warmup = 0;
  double duration = 0;
  double firstFrameTimeout = 20;
  std::vector<Watched> watched;
  std::string csvPath;
  std::vector<Dump> dumps;
  std::string badPrefix;  // where the first frames whose marks do not read go
};

// Takes the whole text or fails: "12x" leaves end at the x, and an empty text needs its own test
// because strtoll() then stops at the terminator just as after a good number. errno is cleared
// first since strtoll() sets it on overflow but does not reset it.
long long parseInteger(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0)
    fail(std::string("bad ") + what + " '" + text + "'");
  return value;
}

double parseSeconds(const std::string& text, const char* what) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Written as !(value >= 0) so that NaN, which strtod() accepts as text, is refused together with
  // negative numbers.
  if (text.empty() || *end != '\0' || !(value >= 0)) {
    fail(std::string("bad ") + what + " '" + text + "'");
  }
  return value;
}

Options parseOptions(int argc, char** argv) {
  if (argc < 3) fail(std::string("needs WIDTH and HEIGHT\n") + kUsage);
  Options options;
  options.width = static_cast<int>(parseInteger(argv[1], "width"));
  options.height = static_cast<int>(parseInteger(argv[2], "height"));
  // NV12 has one chroma pair for each 2x2 block of pixels, so odd sides would break the frame size
  // of W*H*3/2 bytes.
  if (options.width < 2 || options.height < 2 || options.width % 2 || options.height % 2) {
    fail("width and height must be even and at least 2");
  }
  // Set before the options are read, so that --source replaces these defaults.
  options.sourceWidth = options.width;
  options.sourceHeight = options.height;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the argument after the current option and moves i onto it, so the loop's own ++i goes
    // on to the next option. arg still views the option's name, which the error message needs.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + std::string(arg));
      return argv[++i];
    };
    if (arg == "--source") {
      const std::string text = value();
      const auto x = text.find('x');
      if (x == std::string::npos) fail("bad --source '" + text + "'");
      options.sourceWidth = static_cast<int>(parseInteger(text.substr(0, x), "source width"));
      options.sourceHeight = static_cast<int>(parseInteger(text.substr(x + 1), "source height"));
      if (options.sourceWidth < 1 || options.sourceHeight < 1) fail("bad --source '" + text + "'");
    } else if (arg == "--log") {
      options.logPath = value();
    } else if (arg == "--warmup") {
      options.warmup = parseSeconds(value(), "--warmup");
    } else if (arg == "--duration") {
      options.duration = parseSeconds(value(), "--duration");
    } else if (arg == "--first-frame-timeout") {
      options.firstFrameTimeout = parseSeconds(value(), "--first-frame-timeout");
    } else if (arg == "--watch") {
      const std::string text = value();
      const auto eq = text.find('=');
      // The name becomes part of the output keys cpu_NAME and hwm_NAME_kib, so it may not be
      // empty. The split is at the first '=', so a name cannot hold one.
      if (eq == std::string::npos || eq == 0) fail("bad --watch '" + text + "'");
      options.watched.push_back(
          {text.substr(0, eq), static_cast<pid_t>(parseInteger(text.substr(eq + 1), "pid"))});
    } else if (arg == "--csv") {
      options.csvPath = value();
    } else if (arg == "--dump") {
      const std::string text = value();
      const auto colon = text.find(':');
      if (colon == std::string::npos) fail("bad --dump '" + text + "'");
      // Split at the first colon, so the path itself may hold further colons: "0:a:b" writes frame
      // 0 to "a:b".
      options.dumps.push_back(
          {parseInteger(text.substr(0, colon), "frame"), text.substr(colon + 1)});
    } else if (arg == "--dump-bad") {
      options.badPrefix = value();
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      fail("unknown argument '" + std::string(arg) + "'\n" + kUsage);
    }
  }
  return options;
}

// --- Processes watched over the window ------------------------------------------------------

// CPU seconds of a process and of its waited-for children, all threads included.
std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields after it are plain.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Starts behind the closing parenthesis, so the first field read is the state. Field n of the
  // file is therefore field[n - 3].
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> field;
  for (std::string f; fields >> f;) field.push_back(f);
  // After the name: state is field 3 of the file, utime 14, stime 15, cutime 16, cstime 17.
  if (field.size() < 15) return std::nullopt;
  double ticks = 0;
  // Indices 11 to 14 are fields 14 to 17 of the file, which is why at least 15 entries are needed.
  // The sum is in clock ticks: with 100 ticks a second, 250 ticks return 2.5 seconds.
  for (int i = 11; i <= 14; ++i) ticks += std::strtod(field[i].c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The kernel's high-water mark of resident memory, which covers the process's life so far and not
// just the window. Empty when the file cannot be read or has no such line.
std::optional<long> peakResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The number follows the six characters of the label; strtol() skips the blanks before it and
    // stops at the unit after it.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// --- The paint log -------------------------------------------------------------------------

// Paint times by the counter's low 16 bits, each list in increasing order.
class PaintLog {
 public:
  // Each entry is a counter and a time in nanoseconds; reading stops at the first text that is not
  // a number. The key keeps the low 16 bits, as the painted marks do, so counter 65541 is filed
  // under 5. The lists are sorted because paintTime() searches them by halves.
  void load(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    unsigned long long counter = 0;
    long long ns = 0;
    while (in >> counter >> ns) times_[static_cast<std::uint16_t>(counter)].push_back(ns);
    for (auto& [key, list] : times_) std::sort(list.begin(), list.end());
  }

  // The paint of `counter` that a frame arriving at `arrivalNs` shows: the latest one before the
  // arrival. The client logs only after its round trip, so a fast capture can arrive a little
  // before the logged time; 50 ms of slack allow that while staying far below the 18 minutes
  // after which the 16-bit counter comes round again.
  std::optional<std::int64_t> paintTime(std::uint16_t counter, std::int64_t arrivalNs) const {
    const auto found = times_.find(counter);
    if (found == times_.end()) return std::nullopt;
    const auto& list = found->second;
    // Finds the first paint later than arrival plus slack; the one before it is the answer. With
    // paints at 10 s and 1100 s, an arrival at 1100.03 s gives 1100 s, a latency of 30 ms. An
    // arrival at 1099.98 s also gives 1100 s, so a latency can be as low as -50 ms.
    const auto after = std::upper_bound(list.begin(), list.end(), arrivalNs + 50'000'000);
    // Every logged paint of this counter is later than the arrival allows, so none of them can be
    // what the frame shows.
    if (after == list.begin()) return std::nullopt;
    return *(after - 1);
  }

 private:
  std::map<std::uint16_t, std::vector<std::int64_t>> times_;
};

// --- Reading the stream --------------------------------------------------------------------

struct FrameRecord {
  std::int64_t arrivalNs = 0;
  bool fresh = false;  // differs from the frame before it
  MarkStatus status = MarkStatus::unreadable;
  std::uint16_t counter = 0;
  std::optional<std::int64_t> latencyNs;
};

// unique_ptr does not call its deleter on a null pointer, so a failed fopen() never reaches
// fclose().
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  File file{std::fopen(path.c_str(), "wb")};
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    fail("cannot write " + path);
  }
}

enum class EndReason { windowDone, endOfStream, noFirstFrame };

// Sums over the new frames of the whole run, from which report() takes mean levels. Sums and
// counts are kept apart so that each block weighs the same, however many blocks a frame added.
struct Levels {
  double blackSum = 0;
  long blackCount = 0;
  double whiteSum = 0;
  long whiteCount = 0;
  double patchSum[3] = {0, 0, 0};
  long patchCount = 0;

  void add(const Decoded& d) {
    blackSum += d.blackSum;
    blackCount += d.blackCount;
    whiteSum += d.whiteSum;
    whiteCount += d.whiteCount;
    // Black and white blocks are counted from any new frame, but the colour patches only from
    // frames whose two counter rows agree, so patches of a torn or blended picture stay out of the
    // means.
    if (d.status != MarkStatus::ok) return;
    for (int i = 0; i < 3; ++i) patchSum[i] += d.patchLuma[i];
    ++patchCount;
  }
};

// Reads frames into current_, compares each with previous_ and keeps a record of it. run() must
// come before report(): it ends in finish(), which sets the end of the window, the second CPU
// sample and the latencies that report() reads.
class Reader {
 public:
  explicit Reader(Options options)
      : o_(std::move(options)),
        layout_(o_.width, o_.height, o_.sourceWidth, o_.sourceHeight),
        frameSize_(static_cast<std::size_t>(o_.width) * o_.height * 3 / 2),
        current_(frameSize_),
        previous_(frameSize_) {}

  // Runs through three phases: waiting for the first frame, warm-up, and the window. Each turn
  // looks at the clock first, then waits for input no longer than the phase's deadline, so a
  // stalled stream cannot hold a timed phase open.
  EndReason run() {
    startNs_ = monotonicNs();
    std::size_t filled = 0;
    bool started = false;
    while (true) {
      const std::int64_t now = monotonicNs();
      // The window counts from the first frame's arrival, so it has no start until there is a
      // record. started makes sure the first CPU sample is taken once.
      if (!records_.empty() && !started && now >= windowStartNs()) {
        sampleCpu(/*atStart=*/true);
        started = true;
      }
      if (started && o_.duration > 0 && now >= windowEndNs()) return finish(EndReason::windowDone);
      const std::int64_t deadline = records_.empty() ? startNs_ + seconds(o_.firstFrameTimeout)
                                                     : (started ? windowEndNs() : windowStartNs());
      if (records_.empty() && now >= deadline) return finish(EndReason::noFirstFrame);
      // Once the window has begun with a duration of 0 there is nothing to wake up for, and the
      // wait lasts until input comes or the stream ends.
      const bool hasDeadline = records_.empty() || !started || o_.duration > 0;
      // A timeout or a signal leads back to the top, where the clock is read again and decides
      // what is due.
      if (!waitReadable(hasDeadline ? std::optional(deadline - now) : std::nullopt)) continue;
      // A pipe may hand over a frame in many pieces. Asking for no more than the rest of this
      // frame keeps bytes of the next one out of the buffer.
      const ssize_t got = read(STDIN_FILENO, current_.data() + filled, frameSize_ - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail(std::string("read: ") + std::strerror(errno));
      }
      if (got == 0) {
        if (records_.empty()) return finish(EndReason::noFirstFrame);
        // The stream ended during warm-up. finish() takes its closing sample only after an opening
        // one, so that is taken here; the two then lie close together.
        if (!started) sampleCpu(/*atStart=*/true);
        return finish(EndReason::endOfStream);  // a trailing partial frame is dropped
      }
      filled += static_cast<std::size_t>(got);
      if (filled == frameSize_) {
        // A frame's arrival is the moment its last byte has been read, not its first.
        takeFrame(monotonicNs());
        filled = 0;
      }
    }
  }

  void report(EndReason reason) const;

 private:
  static std::int64_t seconds(double s) { return static_cast<std::int64_t>(s * 1e9); }
  // Both window times need at least one record, since front() of an empty list is undefined;
  // callers check records_ first.
  std::int64_t windowStartNs() const { return records_.front().arrivalNs + seconds(o_.warmup); }
  std::int64_t windowEndNs() const { return windowStartNs() + seconds(o_.duration); }

  bool waitReadable(std::optional<std::int64_t> timeoutNs) const {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    timespec ts{};
    if (timeoutNs) {
      // A deadline already passed gives a negative wait, which ppoll() would refuse as invalid; 0
      // makes it return at once. A wait of 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
      const std::int64_t t = std::max<std::int64_t>(0, *timeoutNs);
      ts = {static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
    }
    const int ready = ppoll(&pfd, 1, timeoutNs ? &ts : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
    // Also true when the writer has closed its end, so that read() gets to return 0 and run() sees
    // the end of the stream. An interrupted wait gives -1 and so counts as not ready.
    return ready > 0;
  }

  void takeFrame(std::int64_t arrivalNs) {
    const auto index = static_cast<std::int64_t>(records_.size());
    FrameRecord record;
    record.arrivalNs = arrivalNs;
    // Compares all bytes, chroma included, so a change of one byte makes a frame new. previous_
    // holds no frame yet at index 0, hence the separate test.
    record.fresh = index == 0 || std::memcmp(current_.data(), previous_.data(), frameSize_) != 0;
    // A repeat decodes like its original; only new pictures need the work.
    const Decoded decoded = record.fresh ? decodeFrame(layout_, current_.data()) : lastDecoded_;
    record.status = decoded.status;
    record.counter = decoded.counter;
    if (record.fresh) levels_.add(decoded);
    lastDecoded_ = decoded;
    records_.push_back(record);
    // The files must be written before the swap below, while current_ still holds this frame.
    for (const Dump& dump : o_.dumps) {
      if (dump.frame == index) writeFile(dump.path, current_);
    }
    constexpr int kMaxBadDumps = 5;
    if (!o_.badPrefix.empty() && record.fresh && record.status != MarkStatus::ok &&
        badDumps_ < kMaxBadDumps) {
      writeFile(o_.badPrefix + std::to_string(index) + ".raw", current_);
      ++badDumps_;
    }
    // Keeps this frame for the next comparison without copying it. The older frame is now in
    // current_, and run() overwrites it from the start.
    current_.swap(previous_);
  }

  // Takes the processes' CPU times and then the clock, at the start and again at the end. report()
  // divides by the time between these two samples rather than by the planned window, so a late
  // wake-up does not distort the CPU use.
  void sampleCpu(bool atStart) {
    for (Watched& w : o_.watched) {
      (atStart ? w.startCpu : w.endCpu) = cpuSeconds(w.pid);
      if (!atStart) w.peakKib = peakResidentKib(w.pid);
    }
    (atStart ? readerStartCpu_ : readerEndCpu_) = ownCpuSeconds();
    (atStart ? cpuStartNs_ : cpuEndNs_) = monotonicNs();
  }

  static double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

  EndReason finish(EndReason reason) {
    // run() notices the end of a timed window a little late; the planned end is used so that the
    // frame rates are taken over the length asked for.
    endNs_ = reason == EndReason::windowDone ? windowEndNs() : monotonicNs();
    // Sampled before the paint log is read, so that loading and searching it does not count as the
    // reader's own CPU use.
    if (reason != EndReason::noFirstFrame && cpuStartNs_ != 0) sampleCpu(/*atStart=*/false);
    if (!o_.logPath.empty() && reason != EndReason::noFirstFrame) {
      PaintLog log;
      log.load(o_.logPath);
      std::optional<std::uint16_t> lastCounter;
      for (FrameRecord& r : records_) {
        // The first arrival of each counter is what the capture took from that paint.
        if (r.status != MarkStatus::ok) continue;
        // One latency for each run of the same counter. With counters 5, 5, 6 the second 5 is left
        // out, as it would measure how long the picture stood. Frames that do not read leave
        // lastCounter alone, so 5, torn, 5 also gives a single latency.
        if (r.fresh && r.counter != lastCounter) {
          if (const auto painted = log.paintTime(r.counter, r.arrivalNs)) {
            r.latencyNs = r.arrivalNs - *painted;
          }
        }
        lastCounter = r.counter;
      }
    }
    return reason;
  }

  void writeCsv() const;

  Options o_;
  MarkLayout layout_;
  std::size_t frameSize_;
  std::vector<std::uint8_t> current_;
  std::vector<std::uint8_t> previous_;
  Decoded lastDecoded_;
  Levels levels_;
  int badDumps_ = 0;
  std::vector<FrameRecord> records_;
  std::int64_t startNs_ = 0;
  std::int64_t endNs_ = 0;
  std::int64_t cpuStartNs_ = 0;
  std::int64_t cpuEndNs_ = 0;
  double readerStartCpu_ = 0;
  double readerEndCpu_ = 0;
};

// Nearest-rank percentile of a sorted list.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// NAN stands for "not measured" throughout the report and is printed as "na", so the keys are
// there whether or not a value could be had.
std::string number(double value, int decimals) {
  if (std::isnan(value)) return "na";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void Reader::report(EndReason reason) const {
  const std::int64_t windowStart = records_.empty() ? 0 : windowStartNs();
  // The window ends at its planned end, or with the stream.
  const std::int64_t windowEnd = records_.empty() ? 0 : std::max(windowStart, endNs_);
  // Zero when no frame came or when the stream ended within the warm-up. No frame then falls
  // inside the window, and the rates below become "na".
  const double windowS = static_cast<double>(windowEnd - windowStart) / 1e9;

  long frames = 0;
  long fresh = 0;
  long counts[4] = {0, 0, 0, 0};
  long skipped = 0;
  long painted = 0;  // counter steps in the window: the paints the screen made meanwhile
  std::vector<double> intervals;
  std::vector<double> latencies;
  std::optional<std::uint16_t> lastCounter;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const FrameRecord& r = records_[i];
    // The start belongs to the window and the end does not. With no warm-up the first frame is
    // therefore counted. The loop still visits frames outside the window, because intervals and
    // counter steps look back at earlier ones.
    const bool inWindow = r.arrivalNs >= windowStart && r.arrivalNs < windowEnd;
    if (inWindow) {
      ++frames;
      fresh += r.fresh;
      ++counts[static_cast<int>(r.status)];
      if (i > 0)
        intervals.push_back(static_cast<double>(r.arrivalNs - records_[i - 1].arrivalNs) / 1e6);
      if (r.latencyNs) latencies.push_back(static_cast<double>(*r.latencyNs) / 1e6);
    }
    if (r.status != MarkStatus::ok) continue;
    // Paints the capture never delivered: steps of more than one between readable counters.
    if (inWindow && lastCounter && r.counter != *lastCounter) {
      // The cast takes the difference modulo 65536, so the counter may wrap: from 65535 to 2 is 3
      // steps, of which 2 paints were skipped.
      const int steps = static_cast<std::uint16_t>(r.counter - *lastCounter);
      skipped += steps - 1;
      painted += steps;
    }
    // Also updated by frames before the window, so the first step inside it is measured from the
    // last counter read during warm-up.
    lastCounter = r.counter;
  }
  std::sort(intervals.begin(), intervals.end());
  std::sort(latencies.begin(), latencies.end());

  const char* status = reason == EndReason::windowDone    ? "ok"
                       : reason == EndReason::endOfStream ? "end-of-stream"
                                                          : "no-frames";
  std::string line = std::string("status=") + status;
  auto add = [&line](const std::string& key, const std::string& value) {
    line += " " + key + "=" + value;
  };
  const double perSecond = windowS > 0 ? 1 / windowS : NAN;
  add("frames", std::to_string(frames));
  add("bytes", std::to_string(static_cast<long long>(frames) * static_cast<long long>(frameSize_)));
  add("window_s", number(windowS, 3));
  add("first_frame_s",
      records_.empty()
          ? "na"
          : number(static_cast<double>(records_.front().arrivalNs - startNs_) / 1e9, 3));
  add("fps", number(static_cast<double>(frames) * perSecond, 2));
  add("new_fps", number(static_cast<double>(fresh) * perSecond, 2));
  add("paint_fps", number(static_cast<double>(painted) * perSecond, 2));
  add("interval_p50_ms", number(percentile(intervals, 50), 2));
  add("interval_p99_ms", number(percentile(intervals, 99), 2));
  add("interval_max_ms", number(intervals.empty() ? NAN : intervals.back(), 2));
  add("latency_p50_ms", number(percentile(latencies, 50), 2));
  add("latency_p99_ms", number(percentile(latencies, 99), 2));
  add("latency_n", std::to_string(latencies.size()));
  for (const MarkStatus s :
       {MarkStatus::ok, MarkStatus::torn, MarkStatus::blended, MarkStatus::unreadable}) {
    add(statusName(s), std::to_string(counts[static_cast<int>(s)]));
  }
  add("skipped_paints", std::to_string(skipped));
  const double black =
      levels_.blackCount ? levels_.blackSum / static_cast<double>(levels_.blackCount) : NAN;
  const double white =
      levels_.whiteCount ? levels_.whiteSum / static_cast<double>(levels_.whiteCount) : NAN;
  add("y_black", number(black, 1));
  add("y_white", number(white, 1));
  // Luma weights of red, green and blue: 0.2126, 0.7152, 0.0722 for BT.709, 0.299, 0.587, 0.114
  // for BT.601.
  for (const Patch patch : kPatches) {
    const int i = static_cast<int>(patch);
    const double mean =
        levels_.patchCount ? levels_.patchSum[i] / static_cast<double>(levels_.patchCount) : NAN;
    static const char* const keys[] = {"k_red", "k_green", "k_blue"};
    // Puts the patch's luma on a scale where black is 0 and white is 1. With black 16, white 235
    // and a red patch of 62.6 this is 46.6 / 219 = 0.213, the red weight of BT.709. A missing
    // level is NAN and carries through to "na".
    add(keys[i], number((mean - black) / (white - black), 3));
  }
  const double cpuWindowS = static_cast<double>(cpuEndNs_ - cpuStartNs_) / 1e9;
  for (const Watched& w : o_.watched) {
    const bool have = w.startCpu && w.endCpu && cpuWindowS > 0;
    // Given in cores: 3 CPU seconds over 10 seconds print as 0.300, and a process with several
    // busy threads can exceed 1.
    add("cpu_" + w.name, have ? number((*w.endCpu - *w.startCpu) / cpuWindowS, 3) : "na");
    add("hwm_" + w.name + "_kib", w.peakKib ? std::to_string(*w.peakKib) : "na");
  }
  add("cpu_reader",
      cpuWindowS > 0 ? number((readerEndCpu_ - readerStartCpu_) / cpuWindowS, 3) : "na");
  std::printf("%s\n", line.c_str());
  // The results are out before the CSV is tried, since writeCsv() ends the program when it cannot
  // open its file.
  std::fflush(stdout);
  if (!o_.csvPath.empty()) writeCsv();
}

// Lists all frames, not just those in the window. Times count from the window's start, so with a
// warm-up of 2 seconds the first frame stands at -2.000000. Cells without a value stay empty here
// instead of holding "na".
void Reader::writeCsv() const {
  File file{std::fopen(o_.csvPath.c_str(), "w")};
  if (!file) fail("cannot write " + o_.csvPath);
  const std::int64_t windowStart = records_.empty() ? 0 : windowStartNs();
  std::fprintf(file.get(), "index,time_s,interval_ms,new,status,counter,latency_ms\n");
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const FrameRecord& r = records_[i];
    const std::string interval =
        i == 0 ? "" : number(static_cast<double>(r.arrivalNs - records_[i - 1].arrivalNs) / 1e6, 3);
    const std::string latency =
        r.latencyNs ? number(static_cast<double>(*r.latencyNs) / 1e6, 3) : "";
    std::fprintf(file.get(), "%zu,%.6f,%s,%d,%s,%u,%s\n", i,
                 static_cast<double>(r.arrivalNs - windowStart) / 1e9, interval.c_str(),
                 r.fresh ? 1 : 0, statusName(r.status), r.counter, latency.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Reader reader(parseOptions(argc, argv));
  const EndReason reason = reader.run();
  reader.report(reason);
  // The report is printed even when no frame came, with status=no-frames; the exit status tells a
  // calling script the same.
  return reason == EndReason::noFirstFrame ? 1 : 0;
}
