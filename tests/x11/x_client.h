#pragma once

// A plain X client for the tests: paints the screens and changes the RandR layout, so the
// capture has something real to see.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace talvenor::testing {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

class XClient {
 public:
  // Null when the server cannot be reached.
  static std::unique_ptr<XClient> connect(const std::string& displayName);
  explicit XClient(xcb_connection_t* connection);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  std::uint32_t root(int screen) const;
  // Paints the whole root window of `screen`; returns once the server has done it.
  void fillRoot(int screen, Rgb colour);
  // Draws a rectangle of that colour straight onto `screen`'s root; returns once it is drawn.
  void fillRectangle(int screen, int x, int y, int width, int height, Rgb colour);
  // What `screen`'s root shows in that rectangle, as 32-bit BGRX pixels, 4 * width bytes a row;
  // empty when the server refuses.
  std::vector<std::uint8_t> readRoot(int screen, int x, int y, int width, int height);
  // Maps a window of that colour at (x, y) of `screen`'s root; returns once it shows.
  std::uint32_t showWindow(int screen, int x, int y, int width, int height, Rgb colour);
  // Turns every CRTC of `screen` off; true when the server did it.
  bool switchOutputsOff(int screen);
  // Shows the first active CRTC of `screen` at (x, y) in a `width` x `height` mode, which it
  // makes for the CRTC's outputs; true when the server did it.
  bool placeOutput(int screen, int x, int y, int width, int height);
  // Resizes `screen` (its outputs must fit in the new size); true when the server did it.
  bool resizeScreen(int screen, int width, int height);
  // Moves the pointer to (x, y) of `screen`'s root.
  void movePointer(int screen, int x, int y);
  // Makes `output` the primary output of `screen`.
  void setPrimary(int screen, std::uint32_t output);
  // Returns once the server has handled everything sent so far.
  void sync();

 private:
  bool setCrtc(std::uint32_t crtc, std::uint32_t configTimestamp, int x, int y, std::uint32_t mode,
               std::uint16_t rotation, int outputCount, const std::uint32_t* outputs);

  xcb_connection_t* connection_;
};

}  // namespace talvenor::testing
