// The facilities: app, event and path (always there), dialog, store, shell
// and opener (added by the application).

#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "gui/host/acl.hpp"
#include "gui/host/facility.hpp"

namespace webhost {
namespace {

// Fetches a required text argument. A missing key and a value of another type, null included,
// throw the same error.
std::string text_arg(const Invoke& invoke, const char* key) {
  auto it = invoke.args.find(key);
  if (it == invoke.args.end() || !it->is_string()) {
    throw std::runtime_error(fmt::format("invalid args `{}` for command `{}`: expected a text", key, invoke.name));
  }
  return it->get<std::string>();
}

// Fetches an optional object argument; absent and null both give one shared empty object, so
// callers can look up options without a check. The reference otherwise points into invoke.args and
// must not outlive it.
const Json& object_arg(const Invoke& invoke, const char* key) {
  static const Json empty = Json::object();
  auto it = invoke.args.find(key);
  if (it == invoke.args.end() || it->is_null()) return empty;
  if (!it->is_object()) {
    throw std::runtime_error(fmt::format("invalid args `{}` for command `{}`: expected an object", key, invoke.name));
  }
  return *it;
}

// Reads an optional value, with null counting as absent. A value that is present but cannot
// convert to T makes get throw instead of giving the fallback.
template <class T>
T option(const Json& options, const char* key, T fallback) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// --- app ----------------------------------------------------------------

class AppFacility final : public Facility {
 public:
  std::string_view name() const override { return "app"; }
  // Returning false means the command is not one of this facility's and leaves the resolver
  // untouched; true means it was dealt with. The other facilities follow the same rule.
  bool handle(HostApp& app, std::string_view command, Invoke& invoke) override {
    if (command != "version") return false;
    invoke.resolver.resolve(app.context().version);
    return true;
  }
};

// --- event --------------------------------------------------------------

class EventFacility final : public Facility {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(HostApp& app, std::string_view command, Invoke& invoke) override {
    if (command == "listen") {
      auto event = text_arg(invoke, "event");
      auto handler = invoke.args.find("handler");
      // The callback number may be negative, as it is read as a signed 64-bit value; the listener
      // number in `unlisten` must be unsigned.
      if (handler == invoke.args.end() || !handler->is_number_integer()) {
        throw std::runtime_error(
            fmt::format("invalid args `handler` for command `{}`: expected a callback number", invoke.name));
      }
      invoke.resolver.resolve(app.listen(invoke.window, std::move(event), handler->get<std::int64_t>()));
      return true;
    }
    if (command == "unlisten") {
      auto id = invoke.args.find("eventId");
      if (id == invoke.args.end() || !id->is_number_unsigned()) {
        throw std::runtime_error(
            fmt::format("invalid args `eventId` for command `{}`: expected a listener number", invoke.name));
      }
      app.unlisten(invoke.window, id->get<std::uint64_t>());
      invoke.resolver.resolve(nullptr);
      return true;
    }
    if (command == "emit") {
      auto event = text_arg(invoke, "event");
      auto payload = invoke.args.find("payload");
      // A missing payload is emitted as null, so an event can be sent without one.
      app.emit(event, payload == invoke.args.end() ? Json(nullptr) : *payload);
      invoke.resolver.resolve(nullptr);
      return true;
    }
    return false;
  }
};

// --- path ---------------------------------------------------------------

class PathFacility final : public Facility {
 public:
  std::string_view name() const override { return "path"; }
  bool handle(HostApp&, std::string_view command, Invoke& invoke) override {
    if (command != "join") return false;
    auto paths = invoke.args.find("paths");
    if (paths == invoke.args.end() || !paths->is_array()) {
      throw std::runtime_error(fmt::format("invalid args `paths` for command `{}`: expected a list", invoke.name));
    }
    std::filesystem::path joined;
    for (const auto& part : *paths) {
      if (!part.is_string()) {
        throw std::runtime_error(fmt::format("invalid args `paths` for command `{}`: expected texts", invoke.name));
      }
      // The `/=` operator inserts separators, and an absolute part replaces what was joined before
      // it: `a`, `/b` gives `/b`.
      joined /= part.get<std::string>();
    }
    // Normalising works on the text alone and needs no existing file: `/a`, `b`, `..`, `c` joins
    // to `/a/b/../c` and resolves to `/a/c`. An empty list gives an empty text.
    invoke.resolver.resolve(joined.lexically_normal().string());
    return true;
  }
};

// --- dialog -------------------------------------------------------------

struct FileDialogRun {
  // The reference obtained from gtk_file_chooser_native_new, released at the end of the response
  // handler.
  GtkFileChooserNative* dialog = nullptr;
  Resolver resolver;
  // Chooses the shape of the answer: a list of names when true, a single name when false.
  bool multiple = false;
};

// Answers the page when the user closes the dialog. Accepting gives a name or a list of names; any
// other response gives null, even when several files could be chosen. Taking data into the
// unique_ptr frees the run on return, so this must run only once per dialog.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogRun> run(static_cast<FileDialogRun*>(data));
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json list = Json::array();
    for (GSList* item = names; item; item = item->next) list.push_back(static_cast<const char*>(item->data));
    // The caller owns both the list and its strings, which the JSON array has copied by now.
    g_slist_free_full(names, g_free);
    if (run->multiple) {
      answer = std::move(list);
    } else if (!list.empty()) {
      answer = list.front();
    }
  }
  run->resolver.resolve(std::move(answer));
  g_object_unref(run->dialog);
}

