#include "recipe_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>

namespace talvenor::testing {
namespace {

struct Marker {
  std::string kind;
  std::string name;
};

// `<!-- KIND: NAME -->`, blanks allowed after it, with KIND one of the three and NAME without
// blanks. Plain string work: GCC 12 warns inside <regex> under the sanitizers.
std::optional<Marker> markerOn(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
    rest.remove_suffix(1);
  }
  constexpr std::string_view open = "<!-- ";
  constexpr std::string_view close = " -->";
  if (!rest.starts_with(open) || !rest.ends_with(close)) return std::nullopt;
  rest = rest.substr(open.size(), rest.size() - open.size() - close.size());
  for (const std::string_view kind : {"recipe", "recipe-file", "output of"}) {
    if (!rest.starts_with(kind) || rest.substr(kind.size(), 2) != ": ") continue;
    const std::string_view name = rest.substr(kind.size() + 2);
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    return Marker{std::string(kind), std::string(name)};
  }
  return std::nullopt;
}

}  // namespace

RecipeBook RecipeBook::read(const std::string& path, std::string* failure) {
  std::ifstream in(path);
  if (!in) {
    *failure = "cannot read " + path;
    return {};
  }
  RecipeBook book;
  std::optional<Marker> lastMarker;  // on the line just before, if any
  std::optional<RecipeBlock> open;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (open) {
      if (line == "```") {
        book.blocks_.push_back(std::move(*open));
        open.reset();
      } else {
        open->text += line + "\n";
      }
      continue;
    }
    if (line.starts_with("```")) {
      open = RecipeBlock{.language = line.substr(3), .line = number};
      if (lastMarker) {
        open->kind = lastMarker->kind;
        open->name = lastMarker->name;
      }
    }
    lastMarker = markerOn(line);
  }
  if (open) {
    *failure = path + ": the block opened on line " + std::to_string(open->line) + " never closes";
    return {};
  }
  return book;
}

std::string RecipeBook::text(const std::string& kind, const std::string& name) const {
  const auto named = [&](const RecipeBlock& block) {
    return block.kind == kind && block.name == name;
  };
  const auto found = std::find_if(blocks_.begin(), blocks_.end(), named);
  if (found == blocks_.end() || std::count_if(blocks_.begin(), blocks_.end(), named) != 1) {
    ADD_FAILURE() << "docs/recipes.md needs exactly one block marked <!-- " << kind << ": " << name
                  << " -->";
    return {};
  }
  return found->text;
}

}  // namespace talvenor::testing
