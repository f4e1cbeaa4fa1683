/*
 * Draws progress bars and spinners on a terminal line and keeps them apart from other output.
 * ProgressStyle parses a template into literal and key parts and renders them from a ProgressState
 * snapshot. ProgressBar holds a shared State; its setters change a field under the State's mutex
 * and redraw through draw_locked, which limits the rate, while an optional ticker thread redraws
 * in between. Bars on a terminal are also listed in a process-wide registry, so that write_above
 * can clear them, let text through and draw them again. Methods ending in _locked need the bar's
 * mutex held.
 */
#include "cli/term/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/term/terminal.hpp"
#include "cli/term/text.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"

namespace rux::cli::term {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMinDrawInterval = std::chrono::milliseconds(50);  // at most 20 draws a second
constexpr auto kRateWindow = std::chrono::seconds(5);
// Samples are spaced out so that the deque stays short however often the position moves.
constexpr auto kRateSampleInterval = std::chrono::milliseconds(100);
constexpr std::size_t kFixedBarWidth = 40;
// The final frame, here a space, is kept for a finished bar; the spinner cycles through those
// before it.
constexpr std::string_view kBarFrames = "⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈ ";

// Splits by UTF-8 character, since a frame or bar symbol can take several bytes. Invalid bytes
// become an entry of their own, and the loop relies on bad being above zero for them.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Sequence d = decode_utf8(text, pos);
    const std::size_t n = d.length ? d.length : d.bad;
    out.emplace_back(text.substr(pos, n));
    pos += n;
  }
  return out;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

Error template_error(std::string_view text, const std::string& why) {
  return Error(fmt::format("invalid progress template {}: {}", debug_quote(text), why));
}

/// Style words separated by '.': colours, "bright", "bold", "dim".
Style parse_style(std::string_view words, std::string_view whole) {
  static const std::pair<std::string_view, Colour> kColours[] = {
      {"black", Colour::Black}, {"red", Colour::Red},         {"green", Colour::Green}, {"yellow", Colour::Yellow},
      {"blue", Colour::Blue},   {"magenta", Colour::Magenta}, {"cyan", Colour::Cyan},   {"white", Colour::White}};
  Style style;
  while (!words.empty()) {
    const std::size_t dot = words.find('.');
    const std::string_view word = words.substr(0, dot);
    // At the last word dot is npos, so words becomes empty and the loop ends.
    words = dot == std::string_view::npos ? std::string_view() : words.substr(dot + 1);
    if (word.empty()) continue;
    bool known = false;
    for (const auto& [name, colour] : kColours) {
      if (word == name) {
        // A later colour replaces an earlier one: "red.blue" gives blue.
        style.colour = colour;
        known = true;
      }
    }
    if (word == "bright") style.bright = known = true;
    if (word == "bold") style.bold = known = true;
    if (word == "dim") style.dim = known = true;
    if (!known) throw template_error(whole, fmt::format("unknown style {}", debug_quote(word)));
  }
  return style;
}

