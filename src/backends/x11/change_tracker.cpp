#include "backends/x11/change_tracker.h"

#include <algorithm>

namespace talvenor::platform::x11 {
using frames::RowSet;
using frames::RowSpan;

namespace {

// The rows of the picture at `geometry` that a damaged area of the root covers, if any.
std::optional<RowSpan> rowsOf(const xcb_rectangle_t& area, const OutputGeometry& geometry) {
  const std::int64_t left = std::max<std::int64_t>(area.x, geometry.x);
  const std::int64_t top = std::max<std::int64_t>(area.y, geometry.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{area.x} + area.width,
                                                    std::int64_t{geometry.x} + geometry.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{area.y} + area.height,
                                                     std::int64_t{geometry.y} + geometry.height);
  if (left >= right || top >= bottom) return std::nullopt;
  return RowSpan{static_cast<int>(top - geometry.y), static_cast<int>(bottom - geometry.y)};
}

}  // namespace

std::unique_ptr<ChangeTracker> ChangeTracker::create(xcb_connection_t* connection,
                                                     xcb_window_t root,
                                                     const OutputGeometry& geometry) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_damage_id);
  if (!extension || !extension->present) return nullptr;
  // DAMAGE sends nothing to a client that has not said which version it speaks.
  auto version = waitReply(xcb_damage_query_version_reply, connection,
                           xcb_damage_query_version(connection, 1, 1));
  if (!version) return nullptr;
  const xcb_damage_damage_t damage = xcb_generate_id(connection);
  // Delta rectangles tell where each change is, so changes on other monitors of the same
  // screen cost nothing here.
  xcb_damage_create(connection, damage, root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
  auto tracker =
      std::make_unique<ChangeTracker>(Key{}, connection, extension->first_event, damage, geometry);
  tracker->watchRegion();
  return tracker;
}

ChangeTracker::ChangeTracker(Key, xcb_connection_t* connection, std::uint8_t firstEvent,
                             xcb_damage_damage_t damage, const OutputGeometry& geometry)
    : connection_(connection),
      notifyEvent_(static_cast<std::uint8_t>(firstEvent + XCB_DAMAGE_NOTIFY)),
      geometry_(geometry),
      damage_(damage, {connection}) {}

ChangeTracker::~ChangeTracker() = default;

// Where the damage was, handed over by each subtract, for frames that read changed rows only.
void ChangeTracker::watchRegion() {
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return;
  // XFixes answers nothing to a client that has not said which version it speaks.
  auto version = waitReply(xcb_xfixes_query_version_reply, connection_,
                           xcb_xfixes_query_version(connection_, 2, 0));
  if (!version || version->major_version < 2) return;
  const xcb_xfixes_region_t region = xcb_generate_id(connection_);
  xcb_xfixes_create_region(connection_, region, 0, nullptr);
  region_.emplace(region, RegionOwner::TraitsType{connection_});
}

bool ChangeTracker::isChange(const xcb_generic_event_t& event) const {
  if ((event.response_type & 0x7f) != notifyEvent_) return false;
  const auto& notify = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
  if (notify.damage != damage_.get()) return false;
  // The notify carries the sequence of the last request of ours the server had read: one from
  // before the subtract tells of drawing the subtract took.
  const auto sinceSubtract = static_cast<std::int16_t>(
      static_cast<std::uint16_t>(notify.sequence - static_cast<std::uint16_t>(subtractSequence_)));
  if (sinceSubtract < 0) return false;
  return rowsOf(notify.area, geometry_).has_value();
}

void ChangeTracker::subtract(Handover handover) {
  const bool rows = handover == Handover::rows && region_;
  subtractSequence_ =
      xcb_damage_subtract(connection_, damage_.get(), XCB_NONE, rows ? region_->get() : XCB_NONE)
          .sequence;
}

std::optional<RowSet> ChangeTracker::damagedRows() {
  if (!region_) return std::nullopt;
  const auto region = waitReply(xcb_xfixes_fetch_region_reply, connection_,
                                xcb_xfixes_fetch_region(connection_, region_->get()));
  if (!region) return std::nullopt;
  RowSet damaged;
  const xcb_rectangle_t* areas = xcb_xfixes_fetch_region_rectangles(region.get());
  for (int i = 0; i < xcb_xfixes_fetch_region_rectangles_length(region.get()); ++i) {
    if (const std::optional<RowSpan> rows = rowsOf(areas[i], geometry_)) damaged.add(*rows);
  }
  return damaged;
}

}  // namespace talvenor::platform::x11
