// Where the shells put their windows: the main window's size on a screen, the pet's place
// in the bottom-right corner, and the pet page's resize message.
#pragma once

#include <optional>

namespace mossdeck::shell {

struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const Rect&) const = default;
};

//! The main window: 1440 × 900, never below 960 × 600, smaller only on a smaller screen.
inline constexpr Size MAIN_SIZE{1440, 900};
inline constexpr Size MAIN_MIN_SIZE{960, 600};
//! The pet window and its distance from the screen's right and bottom edges (the bottom
//! one leaves room for a panel or task bar).
inline constexpr Size PET_SIZE{260, 230};
inline constexpr int PET_RIGHT_MARGIN = 24;
inline constexpr int PET_BOTTOM_MARGIN = 64;
//! No pet window is larger than this.
inline constexpr Size PET_MAX_SIZE{400, 400};
//! The pet page's resize message: bounds and the size of a missing member.
inline constexpr Size PET_RESIZE_MIN{50, 70};
inline constexpr Size PET_RESIZE_DEFAULT{70, 96};

//! The main window's size on a screen of `screen`.
Size main_window_size(Size screen);
//! The pet window on a screen of `screen` with its top-left at the origin: `size` (capped
//! at PET_MAX_SIZE) in the bottom-right corner, kept on the screen.
Rect pet_rect(Size screen, Size size = PET_SIZE);
//! A resize message: each side clamped to its bounds, missing ones at their default; the
//! right and bottom edges of `current` stay where they are.
Rect pet_resized(Rect current, std::optional<double> w, std::optional<double> h);

//! Moving the pet by dragging its page: "down" remembers the window's origin, each "drag"
//! (the pointer's distance from where it went down, as the page counts: y downwards) puts
//! the window there. A drag without a "down" does nothing.
class PetDrag {
 public:
  //! `y_up`: the screen counts y upwards (macOS), so the page's dy is subtracted.
  explicit PetDrag(bool y_up = false) : y_up_(y_up) {}
  void down(int x, int y) { origin_ = {x, y, 0, 0}; }
  //! Where the window goes, or nothing before a "down".
  std::optional<Rect> drag(double dx, double dy) const;

 private:
  bool y_up_;
  std::optional<Rect> origin_;
};

}  // namespace mossdeck::shell
