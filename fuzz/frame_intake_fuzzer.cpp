// Fuzzes frame intake with samples of random attachments and pixel buffers of random geometry.
// Planes lie against inaccessible pages and are readable only while the buffer is locked, so a
// read past a plane, before it, or outside the lock faults. A plain reference of the intake rules
// says which outcome each sample must have (packed, ignored, or one of the four faults) and what
// a packed frame must hold, computed from the recipe rather than from the buffer's memory.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "capture/frame_intake.h"
#include "guarded_pixel_buffer.h"

namespace {

using talvenor::capture::FrameFault;
using talvenor::capture::FrameIgnored;
using talvenor::fuzzing::GuardedMemory;
using talvenor::fuzzing::GuardedPixelBuffer;
using talvenor::fuzzing::GuardedPlane;
using talvenor::platform::AttachmentEntry;
using talvenor::platform::AttachmentValue;
using talvenor::platform::StreamOutputType;

// Requested frames stay below this many pixels, so each run is quick; the sides still reach 8192.
constexpr std::int64_t maximumPixels = 1 << 14;
constexpr std::uint8_t paddingByte = 0xEE;
constexpr std::string_view statusKey = "SCStreamFrameInfoStatus";

// Weights column, row and plane differently, so a picture shifted by one column, row or plane
// holds different bytes. Sums wrap at 256: plane 1, column 2, row 3 with seed 5 gives 14 + 93 +
// 101 + 5 = 213.
std::uint8_t planeByte(std::size_t plane, std::size_t column, std::size_t row, std::uint8_t seed) {
  return static_cast<std::uint8_t>(column * 7 + row * 31 + plane * 101 + seed);
}

// --- The reference ---------------------------------------------------------------------------

enum class Outcome {
  // The order of these values matters: Tally indexes its counters by them and prints the counters
  // under fixed labels, and mismatch() prints them as numbers. A new outcome needs a counter and a
  // label there too.
  packed,
  ignored,
  unsupportedStatus,
  interrupted,
  unexpectedFormat,
  invalidPlanes,
};

// How far the sample got, which fixes the lock calls the buffer must have seen.
enum class Reached { beforeLock, lockFailed, lockedThenIgnored, lockedThenFault, packed };

struct Verdict {
  Outcome outcome;
  Reached reached;
};

// An empty dictionary passes, because all_of holds for an empty range. reference() then finds no
// status entry in it and ignores the sample.
bool isTextKeyedDictionary(const AttachmentValue& value) {
  const auto* dictionary = std::get_if<AttachmentValue::Dictionary>(&value.storage());
  if (!dictionary) return false;
  return std::all_of(dictionary->begin(), dictionary->end(), [](const AttachmentEntry& entry) {
    return std::holds_alternative<std::string>(entry.key.storage());
  });
}

// The recipe for one sample. The buffer handed to the intake and the expected result are both
// derived from it, so neither has to be read back from the other. The requested size and the
// picture's size are kept apart because a mismatch between them is one of the cases to produce.
struct Plan {
  std::int64_t width = 2;  // requested
  std::int64_t height = 2;
  StreamOutputType type = StreamOutputType::screen;
  bool valid = true;
  // Empty optional and empty array are different inputs, no attachments at all against a list with
  // nothing in it, though reference() ignores both.
  std::optional<AttachmentValue::Array> attachments;
  bool hasImage = true;
  std::size_t imageWidth = 0;
  std::size_t imageHeight = 0;
  std::uint32_t format = talvenor::platform::pixelFormat420v;
  std::size_t planeCount = 2;
  std::int32_t lockResult = 0;
  struct Plane {
    std::size_t bytesPerRow = 0;
    std::size_t height = 0;
    bool hasAddress = true;
    bool flushAtEnd = true;
  };
  std::array<Plane, 3> planes;
  std::size_t planesMade = 2;
  std::uint8_t seed = 0;
};

// The order of the tests is part of the rules, since the first one that applies decides. A sample
// with status 2 and no image is interrupted, not ignored, because the status is judged before the
// image. Moving a test changes the expected outcome for samples with two defects, and often the
// expected lock calls as well.
Verdict reference(const Plan& plan) {
  const Verdict ignored{Outcome::ignored, Reached::beforeLock};
  if (plan.type != StreamOutputType::screen || !plan.valid || !plan.attachments) return ignored;
  const AttachmentValue::Array& array = *plan.attachments;
  // All elements must have text keys, not just the first, whose status is the one used. A later
  // element of the wrong shape makes the whole sample ignored. This test also guarantees that the
  // std::get calls below find the types they ask for.
  if (array.empty() || !std::all_of(array.begin(), array.end(), isTextKeyedDictionary)) {
    return ignored;
  }
  const auto& first = std::get<AttachmentValue::Dictionary>(array.front().storage());
  const auto entry = std::find_if(first.begin(), first.end(), [](const AttachmentEntry& e) {
    return std::get<std::string>(e.key.storage()) == statusKey;
  });
  if (entry == first.end()) return ignored;
  // The status must be stored as an integer. A double 0.0, the text "0" or a boolean is ignored,
  // not converted.
  const auto* status = std::get_if<std::int64_t>(&entry->value.storage());
  if (!status) return ignored;
  // Within 0 to 5, the values 1 and 4 are ignored, 0 goes on to the picture, and 2, 3 and 5 count
  // as interrupted. Numbers outside that range are a fault of their own.
  if (*status < 0 || *status > 5) return {Outcome::unsupportedStatus, Reached::beforeLock};
  if (*status == 1 || *status == 4) return ignored;
  if (*status != 0) return {Outcome::interrupted, Reached::beforeLock};
  if (!plan.hasImage) return ignored;
  if (static_cast<std::int64_t>(plan.imageWidth) != plan.width ||
      static_cast<std::int64_t>(plan.imageHeight) != plan.height || plan.format != 0x34323076 ||
      plan.planeCount != 2) {
    return {Outcome::unexpectedFormat, Reached::beforeLock};
  }
  // A failed lock leaves nothing to unlock, so this case expects one lock call and no unlock call.
  if (plan.lockResult != 0) return {Outcome::ignored, Reached::lockFailed};
  // Plane 0 is judged completely before plane 1, and within a plane the address comes before the
  // dimensions. If plane 0 has a short stride and plane 1 has no address, the result is therefore
  // invalidPlanes, not ignored.
  for (std::size_t p = 0; p < 2; ++p) {
    const Plan::Plane& plane = plan.planes[p];
    if (p >= plan.planesMade || !plane.hasAddress) {
      return {Outcome::ignored, Reached::lockedThenIgnored};
    }
    // Strides past the signed range read as negative, so they are too short as well.
    const bool strideTooShort = plane.bytesPerRow > std::numeric_limits<std::int64_t>::max() ||
                                static_cast<std::int64_t>(plane.bytesPerRow) < plan.width;
    // The second plane has half the rows but the same minimum stride, as its two chroma samples
    // are interleaved at half the horizontal resolution. A 128x128 request needs 128 rows and then
    // 64, both at least 128 bytes apart.
    const std::int64_t rows = p == 0 ? plan.height : plan.height / 2;
    if (strideTooShort || static_cast<std::int64_t>(plane.height) != rows) {
      return {Outcome::invalidPlanes, Reached::lockedThenFault};
    }
  }
  return {Outcome::packed, Reached::packed};
}

// Builds the expected bytes row by row, plane 0 and then plane 1, with no padding between rows. A
// 4x2 request gives 8 + 4 = 12 bytes. It looks at none of the plan's defects, so it is meaningful
// only for a plan whose verdict is packed.
talvenor::output::PackedFrame referenceFrame(const Plan& plan) {
  talvenor::output::PackedFrame frame;
  const auto width = static_cast<std::size_t>(plan.width);
  const auto height = static_cast<std::size_t>(plan.height);
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t row = 0; row < (p == 0 ? height : height / 2); ++row) {
      for (std::size_t column = 0; column < width; ++column) {
        frame.push_back(planeByte(p, column, row, plan.seed));
      }
    }
  }
  return frame;
}

