/*
 * Reads and changes references stored as files. A lookup tries the loose file first and parses
 * packed-refs only when there is none; try_resolve() repeats that lookup along symbolic
 * references. Both ways of writing, update() and set_symbolic(), go through write_ref(), which
 * reads the old value, replaces the file and then appends to the reflogs. Nothing is cached, so a
 * call sees the files as they are at that moment.
 */
#include "lib/git/refs.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/git/error.hpp"
#include "lib/git/util.hpp"

namespace rux::git {

namespace fs = std::filesystem;

// path_of() depends on this check when it joins a name to a folder: refusing "..", a leading slash
// and components that start with "." keeps the path below the git folder.
bool is_valid_ref_name(std::string_view name) {
  if (name == "HEAD") return true;
  if (name.empty() || name.back() == '/' || name.back() == '.' || name.front() == '/') return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos || name == "@")
    return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
  }
  std::size_t start = 0;
  int components = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view comp = name.substr(start, end - start);
    if (comp.empty() || comp.front() == '.') return false;
    // Such a name would collide with a lock file: "refs/heads/a.lock" is the lock of
    // "refs/heads/a".
    if (comp.size() >= 5 && comp.substr(comp.size() - 5) == ".lock") return false;
    ++components;
    start = end + 1;
  }
  // Full names only: "refs/..." with at least two components.
  return components >= 2 && name.substr(0, 5) == "refs/";
}

RefStore::RefStore(fs::path git_dir, fs::path common_dir)
    : git_dir_(std::move(git_dir)), common_dir_(std::move(common_dir)) {}

fs::path RefStore::path_of(std::string_view name) const {
  if (!is_valid_ref_name(name)) throw GitError("invalid reference name " + quote_for_message(name));
  if (name.find('/') == std::string_view::npos) return git_dir_ / std::string(name);
  return common_dir_ / std::string(name);
}

namespace {
std::optional<std::string> read_if_exists(const fs::path& p) {
  std::error_code ec;
  // A reference name can be a folder on disk: with "refs/heads/a/b" present, "refs/heads/a" is a
  // directory and counts as having no loose file.
  if (fs::is_directory(p, ec)) return std::nullopt;
  return read_file_if_present(p);
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

std::vector<std::pair<std::string, ObjectId>> RefStore::packed() const {
  std::vector<std::pair<std::string, ObjectId>> refs;
  auto text = read_if_exists(common_dir_ / "packed-refs");
  if (!text) return refs;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // The last line may lack its line feed; the rest then becomes empty and the loop ends.
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    // "<40 hex digits> <name>"; "#" starts the header, "^" a peeled tag's id.
    if (line.size() <= 41 || line[0] == '#' || line[0] == '^' || line[40] != ' ') continue;
    if (auto id = ObjectId::parse_hex(line.substr(0, 40))) refs.emplace_back(std::string(line.substr(41)), *id);
  }
  return refs;
}

std::optional<RefValue> RefStore::read_loose(std::string_view name) const {
  fs::path p = path_of(name);
  if (auto content = read_if_exists(p)) {
    std::string text = trim_line(*content);
    RefValue v;
    if (text.rfind("ref: ", 0) == 0) {
      v.symbolic = text.substr(5);
      if (!is_valid_ref_name(v.symbolic))
        throw CorruptError(fmt::format("reference {} points to the invalid name {}", name, quote_for_message(v.symbolic)));
      return v;
    }
    auto id = ObjectId::parse_hex(text);
    if (!id) throw CorruptError(fmt::format("reference {} is corrupt", name));
    v.id = *id;
    return v;
  }
  return std::nullopt;
}

std::optional<RefValue> RefStore::read(std::string_view name) const {
  if (auto loose = read_loose(name)) return loose;
  for (const auto& [packed_name, id] : packed()) {
    if (packed_name == name) return RefValue{id, {}};
  }
  return std::nullopt;
}

std::optional<ObjectId> RefStore::try_resolve(std::string_view name) const {
  std::string cur(name);
  // Six reads are made at most, the name itself and five further hops. A longer chain, or a loop
  // of references, ends in the error below.
  for (int depth = 0; depth <= 5; ++depth) {
    auto v = read(cur);
    if (!v) return std::nullopt;
    if (!v->is_symbolic()) return v->id;
    cur = v->symbolic;
  }
  throw GitError(fmt::format("reference '{}' has too many levels of symbolic references", name));
}

ObjectId RefStore::resolve(std::string_view name) const {
  if (auto id = try_resolve(name)) return *id;
  throw NotFoundError(fmt::format("reference '{}' not found", name));
}

std::vector<std::pair<std::string, ObjectId>> RefStore::list(std::string_view prefix) const {
  std::vector<std::pair<std::string, ObjectId>> out;
  std::vector<std::string> names;
  std::error_code ec;
  fs::path base = common_dir_ / "refs";
  if (fs::is_directory(base, ec)) {
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string name = "refs/" + fs::relative(it->path(), base).generic_string();
      // The name check also drops lock files that exist during an update, such as
      // "refs/heads/main.lock".
      if (name.rfind(prefix, 0) == 0 && is_valid_ref_name(name)) names.push_back(name);
    }
  }
  const auto packed_refs = packed();
  for (const auto& [name, id] : packed_refs) {
    if (name.rfind(prefix, 0) == 0 && is_valid_ref_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& name : names) {
    // A loose file wins over the packed entry of the same name.
    if (auto loose = read_loose(name)) {
      // A loose symbolic reference has no id and is left out. The continue below keeps a packed
      // entry of the same name from taking its place.
      if (loose->id) out.emplace_back(name, *loose->id);
      continue;
    }
    auto entry = std::find_if(packed_refs.begin(), packed_refs.end(), [&](const auto& p) { return p.first == name; });
    if (entry != packed_refs.end()) out.emplace_back(name, entry->second);
  }
  return out;
}

void RefStore::append_reflog(std::string_view name, const ObjectId& old_id, const ObjectId& new_id,
                             std::string_view message, const Identity& who) const {
  fs::path log = (name == "HEAD" ? git_dir_ : common_dir_) / "logs" / std::string(name);
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (ec) throw IoError::from_code(ec, "Failed to create " + log.parent_path().string());
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // Minutes east of UTC. Sign, hours and minutes are printed apart, so -210 becomes "-0330".
  long off = local.tm_gmtoff / 60;
  std::string msg(message);
  // An entry is exactly one line, so a message of several lines is joined with spaces.
  std::replace(msg.begin(), msg.end(), '\n', ' ');
  std::string line = fmt::format("{} {} {} <{}> {} {}{:02}{:02}\t{}\n", old_id.hex(), new_id.hex(), who.name, who.email,
                                 static_cast<long long>(now), off < 0 ? '-' : '+', std::labs(off) / 60,
                                 std::labs(off) % 60, msg);
  UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!file.valid()) throw IoError::from_errno("Failed to open " + log.string());
  try {
    write_all(file.get(), line);
    file.close();
  } catch (const IoError& e) {
    throw IoError("Failed to write " + log.string() + ": " + e.what(), e.code());
  }
}

