// The change tracker against a real Xvfb: which drawing counts as a change of the picture and the
// rows a subtract hands over.

#include "backends/x11/change_tracker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "x_client.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using platform::frames::RowSet;
using platform::frames::RowSpan;
using platform::x11::ChangeTracker;
using platform::x11::Connection;
using platform::x11::OutputGeometry;
using Handover = ChangeTracker::Handover;

constexpr Rgb red{255, 0, 0};

// A part of the 1280x720 root, away from every edge, as one monitor of several would be.
constexpr OutputGeometry picture{200, 100, 640, 360};

// A server, the tracker on a connection of its own, and a second client that draws.
struct Rig {
  std::unique_ptr<XvfbServer> server;
  Connection connection;
  std::unique_ptr<XClient> painter;
  std::unique_ptr<ChangeTracker> tracker;

  // Whether the events that came before a round trip of the tracker's connection tell of a
  // change: the painter's drawing is done by then, and its notifies precede the reply.
  bool sawChange() {
    roundTrip();
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) {
      if (tracker->isChange(*event)) changed = true;
      std::free(event);
    }
    return changed;
  }

  // Done by the server before the painter's next drawing, which comes on another connection.
  void subtract(Handover handover) {
    tracker->subtract(handover);
    roundTrip();
  }

  void roundTrip() {
    std::free(xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()),
                                        nullptr));
  }

  // Rows drawn since the last subtract, as the next subtract hands them over.
  std::optional<RowSet> rowsOfNextSubtract() {
    subtract(Handover::rows);
    return tracker->damagedRows();
  }
};

Rig makeRig(const std::vector<std::string>& arguments = {}) {
  Rig rig;
  std::string failure;
  rig.server = XvfbServer::start({.arguments = arguments}, &failure);
  EXPECT_TRUE(rig.server) << failure;
  if (!rig.server) return rig;
  rig.connection.reset(xcb_connect(rig.server->displayName().c_str(), nullptr));
  EXPECT_EQ(xcb_connection_has_error(rig.connection.get()), 0);
  rig.painter = XClient::connect(rig.server->displayName());
  EXPECT_TRUE(rig.painter);
  if (!rig.painter) return rig;
  rig.tracker = ChangeTracker::create(rig.connection.get(), rig.painter->root(0), picture);
  return rig;
}

struct Area {
  int x, y, width, height;
};

TEST(ChangeTracker, DrawingIsAChangeOnlyInsideThePictureAndAfterTheLastSubtract) {
  struct Case {
    const char* description;
    Area drawn;
    bool beforeSubtract = false;
    bool change;
  };
  const Case cases[] = {
      {"inside", {300, 200, 10, 10}, false, true},
      {"over the top-left corner", {190, 90, 20, 20}, false, true},
      {"the last pixel", {839, 459, 1, 1}, false, true},
      {"right of it, on its rows", {840, 200, 100, 10}, false, false},
      {"below it, in its columns", {300, 460, 10, 10}, false, false},
      {"above and left of it", {0, 0, 199, 99}, false, false},
      {"inside, before the subtract", {300, 200, 10, 10}, true, false},
  };
  Rig rig = makeRig();
  ASSERT_TRUE(rig.tracker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    rig.subtract(Handover::none);
    static_cast<void>(rig.sawChange());
    if (!c.beforeSubtract) rig.subtract(Handover::none);
    rig.painter->fillRectangle(0, c.drawn.x, c.drawn.y, c.drawn.width, c.drawn.height, red);
    if (c.beforeSubtract) rig.subtract(Handover::none);
    EXPECT_EQ(rig.sawChange(), c.change);
  }
}

TEST(ChangeTracker, SubtractHandsOverTheDamagedRowsOfThePicture) {
  struct Case {
    const char* description;
    std::vector<Area> drawn;
    std::vector<RowSpan> rows;  // in the picture's own rows
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one rectangle", {{300, 150, 50, 20}}, {{50, 70}}},
      {"one row, odd", {{250, 333, 400, 1}}, {{233, 234}}},
      {"across the top edge", {{300, 90, 10, 20}}, {{0, 10}}},
      {"across the bottom edge", {{300, 450, 10, 50}}, {{350, 360}}},
      {"beside it only", {{900, 150, 50, 20}, {0, 300, 150, 10}}, {}},
      {"two apart", {{300, 110, 10, 10}, {700, 400, 10, 5}}, {{10, 20}, {300, 305}}},
  };
  Rig rig = makeRig();
  ASSERT_TRUE(rig.tracker);
  ASSERT_TRUE(rig.tracker->reportsRows());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ASSERT_TRUE(rig.rowsOfNextSubtract());  // takes whatever came before
    for (const Area& a : c.drawn) rig.painter->fillRectangle(0, a.x, a.y, a.width, a.height, red);
    const std::optional<RowSet> rows = rig.rowsOfNextSubtract();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->spans(), c.rows);
  }
}

TEST(ChangeTracker, WhatTheServerLacksDecidesWhetherChangesAndRowsAreReported) {
  struct Case {
    const char* description;
    std::vector<std::string> arguments;
    bool tracks;
    bool reportsRows;
  };
  const Case cases[] = {
      {"everything", {}, true, true},
      {"without DAMAGE", {"-extension", "DAMAGE"}, false, false},
      {"without XFIXES", {"-extension", "XFIXES"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Rig rig = makeRig(c.arguments);
    ASSERT_TRUE(rig.painter);
    ASSERT_EQ(rig.tracker != nullptr, c.tracks);
    if (!rig.tracker) continue;
    EXPECT_EQ(rig.tracker->reportsRows(), c.reportsRows);
    rig.subtract(Handover::none);
    rig.painter->fillRectangle(0, 300, 200, 10, 10, red);
    EXPECT_TRUE(rig.sawChange());
  }
}

}  // namespace
}  // namespace talvenor::testing
