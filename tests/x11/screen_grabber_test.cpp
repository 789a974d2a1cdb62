// The grabber's own checks against a real Xvfb: a read of the kept picture where no segment
// keeps one would read through a null segment, and stops the process in every build instead.

#include "backends/x11/screen_grabber.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backends/x11/grab_method.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using platform::frames::RowSet;
using platform::x11::Connection;
using platform::x11::GrabMethod;
using platform::x11::GrabTransport;
using platform::x11::ScreenGrabber;

TEST(ScreenGrabberDeathTest, KeptPictureWhereNoneIsKeptAbortsNamingTheCheck) {
  std::string failure;
  const auto server = XvfbServer::start(&failure);
  ASSERT_TRUE(server) << failure;
  const Connection connection(xcb_connect(server->displayName().c_str(), nullptr));
  ASSERT_EQ(xcb_connection_has_error(connection.get()), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data->root;
  auto created = ScreenGrabber::create(connection.get(), root, 64, 32, GrabMethod::getImage);
  ASSERT_TRUE(created.ok()) << created.error().localizedDescription;
  ScreenGrabber& grabber = **created;
  ASSERT_EQ(grabber.transport(), GrabTransport::getImage);
  ASSERT_FALSE(grabber.keepsPicture());

  EXPECT_DEATH(static_cast<void>(grabber.picture()), "Check failed at .*: keepsPicture\\(\\)");
  RowSet rows;
  rows.add({0, 2});
  EXPECT_DEATH(static_cast<void>(grabber.grabRows(0, 0, rows)),
               "Check failed at .*: keepsPicture\\(\\)");
}

}  // namespace
}  // namespace talvenor::testing