std::string seconds_text(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

// ---- formatting -------------------------------------------------------------

std::string elapsed_precise(std::chrono::nanoseconds elapsed) {
  long long total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (total < 0) total = 0;
  // 90061 seconds are 1 day and 3661 seconds, shown as "1d 01:01:01".
  const long long days = total / 86400;
  const std::string clock = fmt::format("{:02}:{:02}:{:02}", total % 86400 / 3600, total % 3600 / 60, total % 60);
  return days > 0 ? fmt::format("{}d {}", days, clock) : clock;
}

std::string binary_bytes(std::uint64_t bytes) {
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // The units start at KiB, hence one division before the loop: 1536 gives "1.50 KiB", and 5242880
  // becomes 5120, then "5.00 MiB".
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

// ---- style ------------------------------------------------------------------

ProgressStyle::ProgressStyle()
    : parts_(parse("{spinner} {msg}")), frames_(characters(kBarFrames)), bar_chars_(characters("#>-")) {}

ProgressStyle ProgressStyle::with_template(std::string_view text) {
  // Starting from the default style keeps its spinner frames and bar symbols in place.
  ProgressStyle style;
  style.parts_ = parse(text);
  return style;
}

std::vector<ProgressStyle::Part> ProgressStyle::parse(std::string_view text) {
  std::vector<Part> parts;
  std::string literal;
  // Turns the text collected so far into a literal part. Running it before each key and once at
  // the end keeps the parts in template order.
  auto flush = [&] {
    if (literal.empty()) return;
    Part part;
    part.text = std::move(literal);
    parts.push_back(std::move(part));
    literal.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // A doubled brace stands for one literal brace, so "{{x}}" gives "{x}". A single '}' outside a
    // key is plain text.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal += c;
      i += 2;
      continue;
    }
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    const std::size_t close = text.find('}', i);
    if (close == std::string_view::npos) throw template_error(text, "a key is not closed");
    const std::string_view inside = text.substr(i + 1, close - i - 1);
    flush();
    Part part;
    part.is_key = true;
    const std::size_t colon = inside.find(':');
    part.text = std::string(inside.substr(0, colon));
    if (colon != std::string_view::npos) {
      // For {bar:40.cyan/blue} the text after the first dot is "cyan/blue", which gives cyan for
      // style and blue for alt_style. A spec without a dot, such as "40", sets neither.
      std::string_view spec = inside.substr(colon + 1);
      const std::size_t first_dot = spec.find('.');
      spec = first_dot == std::string_view::npos ? std::string_view() : spec.substr(first_dot + 1);  // width ignored
      const std::size_t slash = spec.find('/');
      part.style = parse_style(spec.substr(0, slash), text);
      if (slash != std::string_view::npos) part.alt_style = parse_style(spec.substr(slash + 1), text);
      part.styled = true;
    }
    parts.push_back(std::move(part));
    i = close + 1;
  }
  flush();
  return parts;
}

ProgressStyle& ProgressStyle::tick_chars(std::string_view frames) {
  frames_ = characters(frames);
  return *this;
}

ProgressStyle& ProgressStyle::progress_chars(std::string_view chars) {
  // render_bar reads entries 0, 1 and 2 as filled, head and rest, so short input is padded with
  // its last symbol: "=" becomes three of them, and empty input becomes three "#".
  bar_chars_ = characters(chars);
  while (bar_chars_.size() < 3) bar_chars_.push_back(bar_chars_.empty() ? "#" : bar_chars_.back());
  return *this;
}

ProgressStyle& ProgressStyle::with_key(std::string key, TemplateKeyWriter writer) {
  writers_[std::move(key)] = std::move(writer);
  return *this;
}

// Doubles braces so that parse reads the text back as a literal.
std::string ProgressStyle::escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

std::string ProgressStyle::render_key(const Part& part, const ProgressState& state,
                                      const ColourSupport& colours) const {
  std::string text;
  const std::string& key = part.text;
  // Writers are looked up first, so with_key can replace a built-in key handled here. A key that
  // matches nothing gives empty text.
  if (auto writer = writers_.find(key); writer != writers_.end()) {
    writer->second(state, text);
  } else if (key == "spinner") {
    if (!frames_.empty()) {
      // The cycle leaves out the last frame: with four frames, ticks 0 to 3 show frames 0, 1, 2,
      // 0, and frame 3 waits for the finish. A single frame is handled here because the modulo
      // would divide by zero.
      if (state.finished || frames_.size() == 1) {
        text = frames_.back();
      } else {
        text = frames_[state.tick % (frames_.size() - 1)];
      }
    }
  } else if (key == "elapsed_precise") {
    text = elapsed_precise(state.elapsed);
  } else if (key == "elapsed") {
    text = seconds_text(state.elapsed);
  } else if (key == "pos") {
    text = std::to_string(state.position);
  } else if (key == "len") {
    text = std::to_string(state.length);
  } else if (key == "percent") {
    // Without a length there is nothing to divide by, so the value jumps from 0 to 100 at the
    // finish. A position of 150 in a length of 100 counts as 100.
    const std::uint64_t p = state.length == 0 ? (state.finished ? 100 : 0)
                                              : std::min<std::uint64_t>(state.position, state.length) * 100 / state.length;
    text = std::to_string(p);
  } else if (key == "bytes") {
    text = binary_bytes(state.position);
  } else if (key == "total_bytes") {
    text = binary_bytes(state.length);
  } else if (key == "eta") {
    text = seconds_text(std::chrono::duration_cast<std::chrono::nanoseconds>(state.eta));
  } else if (key == "msg") {
    text = printable(state.message);
  } else if (key == "bar") {
    // Returns directly because render_bar paints its two halves itself.
    return render_bar(part, state, kFixedBarWidth, colours);
  }
  return part.styled ? paint(part.style, text, colours) : text;
}

std::string ProgressStyle::render_bar(const Part& part, const ProgressState& state, std::size_t width,
                                      const ColourSupport& colours) const {
  if (width == 0) return {};
  double fraction = 0;
  if (state.length == 0) {
    fraction = state.finished ? 1 : 0;
  } else {
    fraction = std::min(1.0, static_cast<double>(state.position) / static_cast<double>(state.length));
  }
  // Filled cells are rounded down and one head cell marks the moving edge. At 50 of 200 with width
  // 40 the fraction is 0.25: 10 filled, 1 head, 29 rest. An empty or full bar has no head, and the
  // three counts add up to width.
  const std::size_t done = static_cast<std::size_t>(std::floor(static_cast<double>(width) * fraction));
  const std::size_t head = fraction > 0 && fraction < 1 && done < width ? 1 : 0;
  const std::string filled = repeat(bar_chars_[0], done) + (head ? bar_chars_[1] : std::string());
  const std::string rest = repeat(bar_chars_[2], width - done - head);
  if (!part.styled) return filled + rest;
  return (filled.empty() ? std::string() : paint(part.style, filled, colours)) +
         (rest.empty() ? std::string() : paint(part.alt_style, rest, colours));
}

std::string ProgressStyle::render(const ProgressState& state, std::size_t columns,
                                  const ColourSupport& colours) const {
  std::vector<std::string> rendered(parts_.size());
  std::size_t used = 0;
  // The value parts_.size() means that no wide bar was found. The first one is put off until the
  // width of the other parts is known.
  std::size_t wide = parts_.size();
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const Part& part = parts_[i];
    if (part.is_key && part.text == "wide_bar" && wide == parts_.size()) {
      wide = i;
      continue;
    }
    rendered[i] = part.is_key ? render_key(part, state, colours) : part.text;
    used += display_width(rendered[i]);
  }
  // The bar gets the columns left over: 80 less 30 used gives 50. The comparison keeps the
  // unsigned subtraction from wrapping when the other parts fill the line.
  if (wide < parts_.size()) rendered[wide] = render_bar(parts_[wide], state, columns > used ? columns - used : 0, colours);
  std::string line;
  for (const auto& r : rendered) line += r;
  // A wrapped line would leave its upper rows behind, since a redraw goes back to the start of the
  // current row alone.
  return truncate_to_width(line, columns);
}

