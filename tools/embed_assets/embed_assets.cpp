// Build tool: turns the front end's built files and the window icon into a
// C++ source file holding the embedded file table of the graphical mode.
//
//   embed_assets DIST_DIR ICON_PNG OUTPUT_CPP
//
// Every regular file below DIST_DIR becomes one entry keyed by its path
// relative to DIST_DIR with a leading "/" ("/assets/index.js"), its bytes
// compressed with brotli at the highest quality, its decoded size and its
// content type. The icon (a 32 x 32 PNG) is decoded to RGBA. When the inputs
// are those the existing output was made from, the output is left untouched,
// so that nothing depending on it is rebuilt.

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string key;  // "/index.html"
  std::string bytes;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string mime_type(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},      {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},           {".png", "image/png"},
      {".otf", "font/otf"},        {".svg", "image/svg+xml"},      {".json", "application/json"},
      {".ttf", "font/ttf"},        {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},     {".ico", "image/vnd.microsoft.icon"}, {".txt", "text/plain"},
      {".map", "application/json"}, {".wasm", "application/wasm"},
  };
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::uint64_t fnv1a(std::uint64_t hash, std::string_view data) {
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string compress(const std::string& data, bool text) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(data.size());
  if (capacity == 0) capacity = data.size() + 1024;
  std::string out(capacity, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string icon_rgba(const fs::path& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot read the icon " + path.string() + ": " + message);
  }
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = with_alpha;
  }
  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  if (width != 32 || height != 32 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    g_object_unref(pixbuf);
    throw std::runtime_error("the icon " + path.string() + " must be a 32 x 32 image with 8 bits per channel");
  }
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::string rgba;
  for (int row = 0; row < height; ++row) {
    rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(row) * stride), width * 4);
  }
  g_object_unref(pixbuf);
  return rgba;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_array(std::ostream& out, const std::string& name, std::string_view bytes) {
  out << "const unsigned char " << name << "[] = {";
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
    out << buf;
  }
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets DIST_DIR ICON_PNG OUTPUT_CPP\n";
    return 2;
  }
  try {
    fs::path dist = argv[1];
    fs::path icon = argv[2];
    fs::path output = argv[3];
    if (!fs::is_directory(dist)) throw std::runtime_error("the front-end folder " + dist.string() + " does not exist");

    std::vector<Input> inputs;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
      inputs.push_back({key, read_bytes(entry.path())});
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
    if (std::none_of(inputs.begin(), inputs.end(), [](const Input& i) { return i.key == "/index.html"; })) {
      throw std::runtime_error("the front-end folder " + dist.string() + " has no index.html");
    }
    std::string icon_png = read_bytes(icon);

    std::uint64_t digest = fnv1a(14695981039346656037ULL, "embed_assets 1");
    for (const auto& input : inputs) {
      digest = fnv1a(digest, input.key);
      digest = fnv1a(digest, std::string_view("\0", 1));
      digest = fnv1a(digest, std::to_string(input.bytes.size()));
      digest = fnv1a(digest, input.bytes);
    }
    digest = fnv1a(digest, icon_png);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "// inputs %016llx", static_cast<unsigned long long>(digest));

    if (fs::exists(output)) {
      std::ifstream existing(output);
      std::string first;
      std::getline(existing, first);
      if (first == stamp) return 0;
    }

    std::ostringstream out;
    out << stamp << "\n// Generated by tools/embed_assets from the front end's built files: do not edit.\n"
        << "#include \"gui/frontend_files.hpp\"\n\nnamespace {\n\n";
    std::ostringstream table;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::string mime = mime_type(inputs[i].key);
      bool text = mime.starts_with("text/") || mime == "image/svg+xml" || mime == "application/json";
      write_array(out, "file_" + std::to_string(i), compress(inputs[i].bytes, text));
      table << "    {" << cpp_string(inputs[i].key) << ", file_" << i << ", sizeof file_" << i << ", "
            << inputs[i].bytes.size() << ", " << cpp_string(mime) << "},\n";
    }
    write_array(out, "icon_rgba", icon_rgba(icon));
    out << "\nconst webhost::Asset files[] = {\n" << table.str() << "};\n\n}  // namespace\n\n"
        << "namespace rux::gui {\n\n"
        << "std::span<const webhost::Asset> frontend_files() { return files; }\n\n"
        << "webhost::Icon window_icon() { return {32, 32, icon_rgba}; }\n\n"
        << "}  // namespace rux::gui\n";

    fs::create_directories(output.parent_path());
    fs::path temporary = output;
    temporary += ".tmp";
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << out.str();
      if (!file.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, output);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
