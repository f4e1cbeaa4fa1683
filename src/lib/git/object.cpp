/*
 * Turns raw object content into commits, trees and tags, and computes object ids. Commits and tags
 * share for_each_header, which passes each header to a callback that fills the result and returns
 * the rest as the message. Trees are binary and are walked entry by entry instead. The parsers
 * report malformed input through bad, which throws CorruptError with the kind and id of the
 * object.
 */
#include "lib/git/object.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/git/error.hpp"
#include "lib/git/util.hpp"
#include "lib/base/text_utils.hpp"

namespace rux::git {

std::string_view type_name(ObjectType type) {
  switch (type) {
    case ObjectType::Commit: return "commit";
    case ObjectType::Tree: return "tree";
    case ObjectType::Blob: return "blob";
    case ObjectType::Tag: return "tag";
  }
  // Reached for a value outside the four enumerators, which a cast can produce.
  return "unknown";
}

std::optional<ObjectType> type_from_name(std::string_view name) {
  if (name == "commit") return ObjectType::Commit;
  if (name == "tree") return ObjectType::Tree;
  if (name == "blob") return ObjectType::Blob;
  if (name == "tag") return ObjectType::Tag;
  return std::nullopt;
}

ObjectId hash_object(ObjectType type, std::string_view data) {
  Sha1 h;
  std::string head = fmt::format("{} {}", type_name(type), data.size());
  // std::string keeps a NUL after its last character, so hashing one byte more includes the
  // separator.
  h.update(head.data(), head.size() + 1);  // with the NUL
  h.update(data);
  return h.finish();
}

namespace {

[[noreturn]] void bad(std::string_view kind, const ObjectId& id, std::string_view why) {
  throw CorruptError(fmt::format("invalid {} {}: {}", kind, id.hex(), why));
}

/// Splits the header lines of a commit or tag: calls fn(key, value) per
/// header (continuation lines are skipped), leaves the message.
template <typename Fn>
std::string_view for_each_header(std::string_view data, std::string_view kind, const ObjectId& id, Fn fn) {
  // Each pass cuts one line off the front of data. Data that ends right after a header line yields
  // an empty message, while a last line without a line feed throws.
  while (true) {
    std::size_t eol = data.find('\n');
    if (eol == std::string_view::npos) {
      if (data.empty()) return {};
      bad(kind, id, "unterminated header");
    }
    std::string_view line = data.substr(0, eol);
    data.remove_prefix(eol + 1);
    // The first blank line ends the headers; later blank lines belong to the message.
    if (line.empty()) return data;
    // The callback sees just the first line of a multi-line header such as a signature.
    if (line[0] == ' ') continue;  // continuation of a multi-line header
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) bad(kind, id, "malformed header line");
    fn(line.substr(0, sp), line.substr(sp + 1));
  }
}

ObjectId header_id(std::string_view value, std::string_view kind, const ObjectId& id) {
  auto parsed = ObjectId::parse_hex(value);
  if (!parsed) bad(kind, id, "malformed object id");
  return *parsed;
}

}  // namespace

Commit parse_commit(std::string_view data, const ObjectId& id) {
  Commit c;
  // Counts the headers seen so far. The tree line must come at index 0, which also refuses a
  // second tree line.
  int index = 0;
  bool have_tree = false;
  c.message = std::string(for_each_header(data, "commit", id, [&](std::string_view key, std::string_view value) {
    if (key == "tree") {
      if (index != 0) bad("commit", id, "tree line out of place");
      c.tree = header_id(value, "commit", id);
      have_tree = true;
    } else if (key == "parent") {
      if (!have_tree) bad("commit", id, "parent line before tree line");
      c.parents.push_back(header_id(value, "commit", id));
    } else if (key == "author") {
      // Author and committer are optional here: a missing line leaves the string empty, and a
      // repeated one overwrites the earlier value.
      c.author = std::string(value);
    } else if (key == "committer") {
      c.committer = std::string(value);
    }
    ++index;
  }));
  if (!have_tree) bad("commit", id, "missing tree line");
  return c;
}

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  // Compared without case because some file systems treat ".GIT" and ".git" as the same folder.
  if (ascii_lower(name) == ".git") return false;
  return true;
}

std::vector<TreeEntry> parse_tree(std::string_view data, const ObjectId& id) {
  std::vector<TreeEntry> entries;
  // The views point into the caller's buffer, not into data itself, so they stay valid as
  // remove_prefix advances.
  std::unordered_set<std::string_view> names;
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    // A mode has one to seven octal digits, so it fits easily in 32 bits.
    if (sp == std::string_view::npos || sp == 0 || sp > 7) bad("tree", id, "malformed entry mode");
    std::uint32_t mode = 0;
    for (char ch : data.substr(0, sp)) {
      if (ch < '0' || ch > '7') bad("tree", id, "malformed entry mode");
      // Each digit adds three bits, so the text "100644" becomes 0100644.
      mode = mode << 3 | std::uint32_t(ch - '0');
    }
    std::size_t nul = data.find('\0', sp + 1);
    if (nul == std::string_view::npos) bad("tree", id, "unterminated entry name");
    std::string_view name = data.substr(sp + 1, nul - sp - 1);
    // The raw id follows the NUL directly, so its full length must be present before from_raw
    // reads it.
    if (data.size() - nul - 1 < ObjectId::size) bad("tree", id, "truncated entry");
    if (!is_safe_entry_name(name)) bad("tree", id, "entry name " + quote_for_message(name) + " is not allowed");
    if (!names.insert(name).second) bad("tree", id, "duplicate entry name " + quote_for_message(name));
    TreeEntry e;
    e.mode = mode;
    e.name = std::string(name);
    e.id = ObjectId::from_raw(data.data() + nul + 1);
    entries.push_back(std::move(e));
    data.remove_prefix(nul + 1 + ObjectId::size);
  }
  return entries;
}

// Header order is not checked, and a repeated header replaces the earlier value. Object and type
// are required, while a tag without a name line gets an empty name.
Tag parse_tag(std::string_view data, const ObjectId& id) {
  Tag t;
  bool have_object = false, have_type = false;
  t.message = std::string(for_each_header(data, "tag", id, [&](std::string_view key, std::string_view value) {
    if (key == "object") {
      t.object = header_id(value, "tag", id);
      have_object = true;
    } else if (key == "type") {
      auto type = type_from_name(value);
      // An unknown type throws here, before the optional is dereferenced.
      if (!type) bad("tag", id, "unknown object type");
      t.type = *type;
      have_type = true;
    } else if (key == "tag") {
      t.name = std::string(value);
    }
  }));
  if (!have_object || !have_type) bad("tag", id, "missing object or type line");
  return t;
}

}  // namespace rux::git
