// The recipes of docs/recipes.md, run exactly as written against a real Xvfb server painted in
// known colours: what each one makes, and that the tool under it ends quietly with status 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/x11/display_list.h"
#include "png_pixels.h"
#include "recipe_book.h"
#include "shown_windows.h"
#include "support/child_process.h"
#include "support/tool_contract.h"
#include "x_client.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;

// The size every recipe captures at: at 576 rows or fewer, players that guess take untagged
// video for BT.601, so a recipe without its tags shows in the wrong colours.
constexpr int kWidth = 960;
constexpr int kHeight = 540;

const RecipeBook& book() {
  static const RecipeBook read = [] {
    std::string failure;
    RecipeBook book = RecipeBook::read(TALVENOR_RECIPES, &failure);
    if (!failure.empty()) ADD_FAILURE() << failure;
    return book;
  }();
  return read;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An X server of two screens. Screen 1 shows four by two swatches and is the display the recipes
// capture, at half its size; screen 0, the default one, takes the windows a recipe opens, so that
// they stay out of the picture they show.
struct RecipeDesk {
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XClient> painter;  // connected throughout: Xvfb resets when its last client goes
  std::uint32_t displayID = 0;
};

std::unique_ptr<RecipeDesk> startDesk() {
  std::string failure;
  auto desk = std::make_unique<RecipeDesk>();
  desk->server = XvfbServer::start({.screens = {"1280x720x24", "1920x1080x24"}}, &failure);
  if (!desk->server) {
    ADD_FAILURE() << failure;
    return nullptr;
  }
  desk->painter = XClient::connect(desk->server->displayName());
  if (!desk->painter) {
    ADD_FAILURE() << "cannot paint " << desk->server->displayName();
    return nullptr;
  }
  static_assert(std::size(swatches) == 8);
  for (int i = 0; i < 8; ++i) {
    desk->painter->fillRectangle(1, (i % 4) * 480, (i / 4) * 540, 480, 540, swatches[i].colour);
  }
  const auto listed = platform::x11::listDisplays(desk->server->displayName());
  if (!listed.ok()) {
    ADD_FAILURE() << "the new server lists no displays";
    return nullptr;
  }
  for (const auto& display : *listed) {
    if (display.screen == 1) desk->displayID = display.displayID;
  }
  if (desk->displayID == 0) {
    ADD_FAILURE() << "the new server's screen 1 is not a display";
    return nullptr;
  }
  return desk;
}

// Whether `picture` shows each swatch in its colour, within `tolerance` in each channel, at the
// swatch's centre and just inside its top left corner, the recipes' frame having its top left
// at (left, top) of the picture.
::testing::AssertionResult showsSwatches(const RgbPicture& picture, int left, int top,
                                         int tolerance) {
  std::ostringstream wrong;
  for (int i = 0; i < 8; ++i) {
    const Rgb c = swatches[i].colour;
    constexpr int w = kWidth / 4, h = kHeight / 2;
    const int x = left + (i % 4) * w, y = top + (i / 4) * h;
    for (const auto& [px, py] : {std::pair{x + w / 2, y + h / 2}, std::pair{x + 8, y + 8}}) {
      const int distance = picture.distance(px, py, c.r, c.g, c.b);
      if (distance <= tolerance) continue;
      const std::size_t at = (static_cast<std::size_t>(py) * picture.width + px) * 3;
      wrong << " " << swatches[i].description << " at " << px << "," << py << " is "
            << int{picture.rgb[at]} << "," << int{picture.rgb[at + 1]} << ","
            << int{picture.rgb[at + 2]} << ";";
    }
  }
  if (wrong.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "off by more than " << tolerance << ":" << wrong.str();
}

// What the tool itself did under a recipe, as the stand-in on the recipe's PATH recorded it.
struct ToolRecord {
  std::vector<std::string> statuses;  // one a run, in order
  std::string err;                    // everything the runs wrote on standard error
};

// A folder of the test's own where recipes run, removed afterwards. Its bin/ comes first on
// their PATH: talvenor-screen-capture there is the recorder in front of the tool just built, and
// the other programs the recipes name are the ones the build found.
class RecipeFolder {
 public:
  RecipeFolder()
      : path_(::testing::TempDir() + "recipes-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
              std::to_string(++made_)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_ / "bin");
    // By the names the recipes use: Python's with numpy may be called python3.11, say.
    const std::pair<const char*, const char*> programs[] = {
        {"talvenor-screen-capture", TALVENOR_RECORD_TOOL},
        {"ffmpeg", TALVENOR_FFMPEG},
        {"ffplay", TALVENOR_FFPLAY},
        {"ffprobe", TALVENOR_FFPROBE},
        {"gst-launch-1.0", TALVENOR_GST_LAUNCH},
        {"python3", TALVENOR_PYTHON3},
        {"node", TALVENOR_NODE}};
    for (const auto& [name, program] : programs) {
      std::filesystem::create_symlink(program, path_ / "bin" / name);
    }
  }
  ~RecipeFolder() { std::filesystem::remove_all(path_); }
  RecipeFolder(const RecipeFolder&) = delete;
  RecipeFolder& operator=(const RecipeFolder&) = delete;

  std::filesystem::path file(const std::string& name) const { return path_ / name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  // The recipes' environment: the folder's bin/ first on PATH, the display server, and the
  // shell variable `display` that every recipe captures.
  ChildOptions options(const std::string& displayName, const std::string& display) const {
    const char* path = std::getenv("PATH");
    return {
        .environment = {"PATH=" + (path_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                        "DISPLAY=" + displayName, "display=" + display,
                        std::string("TALVENOR_REAL_TOOL=") + TALVENOR_TOOL,
                        "TALVENOR_TOOL_RECORD=" + (path_ / "tool").string()},
        .discardStdout = true};
  }
  ToolRecord toolRecord() const {
    ToolRecord record;
    std::istringstream statuses(readFile(path_ / "tool.status"));
    for (std::string line; std::getline(statuses, line);) record.statuses.push_back(line);
    record.err = readFile(path_ / "tool.err");
    return record;
  }

 private:
  static inline int made_ = 0;
  std::filesystem::path path_;
};

struct RecipeEnding {
  std::optional<ExitState> exit;  // nullopt: still running at the deadline
  std::string out;
  std::string err;
};

// A recipe's text running as a shell script in `folder`, its standard output and error in files
// there. The script leads a process group of its own, killed whole when this goes, so that
// nothing a recipe started outlives the test.
class RunningRecipe {
 public:
  RunningRecipe(const RecipeFolder& folder, const std::string& name, const std::string& text,
                const ChildOptions& options)
      : folder_(folder),
        name_(name),
        script_(writeScript(folder, name, text)),
        process_(TALVENOR_SETSID, {TALVENOR_BASH, script_}, options) {}
  ~RunningRecipe() { ::kill(-process_.pid(), SIGKILL); }
  RunningRecipe(const RunningRecipe&) = delete;
  RunningRecipe& operator=(const RunningRecipe&) = delete;

  RecipeEnding finish(Clock::duration timeout) {
    RecipeEnding ending{process_.wait(timeout)};
    ending.out = readFile(folder_.file(name_ + ".out"));
    ending.err = readFile(folder_.file(name_ + ".err"));
    return ending;
  }

 private:
  static std::string writeScript(const RecipeFolder& folder, const std::string& name,
                                 const std::string& text) {
    folder.write(name + ".sh", "cd '" + folder.file("").string() + "' || exit 125\nexec >'" + name +
                                   ".out' 2>'" + name + ".err'\n" + text);
    return folder.file(name + ".sh").string();
  }

  const RecipeFolder& folder_;
  std::string name_;
  std::string script_;
  ChildProcess process_;
};

// Runs the recipe to its end; a failure says what it wrote on standard error.
::testing::AssertionResult runsToSuccess(const RecipeFolder& folder, const std::string& name,
                                         const ChildOptions& options, std::string* out = nullptr) {
  const std::string text = book().text("recipe", name);
  if (text.empty()) return ::testing::AssertionFailure() << "no recipe " << name;
  RunningRecipe recipe(folder, name, text, options);
  const RecipeEnding ending = recipe.finish(60s);
  if (out) *out = ending.out;
  if (!ending.exit) return ::testing::AssertionFailure() << name << " did not end: " << ending.err;
  if (!ending.exit->exited || ending.exit->exitCode != 0) {
    return ::testing::AssertionFailure()
           << name << " ended with status " << ending.exit->exitCode << ", signal "
           << ending.exit->termSignal << ": " << ending.err;
  }
  return ::testing::AssertionSuccess();
}

// The tool ran once under the recipe and stopped as a reader stopping asks: status 0, no line.
void expectOneQuietRun(const RecipeFolder& folder) {
  const ToolRecord record = folder.toolRecord();
  EXPECT_EQ(record.statuses, std::vector<std::string>{"0"});
  EXPECT_EQ(record.err, "");
}

std::optional<RgbPicture> decodeFirstFrame(const std::filesystem::path& video) {
  const RunResult run = runToEnd(TALVENOR_FFMPEG,
                                 {"-hide_banner", "-loglevel", "error", "-i", video.string(), "-vf",
                                  "scale=flags=accurate_rnd+full_chroma_int", "-frames:v", "1",
                                  "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                 30s);
  if (!run.exit || !run.exit->exited || run.exit->exitCode != 0 ||
      run.out.size() != std::size_t{kWidth} * kHeight * 3) {
    ADD_FAILURE() << "ffmpeg cannot decode " << video << ": " << run.err;
    return std::nullopt;
  }
  return RgbPicture{kWidth, kHeight, std::vector<std::uint8_t>(run.out.begin(), run.out.end())};
}

TEST(RecipeBook, EveryBlockOfCodeIsARecipeOrAFileThatTheTestsUse) {
  // A block added to the doc without a test, or an unmarked one, would go unchecked.
  const std::set<std::string> tested = {"ffplay",    "png",    "h264", "h264-tags",
                                        "gstreamer", "python", "node", "nv12-to-png"};
  const std::set<std::string> files = {"capture.py", "capture.js"};
  std::set<std::string> recipes, written;
  ASSERT_FALSE(book().blocks().empty());
  for (const RecipeBlock& block : book().blocks()) {
    SCOPED_TRACE("the block on line " + std::to_string(block.line));
    if (block.kind == "recipe") {
      EXPECT_EQ(block.language, "sh");
      EXPECT_TRUE(recipes.insert(block.name).second) << "two recipes named " << block.name;
    } else if (block.kind == "recipe-file") {
      EXPECT_TRUE(written.insert(block.name).second) << "two files named " << block.name;
    } else if (block.kind == "output of") {
      EXPECT_EQ(tested.count(block.name), 1u) << "the output of no recipe: " << block.name;
    } else {
      EXPECT_EQ(block.language, "text") << "code that no test runs";
    }
  }
  EXPECT_EQ(recipes, tested);
  EXPECT_EQ(written, files);
}

TEST(RecipeBook, TheReadmesRecipesAreRecipesOfTheBook) {
  // The README shows a few recipes; each must be one the tests run, word for word.
  std::string failure;
  const RecipeBook readme = RecipeBook::read(TALVENOR_README, &failure);
  ASSERT_TRUE(failure.empty()) << failure;
  int shown = 0;
  for (const RecipeBlock& block : readme.blocks()) {
    if (block.language != "sh") continue;
    ++shown;
    SCOPED_TRACE("the README's block on line " + std::to_string(block.line));
    const bool inBook =
        std::any_of(book().blocks().begin(), book().blocks().end(), [&](const RecipeBlock& recipe) {
          return recipe.kind == "recipe" && recipe.text == block.text;
        });
    EXPECT_TRUE(inBook) << "not a recipe of docs/recipes.md:\n" << block.text;
  }
  EXPECT_GT(shown, 0) << "the README shows no recipe";
}

TEST(Recipes, FfplayShowsTheScreenInItsColoursUntilItsWindowIsClosed) {
  auto desk = startDesk();
  ASSERT_TRUE(desk);
  auto windows = ShownWindows::connect(desk->server->displayName());
  ASSERT_TRUE(windows);
  const std::string text = book().text("recipe", "ffplay");
  ASSERT_FALSE(text.empty());
  RecipeFolder folder;
  RunningRecipe recipe(
      folder, "ffplay", text,
      folder.options(desk->server->displayName(), std::to_string(desk->displayID)));

  // SDL converts the frames to RGB for the window, rounding its own way.
  constexpr int tolerance = 2;
  std::optional<ShownWindow> player;
  ::testing::AssertionResult shows = ::testing::AssertionFailure()
                                     << "no window of the recipe's size";
  for (const auto deadline = Clock::now() + 30s; !player && Clock::now() < deadline;) {
    for (const ShownWindow& window : windows->onScreen(0)) {
      if (window.width != kWidth || window.height != kHeight) continue;
      const std::vector<std::uint8_t> bgrx =
          desk->painter->readRoot(0, window.x, window.y, window.width, window.height);
      RgbPicture picture{kWidth, kHeight, {}};
      for (std::size_t i = 0; i + 3 < bgrx.size(); i += 4) {
        picture.rgb.insert(picture.rgb.end(), {bgrx[i + 2], bgrx[i + 1], bgrx[i]});
      }
      if (picture.rgb.size() != std::size_t{kWidth} * kHeight * 3) continue;
      shows = showsSwatches(picture, 0, 0, tolerance);
      if (shows) player = window;
    }
    if (!player) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(player) << shows.message()
                      << "; ffplay said: " << readFile(folder.file("ffplay.err"));

  // As a window manager does when the user closes the window.
  ASSERT_TRUE(windows->askToClose(player->id));
  const RecipeEnding ending = recipe.finish(30s);
  ASSERT_TRUE(ending.exit) << "ffplay did not end once its window was closed";
  EXPECT_TRUE(ending.exit->exited && ending.exit->exitCode == 0) << ending.err;
  expectOneQuietRun(folder);
}

TEST(Recipes, MakePicturesInTheScreensColoursAndStopTheToolQuietly) {
  auto desk = startDesk();
  ASSERT_TRUE(desk);
  struct Case {
    const char* description;
    std::vector<std::string> files;                          // the recipe files the steps need
    std::vector<std::pair<std::string, std::string>> steps;  // recipes in turn, what each prints
    std::string picture;
    int tolerance;
  };
  const Case cases[] = {
      {"ffmpeg's one PNG, with the exact scaler", {}, {{"png", ""}}, "frame.png", 2},
      // videoconvert's integer matrix comes out a few levels low on every colour.
      {"GStreamer's one PNG, through videoconvert", {}, {{"gstreamer", ""}}, "frame.png", 5},
      {"the Python parent's last frame, turned into RGB with numpy",
       {"capture.py"},
       {{"python", "capture.py: 30 frames, the last in frame.ppm\n"}},
       "frame.ppm",
       1},
      {"the Node parent's last frame, cut from the stream by counting bytes",
       {"capture.js"},
       {{"node", "capture.js: 30 frames, the last in frame.nv12\n"}, {"nv12-to-png", ""}},
       "frame.png",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    RecipeFolder folder;
    for (const std::string& file : c.files) folder.write(file, book().text("recipe-file", file));
    const ChildOptions options =
        folder.options(desk->server->displayName(), std::to_string(desk->displayID));
    for (const auto& [step, says] : c.steps) {
      std::string out;
      ASSERT_TRUE(runsToSuccess(folder, step, options, &out));
      EXPECT_EQ(out, says) << step;
    }
    expectOneQuietRun(folder);
    const std::optional<RgbPicture> picture =
        readPng(folder.file(c.picture).string(), kWidth, kHeight);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(showsSwatches(*picture, 0, 0, c.tolerance));
  }
}

TEST(Recipes, H264IsTaggedBt709VideoRangeAndDecodesToTheScreensColours) {
  auto desk = startDesk();
  ASSERT_TRUE(desk);
  RecipeFolder folder;
  const ChildOptions options =
      folder.options(desk->server->displayName(), std::to_string(desk->displayID));
  ASSERT_TRUE(runsToSuccess(folder, "h264", options));
  expectOneQuietRun(folder);

  // Five seconds at 30 frames a second, each frame of the stream one of the file.
  const RunResult probe = runToEnd(TALVENOR_FFPROBE,
                                   {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=codec_name,width,height,nb_frames", "-of",
                                    "default=noprint_wrappers=1", folder.file("capture.mp4")},
                                   30s);
  EXPECT_EQ(probe.out, "codec_name=h264\nwidth=960\nheight=540\nnb_frames=150\n") << probe.err;
  // The doc's way of reading the tags prints what the doc shows.
  std::string tags;
  ASSERT_TRUE(runsToSuccess(folder, "h264-tags", options, &tags));
  EXPECT_EQ(tags, book().text("output of", "h264-tags"));

  // A decoder that follows the tags gets the screen's colours back, within what the encoder
  // loses on flat colour.
  const std::optional<RgbPicture> picture = decodeFirstFrame(folder.file("capture.mp4"));
  ASSERT_TRUE(picture);
  EXPECT_TRUE(showsSwatches(*picture, 0, 0, 4));
}

TEST(Recipes, ParentsPassOnTheToolsLineWhenItCannotStart) {
  auto desk = startDesk();
  ASSERT_TRUE(desk);
  struct Case {
    const char* description;
    std::string file;
    std::string recipe;
    std::string says;  // the parent's line, up to the tool's own
  };
  const Case cases[] = {
      {"Python", "capture.py", "python",
       "capture.py: talvenor-screen-capture ended with status 1: "},
      {"Node", "capture.js", "node", "capture.js: talvenor-screen-capture ended with 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    RecipeFolder folder;
    folder.write(c.file, book().text("recipe-file", c.file));
    // A display that the server does not have.
    RunningRecipe recipe(folder, c.recipe, book().text("recipe", c.recipe),
                         folder.options(desk->server->displayName(), "4000000000"));
    const RecipeEnding ending = recipe.finish(60s);
    ASSERT_TRUE(ending.exit && ending.exit->exited);
    EXPECT_EQ(ending.exit->exitCode, 1) << ending.err;
    // The parent read the tool's line and says it in its own.
    EXPECT_EQ(ending.err, c.says + contract::displayMissing);
    EXPECT_EQ(ending.out, "");
    const ToolRecord record = folder.toolRecord();
    EXPECT_EQ(record.statuses, std::vector<std::string>{"1"});
    EXPECT_EQ(record.err, contract::displayMissing);
  }
}

}  // namespace
}  // namespace talvenor::testing