// The texts are written out again here, so a change of wording in the intake must be repeated or
// the message check aborts.
std::string_view referenceMessage(Outcome outcome) {
  switch (outcome) {
    case Outcome::unsupportedStatus:
      return "Screen sharing returned an unsupported frame status.";
    case Outcome::interrupted:
      return "Screen sharing was interrupted. Captured footage is preserved.";
    case Outcome::unexpectedFormat:
      return "Screen capture returned an unexpected frame format. Choose the monitor again.";
    case Outcome::invalidPlanes:
      return "Screen capture returned invalid plane dimensions.";
    default:
      return "";
  }
}

// --- Making the sample -----------------------------------------------------------------------

AttachmentValue statusValue(FuzzedDataProvider& input) {
  // Mostly complete, so that the picture checks get their share of runs.
  static constexpr std::array<std::int64_t, 13> statuses = {
      0,
      0,
      0,
      0,
      1,
      2,
      3,
      4,
      5,
      6,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max()};
  // Cases 0 to 7 fall to the table. Cases 8 to 10 store a plausible status under another type,
  // which must be ignored, and case 11 tries an arbitrary integer.
  switch (input.ConsumeIntegralInRange(0, 11)) {
    case 8:
      return AttachmentValue(static_cast<double>(input.ConsumeIntegralInRange(0, 5)));
    case 9:
      return AttachmentValue(std::to_string(input.ConsumeIntegralInRange(0, 5)));
    case 10:
      return AttachmentValue(input.ConsumeBool());
    case 11:
      return AttachmentValue(input.ConsumeIntegral<std::int64_t>());
    default:
      return AttachmentValue(
          statuses[input.ConsumeIntegralInRange<std::size_t>(0, statuses.size() - 1)]);
  }
}

