// talvenor-round-trips: what another client of the X server sees. Times COUNT GetInputFocus
// round trips, one every SPACING, and prints their median, 99th percentile and maximum as one
// line of key=value pairs. A server that some client holds (a server grab) answers nobody else
// until it lets go, so a capture that holds the server shows here as a long tail.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc > 4 ||
      (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::fprintf(stderr,
                 "usage: talvenor-round-trips [COUNT (2000)] [SPACING_US (1000)] [DISPLAY]\n");
    return 2;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto spacing = std::chrono::microseconds(argc > 2 ? std::atoi(argv[2]) : 1000);
  if (count < 1 || spacing.count() < 0) {
    std::fprintf(stderr, "talvenor-round-trips: bad count or spacing\n");
    return 2;
  }
  xcb_connection_t* connection = xcb_connect(argc > 3 ? argv[3] : nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "talvenor-round-trips: cannot connect to the X server\n");
    xcb_disconnect(connection);
    return 1;
  }
  std::vector<double> milliseconds;
  milliseconds.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const auto answered = std::chrono::steady_clock::now();
    if (!reply) {
      std::fprintf(stderr, "talvenor-round-trips: the X server went away\n");
      xcb_disconnect(connection);
      return 1;
    }
    std::free(reply);
    milliseconds.push_back(std::chrono::duration<double, std::milli>(answered - asked).count());
    std::this_thread::sleep_for(spacing);
  }
  xcb_disconnect(connection);
  std::sort(milliseconds.begin(), milliseconds.end());
  const auto at = [&](double fraction) {
    const auto index =
        static_cast<std::size_t>(std::lround(fraction * static_cast<double>(count - 1)));
    return milliseconds[index];
  };
  std::printf("count=%d p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", count, at(0.5), at(0.99),
              milliseconds.back());
  return 0;
}
