#pragma once

// The recipes of docs/recipes.md as the tests read them: its fenced blocks, each named by the
// marker comment on the line before its opening fence.

#include <string>
#include <vector>

namespace talvenor::testing {

struct RecipeBlock {
  std::string kind;      // "recipe", "recipe-file" or "output of"; empty for an unmarked block
  std::string name;      // after the kind's colon: a recipe's name, a file's, a recipe's again
  std::string language;  // the opening fence's info string ("sh", "python", "text")
  std::string text;      // the lines between the fences, each ending in '\n'
  int line = 0;          // of the opening fence, counted from 1
};

class RecipeBook {
 public:
  // Every block of the Markdown file at `path`; empty, with the reason in `failure`, when the
  // file cannot be read or a fence is left open.
  static RecipeBook read(const std::string& path, std::string* failure);

  const std::vector<RecipeBlock>& blocks() const { return blocks_; }
  // The text of the one block of that kind and name; empty, with a test failure, when the book
  // has none or more than one.
  std::string text(const std::string& kind, const std::string& name) const;

 private:
  std::vector<RecipeBlock> blocks_;
};

}  // namespace talvenor::testing