// Declared early because keys, dictionaries and values are built from one another.
AttachmentValue anyValue(FuzzedDataProvider& input, int depth);

AttachmentValue anyKey(FuzzedDataProvider& input) {
  // Several of these differ from the status key only by case, a trailing space or a missing last
  // letter, so a lookup that folds case, trims or compares prefixes would find a status where
  // there is none.
  static constexpr std::array<std::string_view, 6> keys = {
      "SCStreamFrameInfoDisplayTime", "SCStreamFrameInfoScaleFactor", "scstreamframeinfostatus",
      "SCStreamFrameInfoStatus ",     "SCStreamFrameInfoStatu",       ""};
  // Depth 2 limits the key to simple values. One of those is a random string of up to 8
  // characters, so the key can turn out to be text after all; it is still too short to equal the
  // status key. reference() goes by the stored type.
  if (input.ConsumeIntegralInRange(0, 7) == 0) return anyValue(input, 2);  // not text
  return AttachmentValue(
      std::string(keys[input.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)]));
}

AttachmentValue::Dictionary anyDictionary(FuzzedDataProvider& input, int depth) {
  AttachmentValue::Dictionary dictionary;
  const int entries = input.ConsumeIntegralInRange(0, 3);
  // The loop below runs one step past the last ordinary entry so that the status can also come at
  // the end. With entries = 2, statusAt = 0 puts it first, 2 puts it last, and -1 matches no step.
  const int statusAt = input.ConsumeIntegralInRange(-1, entries);  // -1: no status entry
  for (int i = 0; i <= entries; ++i) {
    if (i == statusAt) dictionary.push_back({std::string(statusKey), statusValue(input)});
    if (i < entries) dictionary.push_back({anyKey(input), anyValue(input, depth + 1)});
  }
  return dictionary;
}

AttachmentValue anyValue(FuzzedDataProvider& input, int depth) {
  // Past depth 1 the choices holding an array or dictionary are left out. Nested calls pass depth
  // + 1, so this is what ends the recursion.
  switch (input.ConsumeIntegralInRange(0, depth > 1 ? 4 : 6)) {
    case 0:
      return AttachmentValue();
    case 1:
      return AttachmentValue(input.ConsumeBool());
    case 2:
      return AttachmentValue(input.ConsumeIntegral<std::int64_t>());
    case 3:
      return AttachmentValue(input.ConsumeFloatingPoint<double>());
    case 4:
      return AttachmentValue(input.ConsumeRandomLengthString(8));
    case 5:
      return AttachmentValue(AttachmentValue::Array{anyValue(input, depth + 1)});
    default:
      return AttachmentValue(anyDictionary(input, depth));
  }
}

