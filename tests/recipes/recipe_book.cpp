#include "recipe_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>

namespace talvenor::testing {
namespace {

struct Marker {
  std::string kind;
  std::string name;
};

std::optional<Marker> markerOn(const std::string& line) {
  static const std::regex marker(R"(^<!-- (recipe|recipe-file|output of): (\S+) -->\s*$)");
  std::smatch match;
  if (!std::regex_match(line, match, marker)) return std::nullopt;
  return Marker{match[1], match[2]};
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
