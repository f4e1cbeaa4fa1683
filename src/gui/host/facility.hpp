#pragma once
// What facilities are made of, and what the host offers them beyond
// AppHandle. Internal to the host.

#include <cstdint>
#include <string>
#include <string_view>

#include "gui/host/host.hpp"

typedef struct _GtkWindow GtkWindow;

namespace webhost {

class HostApp : public AppHandle {
 public:
  /// The GTK window with this label, or null. Main thread only.
  virtual GtkWindow* gtk_window(std::string_view label) = 0;
  /// Registers a page listener of `event` in the window: the page's callback
  /// `handler` gets each later event of that name. Returns the listener id.
  /// Listeners go away when the window loads a new page. Main thread only.
  virtual std::uint64_t listen(std::string_view window, std::string event, std::int64_t handler) = 0;
  virtual void unlisten(std::string_view window, std::uint64_t id) = 0;
  virtual Facility* find_facility(std::string_view name) = 0;
};


/// The facilities every application has: app (version), event (listen,
/// unlisten, emit) and path (join).
std::unique_ptr<Facility> app_facility();
std::unique_ptr<Facility> event_facility();
std::unique_ptr<Facility> path_facility();

/// Whether the opener and shell facilities may hand this address to the
/// system: it matches the permission list's URL scope.
bool may_open_externally(const AppContext& context, std::string_view url);

/// Starts the system's handler ("xdg-open") for the address, with an
/// argument vector and never through a shell. Throws std::runtime_error when
/// the program cannot be started.
void open_with_system(std::string_view url);

}  // namespace webhost

namespace webhost {

/// The store kept in `path` by a store facility (one per path and run).
std::shared_ptr<KvStore> open_store_through(Facility& store_facility, const std::filesystem::path& path);

}  // namespace webhost