std::optional<AttachmentValue::Array> attachments(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 9)) {
    case 6:
      return std::nullopt;
    case 7:
      return AttachmentValue::Array{};
    case 8:
    case 9: {
      AttachmentValue::Array array;
      const int elements = input.ConsumeIntegralInRange(1, 3);
      for (int i = 0; i < elements; ++i) {
        array.push_back(input.ConsumeBool() ? AttachmentValue(anyDictionary(input, 1))
                                            : anyValue(input, 1));
      }
      return array;
    }
    default: {
      // The service's own shape: one dictionary with the status, maybe more entries and more
      // dictionaries after it.
      AttachmentValue::Dictionary first = {{std::string(statusKey), statusValue(input)}};
      // The extra entry goes in front of the status, so the lookup has to search past it. If its
      // key is not text, the whole sample is to be ignored despite a good status.
      if (input.ConsumeIntegralInRange(0, 3) == 0) {
        first.insert(first.begin(), {anyKey(input), anyValue(input, 2)});
      }
      AttachmentValue::Array array = {AttachmentValue(std::move(first))};
      // A status in this second dictionary must have no effect, but its keys still count towards
      // the text-key rule.
      if (input.ConsumeIntegralInRange(0, 3) == 0) {
        array.push_back(AttachmentValue(anyDictionary(input, 1)));
      }
      return array;
    }
  }
}

// Returns the exact value in six cases of eight, so that samples often get past one check and
// reach the next.
std::size_t nearby(FuzzedDataProvider& input, std::size_t exact, std::size_t randomLimit) {
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 6: {
      const int delta = input.ConsumeIntegralInRange(-2, 2);
      // A result below zero becomes 0, as with exact 1 and delta -2. Otherwise a negative delta
      // converts to a huge unsigned number and the addition wraps back: 10 with delta -1 gives 9.
      return delta < 0 && exact < static_cast<std::size_t>(-delta)
                 ? 0
                 : exact + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(delta));
    }
    case 7:
      return input.ConsumeIntegralInRange<std::size_t>(0, randomLimit);
    default:
      return exact;
  }
}

std::size_t strideFor(FuzzedDataProvider& input, std::size_t width) {
  switch (input.ConsumeIntegralInRange(0, 8)) {
    case 4:
      return width + input.ConsumeIntegralInRange<std::size_t>(1, 128);
    case 5:
      // Rounds up to a multiple of 64, so a width of 66 gives 129 / 64 * 64 = 128, and 64 stays
      // 64.
      return (width + 63) / 64 * 64;
    case 6:
      // One to three bytes too short, stopping at 0 for a narrow picture: width 2 less 3 gives 0
      // instead of wrapping.
      return width - std::min(width, input.ConsumeIntegralInRange<std::size_t>(1, 3));
    case 7:
      // These strides become -1 to -3 when read as signed 64-bit numbers.
      return std::numeric_limits<std::size_t>::max() -
             input.ConsumeIntegralInRange<std::size_t>(0, 2);
    case 8:
      return 0;
    default:
      return width;
  }
}

// The order of the Consume calls decides which input bytes mean what. Adding, removing or moving
// one gives saved corpus inputs a different meaning.
Plan makePlan(FuzzedDataProvider& input) {
  Plan plan;
  // Both sides are even, from 2 to 8192, so halving the height for the second plane leaves no
  // remainder.
  plan.width = 2 * input.ConsumeIntegralInRange<std::int64_t>(1, 4096);
  plan.height = 2 * input.ConsumeIntegralInRange<std::int64_t>(1, 4096);
  // Lowers the height to the largest even number that fits the limit. For width 100, 16384 / 100
  // is 163, which becomes 162; at width 8192 two rows are left.
  if (plan.width * plan.height > maximumPixels) {
    plan.height = std::max<std::int64_t>(2, maximumPixels / plan.width / 2 * 2);
  }
  switch (input.ConsumeIntegralInRange(0, 15)) {
    case 13:
      plan.type = StreamOutputType::audio;
      break;
    case 14:
      plan.type = StreamOutputType::microphone;
      break;
    case 15:
      plan.type = static_cast<StreamOutputType>(input.ConsumeIntegral<std::int64_t>());
      break;
    default:
      break;
  }
  plan.valid = input.ConsumeIntegralInRange(0, 15) != 15;
  plan.attachments = attachments(input);
  plan.hasImage = input.ConsumeIntegralInRange(0, 15) != 15;
  const auto width = static_cast<std::size_t>(plan.width);
  const auto height = static_cast<std::size_t>(plan.height);
  // The limit lies just past the largest side that can be requested. A large picture size here
  // costs little memory, because the planes below take their rows and strides from the requested
  // size.
  plan.imageWidth = nearby(input, width, 8194);
  plan.imageHeight = nearby(input, height, 8194);
  static constexpr std::array<std::uint32_t, 9> formats = {0x34323076,
                                                           0x34323076,
                                                           0x34323076,
                                                           0x34323076,
                                                           0x34323076,
                                                           0x34323066 /* '420f' */,
                                                           0x42475241 /* 'BGRA' */,
                                                           0x79343230 /* 'y420' */,
                                                           0};
  plan.format = formats[input.ConsumeIntegralInRange<std::size_t>(0, formats.size() - 1)];
  plan.planeCount =
      input.ConsumeIntegralInRange(0, 7) == 7 ? input.ConsumeIntegralInRange(0, 3) : 2;
  plan.planesMade = plan.planeCount == 2 ? 2 : std::min<std::size_t>(plan.planeCount, 3);
  switch (input.ConsumeIntegralInRange(0, 8)) {
    case 7:
      plan.lockResult = -6660;
      break;
    case 8:
      plan.lockResult = input.ConsumeIntegralInRange(1, std::numeric_limits<std::int32_t>::max());
      break;
    default:
      break;
  }
  // Planes take their shape from the request, each with its own possible defects. Several may be
  // wrong at once, and the order of tests in reference() settles which one counts.
  for (std::size_t p = 0; p < plan.planesMade; ++p) {
    Plan::Plane& plane = plan.planes[p];
    const std::size_t rows = p == 0 ? height : height / 2;
    plane.height = nearby(input, rows, 2 * rows + 2);
    plane.bytesPerRow = strideFor(input, width);
    plane.hasAddress = input.ConsumeIntegralInRange(0, 15) != 15;
    // Data that has run out reads as false, so the negation makes true the value for short inputs.
    plane.flushAtEnd = !input.ConsumeBool();
  }
  plan.seed = input.ConsumeIntegral<std::uint8_t>();
  return plan;
}