// ---- bar --------------------------------------------------------------------

// The bars drawn on a terminal, for ProgressBar::write_above. Lock order:
// this mutex, then the bars' own, in the order of the list; nothing that
// holds a bar's lock takes this one.
static std::mutex& live_bars_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct ProgressBar::State {
  State(std::uint64_t len, int out)
      : fd(out),
        visible(::isatty(out) == 1),
        colours{colour_supported(out), colour_supported(STDOUT_FILENO)},
        length(len),
        created(Clock::now()) {
    // The baseline for the first rate estimate.
    samples.emplace_back(created, 0);
    if (visible) {
      // Registration comes last, because from here on write_above may use this State from another
      // thread.
      std::lock_guard registry(live_bars_mutex());
      live().push_back(this);
    }
  }

  static std::vector<State*>& live() {
    static std::vector<State*> bars;
    return bars;
  }

  ~State() {
    if (visible) {
      // Leaving the registry first keeps write_above from reaching a State that is being
      // destroyed.
      std::lock_guard registry(live_bars_mutex());
      std::erase(live(), this);
    }
    // The ticker works on a bare pointer to this State, so it must end before the members do. It
    // needs the mutex to leave its loop, hence the join before the lock.
    stop_ticker();
    std::lock_guard lock(mutex);
    if (line_open) {
      // Shows a change that the draw limit had held back.
      if (dirty) draw_locked(true);
      write_locked("\n");
    }
  }

  void write_locked(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a bar that cannot be drawn is not an error
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  ProgressState snapshot_locked(Clock::time_point now) const {
    ProgressState s;
    s.position = position;
    s.length = length;
    s.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - created);
    s.tick = ticks;
    s.finished = done;
    s.message = message;
    // The rate runs from the oldest kept sample: 40 units in 4 s is 10 per second, so 60 remaining
    // give 6 s. Without progress since that sample, eta keeps its initial value.
    if (!done && position < length && !samples.empty()) {
      const auto& [since, from] = samples.front();
      const double seconds = std::chrono::duration<double>(now - since).count();
      if (seconds > 0 && position > from) {
        const double rate = static_cast<double>(position - from) / seconds;
        s.eta = std::chrono::duration<double>(static_cast<double>(length - position) / rate);
      }
    }
    return s;
  }

  void draw_locked(bool force) {
    if (!visible) return;
    const auto now = Clock::now();
    // Too soon after the last draw, a change is just marked dirty and shown by a later draw or by
    // the destructor. A line not yet open is drawn at once.
    if (!force && line_open && now - last_draw < kMinDrawInterval) {
      dirty = true;
      return;
    }
    const std::string line = style.render(snapshot_locked(now), terminal_size(fd).columns, colours);
    // No newline follows, so the next draw overwrites the same row.
    write_locked("\r\x1b[K" + line);
    last_draw = now;
    line_open = true;
    dirty = false;
  }

  /// A change of position or length; a finished bar starts again on a new line.
  void moved_locked(std::uint64_t new_position) {
    const auto now = Clock::now();
    if (done) {
      done = false;
      // The rate of the earlier run must not count for the new one. Elapsed time still runs from
      // created.
      samples.clear();
    }
    // The unsigned difference from an older, higher position would wrap, so a step back starts the
    // measurement anew.
    if (new_position < position || samples.empty()) {
      samples.clear();
      samples.emplace_back(now, new_position);
    } else if (now - samples.back().first >= kRateSampleInterval) {
      // The front is dropped once the sample after it is itself 5 s old. With samples a second
      // apart, at second 7 the front is the one from second 2, so the window keeps its full
      // length.
      samples.emplace_back(now, new_position);
      while (samples.size() > 2 && now - samples[1].first >= kRateWindow) samples.pop_front();
    }
    position = new_position;
    ++ticks;
    draw_locked(false);
  }

  /// Ends the line: draws it once more (unless cleared) and moves below it.
  void end_locked(bool clear) {
    // Set before the last draw, so that the style renders the finished state.
    done = true;
    if (!visible) return;
    if (clear) {
      if (line_open) write_locked("\r\x1b[K");
    } else {
      draw_locked(true);
      write_locked("\n");
    }
    line_open = false;
    dirty = false;
  }

  /// Stops the timer thread; safe to call from several threads at once.
  void stop_ticker() {
    std::thread running;
    {
      // Moving the thread out under the lock leaves an empty handle for other callers, so one of
      // them joins it. The join happens outside the lock because the ticker needs the mutex to see
      // stopping.
      std::lock_guard lock(mutex);
      stopping = true;
      running = std::move(ticker);
    }
    wake.notify_all();
    if (running.joinable()) running.join();
  }

  mutable std::mutex mutex;
  std::condition_variable wake;
  const int fd;
  const bool visible;
  const ColourSupport colours;
  ProgressStyle style;
  std::uint64_t position = 0;
  std::uint64_t length;
  std::string message;
  std::size_t ticks = 0;
  bool done = false;
  const Clock::time_point created;
  Clock::time_point last_draw{};
  // True while the cursor stands on this bar's line, which then has to be erased or ended before
  // other text.
  bool line_open = false;
  bool dirty = false;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
  std::thread ticker;
  bool stopping = false;
};