// Adds one GTK filter per object in the list and skips entries of other types; a value that is no
// list adds nothing.
void add_filters(GtkFileChooser* chooser, const Json& filters) {
  if (!filters.is_array()) return;
  for (const auto& entry : filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, option<std::string>(entry, "name", "").c_str());
    auto extensions = entry.find("extensions");
    if (extensions != entry.end() && extensions->is_array()) {
      for (const auto& ext : *extensions) {
        if (!ext.is_string()) continue;
        auto text = ext.get<std::string>();
        // `png` becomes the pattern `*.png`, while a lone `*` stays as it is, since `*.*` would
        // leave out names without a dot. The temporary string lives until the call is over.
        gtk_file_filter_add_pattern(filter, text == "*" ? "*" : ("*." + text).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

struct MessageDialogRun {
  Resolver resolver;
  // True for `ask` and `confirm`, which answer with a bool; false for `message`, which answers
  // null.
  bool answers_bool = false;
};

void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageDialogRun> run(static_cast<MessageDialogRun*>(data));
  if (run->answers_bool) {
    // Only the affirmative buttons give true. Closing the window without pressing a button arrives
    // as another response and so counts as false.
    run->resolver.resolve(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
  } else {
    run->resolver.resolve(nullptr);
  }
  // GTK itself holds the reference to a toplevel window, so the dialog is destroyed here and not
  // unreferenced like the native file dialog.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

class DialogFacility final : public Facility {
 public:
  std::string_view name() const override { return "dialog"; }
  bool handle(HostApp& app, std::string_view command, Invoke& invoke) override {
    if (command == "open" || command == "save") {
      show_file_dialog(app, command == "save", invoke);
      return true;
    }
    if (command == "message" || command == "ask" || command == "confirm") {
      show_message_dialog(app, command, invoke);
      return true;
    }
    return false;
  }

 private:
  // Builds the dialog, shows it and returns at once; the answer comes later from
  // on_file_dialog_response. `save` takes precedence: it overrules `directory` and switches
  // `multiple` off.
  static void show_file_dialog(HostApp& app, bool save, Invoke& invoke) {
    const Json& options = object_arg(invoke, "options");
    bool directory = option<bool>(options, "directory", false);
    bool multiple = !save && option<bool>(options, "multiple", false);
    auto title = option<std::string>(options, "title", "");
    auto default_path = option<std::string>(options, "defaultPath", "");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The run carries its own resolver, because the answer is given after this call has ended.
    auto* run = new FileDialogRun{nullptr, invoke.resolver, multiple};
    run->dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), app.gtk_window(invoke.window),
                                              action, save ? "_Save" : "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(run->dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_path.empty()) {
      std::filesystem::path path(default_path);
      // For saving, a path that is not an existing directory is split: `/data/report.txt` opens
      // `/data` and proposes `report.txt`, while a bare `report.txt` sets just the name. Otherwise
      // the whole path is taken as the folder.
      if (save && path.has_filename() && !std::filesystem::is_directory(path)) {
        if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      }
    }
    // Indexing a const JSON object requires the key to exist, hence the contains test; the null
    // used instead makes add_filters do nothing.
    add_filters(chooser, options.contains("filters") ? options["filters"] : Json());
    // From here on the handler owns the run, so it must be connected before the dialog is shown.
    g_signal_connect(run->dialog, "response", G_CALLBACK(on_file_dialog_response), run);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(run->dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(run->dialog));
  }

  // Reads its settings directly from the arguments, not from an `options` object as the file
  // dialog does. It returns without waiting; on_message_dialog_response gives the answer.
  static void show_message_dialog(HostApp& app, std::string_view command, Invoke& invoke) {
    auto message = text_arg(invoke, "message");
    auto title = option<std::string>(invoke.args, "title", "");
    auto kind = option<std::string>(invoke.args, "kind", "info");
    // Any kind other than `error` and `warning` is shown as information.
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The message goes in as an argument to `%s`, so percent signs in it are not read as format
    // directives. No stock buttons are requested, since they are added below with their own
    // labels.
    GtkWidget* dialog =
        gtk_message_dialog_new(app.gtk_window(invoke.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_NONE, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* run = new MessageDialogRun{invoke.resolver, command != "message"};
    // The response codes matter more than the labels: on_message_dialog_response maps YES and OK
    // to true, so a relabelled button keeps its meaning.
    if (command == "message") {
      gtk_dialog_add_button(GTK_DIALOG(dialog), option<std::string>(invoke.args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    } else if (command == "ask") {
      gtk_dialog_add_button(GTK_DIALOG(dialog), option<std::string>(invoke.args, "noLabel", "No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), option<std::string>(invoke.args, "yesLabel", "Yes").c_str(),
                            GTK_RESPONSE_YES);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dialog), option<std::string>(invoke.args, "cancelLabel", "Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), option<std::string>(invoke.args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog_response), run);
    gtk_widget_show(dialog);
  }
};

// --- store --------------------------------------------------------------

class StoreFacility final : public Facility {
 public:
  explicit StoreFacility(StoreOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "store"; }
  // The page has no store commands: the store belongs to the backend.
  bool handle(HostApp&, std::string_view, Invoke&) override { return false; }

  // Hands out one shared KvStore per file. Keys are made absolute and normalised, so `a/../s.json`
  // and `s.json` meet in the same entry; symbolic links are not resolved. If the absolute path
  // cannot be found out, the given path serves as key.
  std::shared_ptr<KvStore> open(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    auto key = (error ? path : absolute).lexically_normal();
    // Held during construction too, so two threads asking for the same path cannot each create a
    // store.
    std::lock_guard lock(mutex_);
    auto& store = stores_[key];
    // The slot is empty on first use, and also when an earlier construction threw, in which case
    // it is tried again.
    if (!store) store = std::make_shared<KvStore>(key, options_);
    return store;
  }

 private:
  StoreOptions options_;
  std::mutex mutex_;
  // Guarded by mutex_. Entries are not removed, so an opened store lives at least as long as the
  // facility.
  std::map<std::filesystem::path, std::shared_ptr<KvStore>> stores_;
};

// --- shell and opener ---------------------------------------------------

class OpenFacility final : public Facility {
 public:
  OpenFacility(std::string_view facility, std::string_view command, const char* key)
      : facility_(facility), command_(command), key_(key) {}
  std::string_view name() const override { return facility_; }
  bool handle(HostApp& app, std::string_view command, Invoke& invoke) override {
    if (command != command_) return false;
    auto address = text_arg(invoke, key_);
    // An absent or null `with` is accepted; any other value is refused before the address is
    // looked at. A refusal still returns true, because the command was recognised.
    auto with = invoke.args.find("with");
    if (with != invoke.args.end() && !with->is_null()) {
      invoke.resolver.reject("Opening with a chosen program is not allowed");
      return true;
    }
    if (!may_open_externally(app.context(), address)) {
      invoke.resolver.reject(fmt::format("Not allowed to open {}", address));
      return true;
    }
    // Throws if the launcher cannot be started, and then the resolve below is not reached.
    open_with_system(address);
    invoke.resolver.resolve(nullptr);
    return true;
  }

 private:
  // These members do not own their text; the factories below pass string literals, which last for
  // the whole run of the program.
  std::string_view facility_;
  std::string_view command_;
  const char* key_;
};

}  // namespace

std::unique_ptr<Facility> app_facility() { return std::make_unique<AppFacility>(); }
std::unique_ptr<Facility> event_facility() { return std::make_unique<EventFacility>(); }
std::unique_ptr<Facility> path_facility() { return std::make_unique<PathFacility>(); }
std::unique_ptr<Facility> dialog_facility() { return std::make_unique<DialogFacility>(); }
std::unique_ptr<Facility> store_facility(StoreOptions options) {
  return std::make_unique<StoreFacility>(std::move(options));
}
std::unique_ptr<Facility> shell_facility() { return std::make_unique<OpenFacility>("shell", "open", "path"); }
std::unique_ptr<Facility> opener_facility() { return std::make_unique<OpenFacility>("opener", "open_url", "url"); }

// StoreFacility is private to this source file, so callers hold a plain Facility and come through
// here to reach open. Passing a facility of another kind throws.
std::shared_ptr<KvStore> open_store_through(Facility& store_facility, const std::filesystem::path& path) {
  auto* store = dynamic_cast<StoreFacility*>(&store_facility);
  if (!store) throw std::runtime_error("The store facility is not a key-value store");
  return store->open(path);
}

bool may_open_externally(const AppContext& context, std::string_view url) {
  // The unsigned type matters: with a signed char, UTF-8 bytes such as 0xC3 would be negative and
  // be refused as control characters. Space (0x20) passes this test.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return url_in_scope(context.permissions, url);
}

// Starts xdg-open, looked up in PATH, without waiting for it. The address is passed as a single
// argument with no shell in between. Only a failed start throws.
void open_with_system(std::string_view url) {
  // The view need not end in a null byte and argv wants mutable characters, so a copy is made.
  std::string address(url);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), address.data(), nullptr};
  GError* error = nullptr;
  GPid pid = 0;
  // Reaped by a child watch rather than through an intermediate process, so
  // that GLib can start it with posix_spawn instead of forking this process.
  if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                     nullptr, &pid, &error)) {
    std::string message = fmt::format("Failed to open {}: {}", address, error ? error->message : "unknown error");
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  // Needed because of DO_NOT_REAP_CHILD: without the watch, the finished child would remain as a
  // zombie. It fires from the GLib main loop, and the exit status is ignored.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

}  // namespace webhost