// The plane's memory: its rows `bytesPerRow` apart, the last one only as long as the picture's
// width, so reading a row's padding past the last one faults too.
GuardedPlane makePlane(const Plan& plan, std::size_t p) {
  const Plan::Plane& shape = plan.planes[p];
  // A stride near the top of the range would overflow the size computation. Such a plane gets no
  // bytes but still reports its stride, which the rules reject before a row needs reading.
  const bool absurdStride = shape.bytesPerRow > (std::size_t{1} << 32);
  const std::size_t lastRow = std::min(shape.bytesPerRow, plan.imageWidth);
  // With stride 128, picture width 100 and 50 rows this is 49 * 128 + 100 = 6372 bytes. Zero rows
  // are handled apart because height - 1 would wrap.
  const std::size_t size =
      absurdStride || shape.height == 0 ? 0 : (shape.height - 1) * shape.bytesPerRow + lastRow;
  GuardedPlane plane{GuardedMemory(size, shape.flushAtEnd), shape.bytesPerRow, shape.height,
                     shape.hasAddress};
  // The memory is opened for filling and closed again before it is handed over, so a read made
  // without the lock faults.
  plane.memory.setWritable();
  std::uint8_t* bytes = plane.memory.data();
  // A stride of 0 also makes the size 0, so the condition fails at once and the loop cannot run
  // forever.
  for (std::size_t row = 0; row * shape.bytesPerRow < size; ++row) {
    const std::size_t rowLength = std::min(shape.bytesPerRow, size - row * shape.bytesPerRow);
    for (std::size_t column = 0; column < rowLength; ++column) {
      bytes[row * shape.bytesPerRow + column] =
          column < plan.imageWidth ? planeByte(p, column, row, plan.seed) : paddingByte;
    }
  }
  plane.memory.setReadable(false);
  return plane;
}

Outcome outcomeOf(const talvenor::capture::FrameIntake& intake) {
  if (std::holds_alternative<talvenor::capture::FramePacked>(intake)) return Outcome::packed;
  if (std::holds_alternative<FrameIgnored>(intake)) return Outcome::ignored;
  switch (std::get<FrameFault>(intake)) {
    case FrameFault::unsupportedStatus:
      return Outcome::unsupportedStatus;
    case FrameFault::interrupted:
      return Outcome::interrupted;
    case FrameFault::unexpectedFormat:
      return Outcome::unexpectedFormat;
    case FrameFault::invalidPlaneDimensions:
      return Outcome::invalidPlanes;
  }
  // Reached when the intake returns a number that is none of the named faults. The switch has no
  // default, which lets compilers warn about an unhandled new one.
  std::fprintf(stderr, "frame intake gave a fault outside the four\n");
  std::abort();
}

