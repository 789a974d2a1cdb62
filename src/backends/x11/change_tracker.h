#pragma once

// What changed in one display's picture, from DAMAGE on its root window: whether to grab at all,
// and, where XFixes regions hand the damage over, which rows changed since the last grab.

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "backends/x11/server_connection.h"
#include "backends/x11/xcb_owners.h"
#include "frames/row_set.h"

namespace talvenor::platform::x11 {

class ChangeTracker {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Whether a subtract hands the damage it takes over to the region, for damagedRows().
  enum class Handover { none, rows };

  // A tracker of `root` on `connection`, for the picture at `geometry`; null when the server has
  // no DAMAGE 1.1, and the picture must then be polled.
  [[nodiscard]] static std::unique_ptr<ChangeTracker> create(xcb_connection_t* connection,
                                                             xcb_window_t root,
                                                             const OutputGeometry& geometry);
  ChangeTracker(Key, xcb_connection_t* connection, std::uint8_t firstEvent,
                xcb_damage_damage_t damage, const OutputGeometry& geometry);
  ~ChangeTracker();
  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;

  // Whether the rows damaged can be had (XFixes 2 or newer), so frames may update rows only.
  bool reportsRows() const { return region_.has_value(); }

  // The picture is now at `geometry`.
  void follow(const OutputGeometry& geometry) { geometry_ = geometry; }

  // Whether `event` is this tracker's DAMAGE notify of drawing inside the picture that the last
  // subtract did not take: drawing before it is in the picture the grab after it reads.
  bool isChange(const xcb_generic_event_t& event) const;

  // Takes the damage so far, before a grab: whatever is drawn after it damages again, so nothing
  // is missed. Handover::rows (only where reportsRows()) keeps where it was for damagedRows();
  // Handover::none loses that, so a picture kept from an earlier grab cannot then be brought up
  // to date.
  void subtract(Handover handover);

  // The rows of the picture the last Handover::rows subtract took; nullopt when the server did
  // not answer. Waits for the server: every drawing up to the subtract is carried out before this
  // reply.
  [[nodiscard]] std::optional<frames::RowSet> damagedRows();

 private:
  using DamageOwner = ServerObject<xcb_damage_damage_t, xcb_damage_destroy>;
  using RegionOwner = ServerObject<xcb_xfixes_region_t, xcb_xfixes_destroy_region>;

  void watchRegion();

  xcb_connection_t* connection_;
  std::uint8_t notifyEvent_;
  OutputGeometry geometry_;
  DamageOwner damage_;
  std::optional<RegionOwner> region_;  // without XFixes 2, none
  unsigned int subtractSequence_ = 0;
};

}  // namespace talvenor::platform::x11