void RefStore::write_ref(std::string_view name, const std::string& content, const std::optional<ObjectId>& new_id,
                         std::string_view message, const Identity& who) {
  fs::path p = path_of(name);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) throw IoError::from_code(ec, "Failed to create " + p.parent_path().string());
  ObjectId old_id;
  // The old value has to be read before the file is replaced. A symbolic reference is followed to
  // its id; one that is missing or unborn leaves old_id as constructed.
  if (auto v = read(name)) {
    if (v->id) old_id = *v->id;
    else if (auto r = try_resolve(v->symbolic)) old_id = *r;
  }
  write_through_lock(p, content);
  // A symbolic write brings no new_id. Looking the name up after the write follows the new target,
  // and an unborn target is logged as a default ObjectId.
  ObjectId new_value = new_id ? *new_id : try_resolve(name).value_or(ObjectId{});
  // HEAD, branches and remote-tracking references start a log by themselves. Others, such as tags,
  // are logged only when their log file already exists.
  bool logged = name == "HEAD" || name.rfind("refs/heads/", 0) == 0 || name.rfind("refs/remotes/", 0) == 0 ||
                fs::exists((name == "HEAD" ? git_dir_ : common_dir_) / "logs" / std::string(name), ec);
  if (logged) append_reflog(name, old_id, new_value, message, who);
  // When HEAD points straight at this reference, its value has changed as well. HEAD's own update
  // was logged above and must not be logged twice.
  if (name != "HEAD") {
    auto head = read("HEAD");
    if (head && head->symbolic == name) append_reflog("HEAD", old_id, new_value, message, who);
  }
}

void RefStore::update(std::string_view name, const ObjectId& id, std::string_view message, const Identity& who) {
  // For "HEAD" this replaces a "ref: ..." line with an id, which detaches it from its branch.
  write_ref(name, id.hex() + "\n", id, message, who);
}

void RefStore::set_symbolic(std::string_view name, std::string_view target, std::string_view message,
                            const Identity& who) {
  // Only the form of the target is checked. It need not exist, which is how HEAD can name a branch
  // without commits.
  if (!is_valid_ref_name(target)) throw GitError("invalid reference name " + quote_for_message(target));
  write_ref(name, "ref: " + std::string(target) + "\n", std::nullopt, message, who);
}

}  // namespace rux::git