// Prints the sample's main numbers and aborts, which libFuzzer treats as a crash and answers by
// saving the input. Callers rely on it not returning.
[[noreturn]] void mismatch(const char* what, const Plan& plan, Outcome want, Outcome got) {
  std::fprintf(stderr,
               "frame intake disagrees with the rules: %s (want outcome %d, got %d) for a %lldx%lld"
               " request, picture %zux%zu format %08x, %zu planes\n",
               what, static_cast<int>(want), static_cast<int>(got),
               static_cast<long long>(plan.width), static_cast<long long>(plan.height),
               plan.imageWidth, plan.imageHeight, plan.format, plan.planeCount);
  std::abort();
}

// Counts what the intake returned and prints the totals from the destructor of the global below.
// That runs at a normal exit but not after abort(), so a failing run prints no summary.
struct Tally {
  std::array<unsigned long, 6> outcomes{};
  ~Tally() {
    unsigned long total = 0;
    for (const unsigned long n : outcomes) total += n;
    if (total == 0) return;
    std::fprintf(stderr,
                 "frame samples: %lu (%lu packed, %lu ignored, %lu unsupported status, "
                 "%lu interrupted, %lu unexpected format, %lu invalid planes)\n",
                 total, outcomes[0], outcomes[1], outcomes[2], outcomes[3], outcomes[4],
                 outcomes[5]);
  }
};
Tally tally;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Plan plan = makePlan(input);

  std::shared_ptr<GuardedPixelBuffer> image;
  if (plan.hasImage) {
    image = std::make_shared<GuardedPixelBuffer>();
    image->width_ = plan.imageWidth;
    image->height_ = plan.imageHeight;
    image->pixelFormat_ = plan.format;
    image->planeCount_ = plan.planeCount;
    image->lockResult = plan.lockResult;
    for (std::size_t p = 0; p < plan.planesMade; ++p) image->planes.push_back(makePlane(plan, p));
  }
  const talvenor::platform::BasicSampleBuffer sample(plan.valid, plan.attachments, image);
  // Counted once the sample exists, so a reference the sample holds is already included and only
  // one kept by the intake can change the number.
  const long holdsBefore = image.use_count();

  // One frame's storage for every sample, as the capture object reuses it: whatever an earlier
  // sample left there, of whatever size, must not show in a packed frame.
  static talvenor::output::PackedFrame frame;
  const talvenor::capture::FrameIntake intake =
      talvenor::capture::takeFrame(sample, plan.type, plan.width, plan.height, frame);

  const Verdict want = reference(plan);
  const Outcome got = outcomeOf(intake);
  ++tally.outcomes[static_cast<std::size_t>(got)];
  // This must come before the checks below. They use the expected verdict to judge the message,
  // the bytes and the lock calls, which makes sense only once the outcomes agree.
  if (got != want.outcome) mismatch("outcome", plan, want.outcome, got);
  if (const auto* fault = std::get_if<FrameFault>(&intake)) {
    if (talvenor::capture::faultMessage(*fault) != referenceMessage(want.outcome)) {
      mismatch("message", plan, want.outcome, got);
    }
  }
  // The storage is compared for packed samples alone; after other outcomes its contents are left
  // unchecked.
  if (std::holds_alternative<talvenor::capture::FramePacked>(intake) &&
      frame != referenceFrame(plan)) {
    mismatch("packed bytes", plan, want.outcome, got);
  }
  if (image) {
    if (image.use_count() != holdsBefore) mismatch("hold kept", plan, want.outcome, got);
    if (image->everLockedOtherThanReadOnly || image->everUnlockedOtherThanReadOnly ||
        image->unlockedWhileNotLocked || image->lockCalls > 1 || image->unlockCalls > 1) {
      mismatch("lock calls", plan, want.outcome, got);
    }
    // Lock calls follow from how far the sample got: none when it was decided before the lock,
    // otherwise one. An unlock is due only if that lock succeeded.
    const int locks = want.reached == Reached::beforeLock ? 0 : 1;
    int unlocks =
        want.reached == Reached::lockedThenIgnored || want.reached == Reached::packed ? 1 : 0;
    // A fault ends the process, so whether the buffer was unlocked first does not matter.
    if (want.reached == Reached::lockedThenFault) unlocks = image->unlockCalls;
    if (image->lockCalls != locks || image->unlockCalls != unlocks) {
      mismatch("lock calls", plan, want.outcome, got);
    }
  }
  return 0;
}
