#pragma once
// The size a window opens at: the size it asks for, made to fit the screen's
// work area (the screen less panels and docks) where it would not.

namespace webhost {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

/// `wanted`, each side at most the work area's; a work area that is not known
/// (a side of 0 or less) leaves that side as wanted.
inline WindowSize fit_to_work_area(WindowSize wanted, WindowSize area) {
  if (area.width > 0 && wanted.width > area.width) wanted.width = area.width;
  if (area.height > 0 && wanted.height > area.height) wanted.height = area.height;
  return wanted;
}

}  // namespace webhost
