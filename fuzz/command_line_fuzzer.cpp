// Fuzzes the command-line check against a plain reference of the argument rules. The input is a
// recipe, not the argument texts themselves: it picks big values near every limit (and far past
// them), signs, leading zeros, blanks and non-ASCII digits, and puts them together into argument
// vectors. The reference reads each number as a text (magnitude compared digit by digit with the
// limits), so it shares nothing with the implementation's overflow-checked accumulation.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "process/command_line.h"

namespace {

using talvenor::CaptureRequest;
using talvenor::InvalidArguments;
using talvenor::VersionRequest;
using u128 = unsigned __int128;
using namespace std::string_view_literals;

// --- The reference ---------------------------------------------------------------------------

enum class Target { unsigned32, signed64 };

// The decimal rule read literally: optional sign, then ASCII digits only; the magnitude,
// without its leading zeros, must not exceed the target's limit for that sign.
std::optional<__int128> referenceDecimal(std::string_view text, Target target) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::size_t first = text.find_first_not_of('0');
  const std::string_view significant =
      first == std::string_view::npos ? std::string_view() : text.substr(first);
  std::string_view limit;
  if (target == Target::unsigned32) {
    limit = negative ? "" : "4294967295";
  } else {
    limit = negative ? "9223372036854775808" : "9223372036854775807";
  }
  if (significant.size() > limit.size()) return std::nullopt;
  if (significant.size() == limit.size() && significant > limit) return std::nullopt;
  __int128 value = 0;
  for (const char c : significant) value = value * 10 + (c - '0');
  return negative ? -value : value;
}

struct Expected {
  enum class Kind { invalid, version, run } kind = Kind::invalid;
  CaptureRequest request;
};

Expected referenceCheck(const std::vector<std::string>& arguments) {
  Expected invalid;
  if (arguments.size() == 2) {
    if (arguments[1] == "--version") return {Expected::Kind::version, {}};
    return invalid;
  }
  if (arguments.size() != 5) return invalid;
  const auto displayID = referenceDecimal(arguments[1], Target::unsigned32);
  const auto fps = referenceDecimal(arguments[2], Target::signed64);
  const auto width = referenceDecimal(arguments[3], Target::signed64);
  const auto height = referenceDecimal(arguments[4], Target::signed64);
  if (!displayID || !fps || !width || !height) return invalid;
  if (*fps != 30 && *fps != 60) return invalid;
  for (const __int128 side : {*width, *height}) {
    if (side < 2 || side > 8192 || side % 2 != 0) return invalid;
  }
  if (*width * *height * 3 / 2 > 67'108'864) return invalid;
  return {Expected::Kind::run,
          {static_cast<std::uint32_t>(*displayID), static_cast<std::int64_t>(*fps),
           static_cast<std::int64_t>(*width), static_cast<std::int64_t>(*height)}};
}

// --- Making the texts ------------------------------------------------------------------------

