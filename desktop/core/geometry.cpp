/*
 * Turns screen sizes and page messages into whole-pixel window rectangles by plain arithmetic.
 * Only the drag relies on earlier input, the origin stored by the last down.
 */
#include "geometry.hpp"

#include <algorithm>
#include <cmath>

namespace mossdeck::shell {

namespace {
int clamp_side(std::optional<double> v, int fallback, int lo, int hi) {
  // NaN would pass through std::clamp and its conversion to int is undefined, so non-finite input
  // takes the fallback here.
  if (!v || !std::isfinite(*v)) return fallback;
  return static_cast<int>(std::clamp(std::round(*v), static_cast<double>(lo), static_cast<double>(hi)));
}
}  // namespace

Size main_window_size(Size screen) {
  auto side = [](int want, int min, int avail) { return std::max(min, std::min(want, avail)); };
  return {side(MAIN_SIZE.w, MAIN_MIN_SIZE.w, screen.w), side(MAIN_SIZE.h, MAIN_MIN_SIZE.h, screen.h)};
}

Rect pet_rect(Size screen, Size size) {
  const int w = std::clamp(size.w, 1, PET_MAX_SIZE.w);
  const int h = std::clamp(size.h, 1, PET_MAX_SIZE.h);
  return {std::max(0, screen.w - w - PET_RIGHT_MARGIN), std::max(0, screen.h - h - PET_BOTTOM_MARGIN), w, h};
}

Rect pet_resized(Rect current, std::optional<double> w, std::optional<double> h) {
  const int nw = clamp_side(w, PET_RESIZE_DEFAULT.w, PET_RESIZE_MIN.w, PET_MAX_SIZE.w);
  const int nh = clamp_side(h, PET_RESIZE_DEFAULT.h, PET_RESIZE_MIN.h, PET_MAX_SIZE.h);
  // With x 1636 and width 260, a new width of 70 gives x = 1636 + 260 - 70 = 1826.
  return {current.x + current.w - nw, current.y + current.h - nh, nw, nh};
}

std::optional<Rect> PetDrag::drag(double dx, double dy) const {
  if (!origin_) return std::nullopt;
  auto step = [](double d) { return std::isfinite(d) ? static_cast<int>(std::lround(d)) : 0; };
  // Offsets apply to the stored origin, so successive drags do not accumulate; the zero sides
  // carry no size.
  return Rect{origin_->x + step(dx), origin_->y + (y_up_ ? -step(dy) : step(dy)), 0, 0};
}

}  // namespace mossdeck::shell
