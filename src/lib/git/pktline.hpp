#pragma once
// pkt-line framing of the git wire protocol: four hexadecimal digits giving
// the packet length (themselves included), "0000" flush, "0001" delimiter,
// "0002" response end.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace rux::git {

enum class PktKind { Data, Flush, Delim, ResponseEnd };

struct Pkt {
  PktKind kind = PktKind::Data;
  std::string_view data;  ///< payload of a data packet (valid during the callback only)
};

/// Largest packet, length digits included.
inline constexpr std::size_t max_pkt_size = 65520;

/// Incremental reader: bytes arrive in any chunking, whole packets come out.
/// A data packet whose payload starts with "ERR " ends the exchange with
/// ProtocolError "remote error: {message}". Malformed framing throws
/// ProtocolError "protocol error: ...".
class PktReader {
 public:
  using Handler = std::function<void(const Pkt&)>;
  explicit PktReader(Handler handler) : handler_(std::move(handler)) {}
  void feed(const char* data, std::size_t len);
  void feed(std::string_view data) { feed(data.data(), data.size()); }
  /// True when no partial packet is pending.
  bool at_boundary() const { return pending_.empty(); }

 private:
  std::size_t take(const char* data, std::size_t len);
  void emit(std::size_t total, const char* body);
  Handler handler_;
  std::string pending_;
};

/// Appends one data packet; throws ProtocolError for a payload too large.
void pkt_append(std::string& out, std::string_view payload);
/// As pkt_append with a line feed added to the payload.
void pkt_append_line(std::string& out, std::string_view line);
inline void pkt_flush(std::string& out) { out += "0000"; }
inline void pkt_delim(std::string& out) { out += "0001"; }

/// A data payload without one trailing line feed.
std::string_view pkt_text(std::string_view payload);

}  // namespace rux::git