std::string decimalOf(u128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

constexpr u128 pow10(int n) {
  u128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// Values on and around every limit the rules have, and a few well past 64 bits.
constexpr std::array<u128, 20> landmarks = {
    0,
    1,
    2,
    30,
    60,
    1080,
    1920,
    5460,
    5462,
    6188,
    7230,
    8190,
    8192,
    4'294'967'295ull,
    9'223'372'036'854'775'807ull,
    9'223'372'036'854'775'808ull,
    18'446'744'073'709'551'615ull,
    u128{18'446'744'073'709'551'615ull} + 1,
    pow10(20),
    pow10(38),
};

// Digits of another script for `digit`, as UTF-8: Arabic-Indic, extended Arabic-Indic,
// Devanagari, fullwidth, mathematical bold.
std::string foreignDigit(int script, int digit) {
  static constexpr std::array<char32_t, 5> zeros = {0x0660, 0x06F0, 0x0966, 0xFF10, 0x1D7CE};
  const char32_t c =
      zeros[static_cast<std::size_t>(script) % zeros.size()] + static_cast<char32_t>(digit);
  std::string out;
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// What a careless parser lets through: blanks of every kind, separators, points, exponents,
// base prefixes, look-alike signs, a NUL (which only the sv suffix keeps), broken UTF-8.
constexpr std::array intruders = {
    " "sv,
    "\t"sv,
    "\n"sv,
    "\v"sv,
    "\f"sv,
    "\r"sv,
    "."sv,
    ","sv,
    "_"sv,
    "'"sv,
    "e"sv,
    "E9"sv,
    "x"sv,
    "0x"sv,
    "a"sv,
    "F"sv,
    "+"sv,
    "-"sv,
    "\0"sv,
    "\xff"sv,
    "\xc2"sv,
    "\xc2\xa0"sv,
    "\xe2\x80\x89"sv,
    "\xe2\x88\x92"sv,
    "\xef\xbc\x8b"sv,
    "\xc2\xb9"sv,
    "\xc2\xbd"sv,
};

enum class Field { displayID, fps, side };

// A value of the field's own range, or one just outside it, as digits.
std::string plainDigits(FuzzedDataProvider& input, Field field) {
  static constexpr std::array<std::uint64_t, 8> displayIDs = {
      0, 1, 2, 4'294'967'294ull, 4'294'967'295ull, 4'294'967'296ull, 4'294'967'297ull, 9};
  static constexpr std::array<std::uint64_t, 10> rates = {30, 60, 30, 60, 0, 29, 31, 59, 61, 120};
  static constexpr std::array<std::uint64_t, 12> sides = {0,    1,    2,    3,    4,    8189,
                                                          8190, 8191, 8192, 8193, 8194, 8196};
  const bool edge = input.ConsumeBool();
  switch (field) {
    case Field::displayID:
      return decimalOf(edge ? displayIDs[input.ConsumeIntegralInRange<std::size_t>(0, 7)]
                            : input.ConsumeIntegral<std::uint32_t>());
    case Field::fps:
      return decimalOf(edge ? rates[input.ConsumeIntegralInRange<std::size_t>(0, 9)]
                            : (input.ConsumeBool() ? 30 : 60));
    case Field::side:
      break;
  }
  return decimalOf(edge ? sides[input.ConsumeIntegralInRange<std::size_t>(0, 11)]
                        : 2 * u128{input.ConsumeIntegralInRange<std::uint64_t>(1, 4096)});
}

// Even sides whose area lies within a few pixels of the 64 MiB frame limit: 4 * m pixels, for
// m around 44739242 / 4, split into two factors. None fits exactly, so the pairs fall on
// either side of the limit.
std::optional<std::pair<std::uint64_t, std::uint64_t>> sidesNearTheLimit(
    FuzzedDataProvider& input) {
  const std::uint64_t m = 11'184'810 + input.ConsumeIntegralInRange<std::uint64_t>(0, 2);
  std::vector<std::uint64_t> factors;
  for (std::uint64_t a = m / 4096; a <= 4096; ++a) {
    if (a > 0 && m % a == 0 && m / a <= 4096) factors.push_back(a);
  }
  if (factors.empty()) return std::nullopt;
  const std::uint64_t a = factors[input.ConsumeIntegralInRange<std::size_t>(0, factors.size() - 1)];
  return std::pair{2 * a, 2 * (m / a)};
}

// A magnitude as digits: half the time a value of the field's own range, else a landmark give or
// take a little, a random 128-bit value cut to a random length, or a run of digits longer than
// any limit.
std::string magnitudeDigits(FuzzedDataProvider& input, Field field) {
  if (input.ConsumeBool()) return plainDigits(input, field);
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      const u128 value =
          landmarks[input.ConsumeIntegralInRange<std::size_t>(0, landmarks.size() - 1)];
      const int delta = input.ConsumeIntegralInRange(-3, 3);
      if (delta < 0 && value < static_cast<u128>(-delta)) return decimalOf(0);
      return decimalOf(delta < 0 ? value - static_cast<u128>(-delta)
                                 : value + static_cast<u128>(delta));
    }
    case 1: {
      const auto high = input.ConsumeIntegral<std::uint64_t>();
      const auto low = input.ConsumeIntegral<std::uint64_t>();
      const u128 value = (u128{high} << 64) | low;
      return decimalOf(value >> input.ConsumeIntegralInRange(0, 127));
    }
    default: {
      std::string digits;
      const int length = input.ConsumeIntegralInRange(1, 60);
      for (int i = 0; i < length; ++i) {
        digits += static_cast<char>('0' + input.ConsumeIntegralInRange(0, 9));
      }
      return digits;
    }
  }
}

std::string damaged(FuzzedDataProvider& input, std::string text) {
  // Most texts stay clean, so that damage to one text is what decides a vector.
  static constexpr std::array<int, 8> counts = {0, 0, 0, 0, 0, 1, 2, 3};
  const int damages = counts[input.ConsumeIntegralInRange<std::size_t>(0, counts.size() - 1)];
  for (int i = 0; i < damages; ++i) {
    const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, text.size());
    const bool replace = at < text.size() && input.ConsumeBool();
    std::string piece;
    if (input.ConsumeBool()) {
      piece = foreignDigit(input.ConsumeIntegralInRange(0, 4), input.ConsumeIntegralInRange(0, 9));
    } else {
      piece = intruders[input.ConsumeIntegralInRange<std::size_t>(0, intruders.size() - 1)];
    }
    text.replace(at, replace ? 1 : 0, piece);
  }
  return text;
}