ProgressBar::ProgressBar(std::uint64_t length, int fd) : state_(std::make_shared<State>(length, fd)) {}

// With length 0 there is no eta, and percent and bar change at the finish alone.
ProgressBar ProgressBar::spinner(int fd) { return ProgressBar(0, fd); }

void ProgressBar::set_style(ProgressStyle style) {
  std::lock_guard lock(state_->mutex);
  state_->style = std::move(style);
}

void ProgressBar::set_length(std::uint64_t length) {
  std::lock_guard lock(state_->mutex);
  state_->length = length;
  // Passes the unchanged position to get a redraw, which also starts a finished bar again.
  state_->moved_locked(state_->position);
}

void ProgressBar::set_position(std::uint64_t position) {
  std::lock_guard lock(state_->mutex);
  state_->moved_locked(position);
}

void ProgressBar::inc(std::uint64_t delta) {
  std::lock_guard lock(state_->mutex);
  // Reading and adding under one lock keeps increments from several threads from being lost.
  state_->moved_locked(state_->position + delta);
}

void ProgressBar::set_message(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->message = std::move(message);
  // A new message does not start a finished bar again; it is just stored.
  if (!state_->done) state_->draw_locked(false);
}

void ProgressBar::tick() {
  std::lock_guard lock(state_->mutex);
  if (state_->done) return;
  ++state_->ticks;
  state_->draw_locked(false);
}

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
  std::lock_guard lock(state_->mutex);
  // Assigning over a joinable std::thread would terminate the process, so an existing ticker stays
  // and the new interval is ignored.
  if (state_->ticker.joinable() || state_->done) return;
  State* s = state_.get();
  // An earlier stop_ticker leaves this set, and the new thread would end at once.
  s->stopping = false;
  // A shared pointer here would keep the State alive and its destructor, which stops the thread,
  // from running.
  s->ticker = std::thread([s, interval] {
    std::unique_lock held(s->mutex);
    s->draw_locked(true);
    while (!s->stopping) {
      // The wait releases the mutex, so setters can run between ticks, and stop_ticker can end it
      // early.
      s->wake.wait_for(held, interval);
      if (s->stopping || s->done) break;
      ++s->ticks;
      s->draw_locked(false);
    }
  });
}