// A hostile text has any sign, damage and landmark; a plain one is a value of the field's own
// range, maybe with "+" and leading zeros ("-" only on zero), as a parent would write it.
enum class Style { hostile, plain };

std::string numberText(FuzzedDataProvider& input, Field field, Style style, std::string digits) {
  static constexpr std::array<std::string_view, 13> signs = {"",  "",  "",   "",   "",   "",  "+",
                                                             "+", "-", "++", "+-", "-+", "--"};
  if (digits.empty()) {
    digits = style == Style::plain ? plainDigits(input, field) : magnitudeDigits(input, field);
  }
  std::string text;
  if (style == Style::hostile) {
    text = signs[input.ConsumeIntegralInRange<std::size_t>(0, signs.size() - 1)];
  } else if (field == Field::displayID && digits == "0" && input.ConsumeBool()) {
    text = "-";
  } else if (input.ConsumeIntegralInRange(0, 3) == 0) {
    text = "+";
  }
  if (input.ConsumeIntegralInRange(0, 3) == 0) {
    text.append(input.ConsumeIntegralInRange(1, 40), '0');
  }
  text += digits;
  if (style == Style::plain) return text;
  if (input.ConsumeIntegralInRange(0, 15) == 0) return "";
  return damaged(input, std::move(text));
}

// "--version" and its near misses.
std::string versionText(FuzzedDataProvider& input) {
  std::string text = "--version";
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return text;
    case 1: {
      const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1);
      text[at] = static_cast<char>(text[at] ^ 0x20);
      return text;
    }
    case 2:
      return text.substr(0, input.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1));
    case 3:
      return damaged(input, text);
    default:
      return numberText(input, Field::displayID, Style::hostile, "");
  }
}