void ProgressBar::finish() {
  // Comes before the lock, since stop_ticker takes the same non-recursive mutex.
  state_->stop_ticker();
  std::lock_guard lock(state_->mutex);
  state_->position = state_->length;
  state_->end_locked(false);
}

void ProgressBar::finish_and_clear() {
  state_->stop_ticker();
  std::lock_guard lock(state_->mutex);
  state_->position = state_->length;
  state_->end_locked(true);
}

void ProgressBar::abandon() {
  state_->stop_ticker();
  std::lock_guard lock(state_->mutex);
  // The position stays as it was, so the last line shows how far the work got.
  state_->end_locked(false);
}

void ProgressBar::abandon_with_message(std::string message) {
  state_->stop_ticker();
  std::lock_guard lock(state_->mutex);
  state_->message = std::move(message);
  state_->end_locked(false);
}

void ProgressBar::write_above(const std::function<void()>& write) {
  std::lock_guard registry(live_bars_mutex());
  std::vector<std::unique_lock<std::mutex>> held;
  std::vector<State*> erased;
  held.reserve(State::live().size());
  // The bars stay locked until the redraw is over, so no ticker or setter can draw into the text.
  // For the same reason write must not call methods of a live bar or write_above: it would wait
  // for a mutex its own thread holds.
  for (State* bar : State::live()) {
    held.emplace_back(bar->mutex);
    if (bar->line_open) {
      bar->write_locked("\r\x1b[K");
      erased.push_back(bar);
    }
  }
  // Drawing in a destructor brings the bars back even when write throws. redraw is declared after
  // held and so destroyed before it, while the locks that draw_locked needs are still in place.
  struct Redraw {
    std::vector<State*>& bars;
    ~Redraw() {
      for (State* bar : bars) bar->draw_locked(true);
    }
  } redraw{erased};
  write();
}

void ProgressBar::end_echoed_line(int fd) {
  std::lock_guard registry(live_bars_mutex());
  for (State* bar : State::live()) {
    std::lock_guard lock(bar->mutex);
    // The next draw of an open bar rewrites its line and the echoed characters with it, so no
    // newline is needed.
    if (bar->line_open) return;
  }
  for (;;) {
    const ssize_t n = ::write(fd, "\n", 1);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::uint64_t ProgressBar::position() const {
  // The getters lock as well, since another thread may be changing the field.
  std::lock_guard lock(state_->mutex);
  return state_->position;
}

std::uint64_t ProgressBar::length() const {
  std::lock_guard lock(state_->mutex);
  return state_->length;
}

std::string ProgressBar::message() const {
  std::lock_guard lock(state_->mutex);
  return state_->message;
}

bool ProgressBar::is_finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

}  // namespace rux::cli::term