std::vector<std::string> argumentVector(FuzzedDataProvider& input) {
  std::vector<std::string> arguments = {"talvenor-screen-capture"};
  // Mostly four arguments, the only vector that can run; the other lengths each now and then.
  static constexpr std::array<int, 10> lengths = {5, 5, 5, 5, 5, 5, 2, 1, 3, 6};
  const int length = lengths[input.ConsumeIntegralInRange<std::size_t>(0, lengths.size() - 1)];
  if (length == 2) {
    arguments.push_back(versionText(input));
    return arguments;
  }
  if (input.ConsumeIntegralInRange(0, 7) == 0) {
    // Raw texts straight from the input, so the mutator can reach what no recipe builds.
    for (int i = 1; i < length; ++i) arguments.push_back(input.ConsumeRandomLengthString(48));
    return arguments;
  }
  const Field fields[] = {Field::displayID, Field::fps,  Field::side,
                          Field::side,      Field::side, Field::side};
  // Plain vectors mostly run, so the values they give get checked; in a hostile one any text
  // may be the one that decides.
  const Style style = input.ConsumeBool() ? Style::plain : Style::hostile;
  std::string widthDigits;
  std::string heightDigits;
  if (length == 5 && input.ConsumeIntegralInRange(0, 3) == 0) {
    if (const auto pair = sidesNearTheLimit(input)) {
      widthDigits = decimalOf(pair->first);
      heightDigits = decimalOf(pair->second);
    }
  }
  for (int i = 1; i < length; ++i) {
    std::string digits = i == 3 ? widthDigits : i == 4 ? heightDigits : "";
    arguments.push_back(numberText(input, fields[i - 1], style, digits));
  }
  return arguments;
}

// --- The check -------------------------------------------------------------------------------

std::string escaped(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& argument : arguments) {
    out += " \"";
    for (const char c : argument) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
        out += c;
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
      }
    }
    out += '"';
  }
  return out;
}

[[noreturn]] void mismatch(const char* what, const std::vector<std::string>& arguments) {
  std::fprintf(stderr, "command-line check disagrees with the rules (%s) for:%s\n", what,
               escaped(arguments).c_str());
  std::abort();
}

template <class T>
void checkParse(std::string_view text, Target target, const std::vector<std::string>& context) {
  const std::optional<T> got = talvenor::parseDecimal<T>(text);
  const std::optional<__int128> want = referenceDecimal(text, target);
  if (got.has_value() != want.has_value()) mismatch("decimal accepted or refused", context);
  if (got && static_cast<__int128>(*got) != *want) mismatch("decimal value", context);
}

struct Tally {
  unsigned long vectors = 0, runs = 0, versions = 0, texts = 0, parsed = 0;
  ~Tally() {
    if (vectors == 0) return;
    std::fprintf(stderr,
                 "command-line vectors: %lu (%lu run, %lu version, %lu refused); "
                 "texts: %lu (%lu parsed as signed 64-bit)\n",
                 vectors, runs, versions, vectors - runs - versions, texts, parsed);
  }
};
Tally tally;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::vector<std::string> arguments = argumentVector(input);

  for (std::size_t i = 1; i < arguments.size(); ++i) {
    checkParse<std::uint32_t>(arguments[i], Target::unsigned32, arguments);
    checkParse<std::int64_t>(arguments[i], Target::signed64, arguments);
    ++tally.texts;
    if (referenceDecimal(arguments[i], Target::signed64)) ++tally.parsed;
  }

  const Expected want = referenceCheck(arguments);
  const talvenor::CommandLine got = talvenor::checkArguments(arguments);
  ++tally.vectors;
  switch (want.kind) {
    case Expected::Kind::invalid:
      if (!std::holds_alternative<InvalidArguments>(got)) mismatch("should refuse", arguments);
      break;
    case Expected::Kind::version:
      if (!std::holds_alternative<VersionRequest>(got)) mismatch("should be version", arguments);
      ++tally.versions;
      break;
    case Expected::Kind::run: {
      const auto* request = std::get_if<CaptureRequest>(&got);
      if (!request) mismatch("should run", arguments);
      if (request->displayID != want.request.displayID || request->fps != want.request.fps ||
          request->width != want.request.width || request->height != want.request.height) {
        mismatch("request values", arguments);
      }
      ++tally.runs;
      break;
    }
  }
  return 0;
}
