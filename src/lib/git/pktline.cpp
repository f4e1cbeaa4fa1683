/*
 * Cuts a byte stream that arrives in chunks of any size into pkt-line packets, and builds such
 * packets for sending. feed() hands a packet that lies whole in the caller's buffer straight to
 * emit() without copying it, while take() first gathers a packet split between chunks in pending_.
 * emit() turns the total length into a packet kind and calls the handler. The append functions do
 * the reverse for requests.
 */
#include "lib/git/pktline.hpp"

#include <cstring>

#include "lib/git/error.hpp"
#include "lib/git/util.hpp"

namespace rux::git {

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t parse_length(const char* p) {
  std::size_t len = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(p[i]);
    if (d < 0) throw ProtocolError("protocol error: bad pkt-line length " + quote_for_message(std::string_view(p, 4)));
    len = len << 4 | std::size_t(d);
  }
  // A length of 3 stands for no packet kind and is refused, while 4 is a data packet with an empty
  // payload.
  if (len == 3 || len > max_pkt_size)
    throw ProtocolError("protocol error: bad pkt-line length " + quote_for_message(std::string_view(p, 4)));
  return len;
}
}  // namespace

void PktReader::emit(std::size_t total, const char* body) {
  Pkt pkt;
  if (total < 4) {
    pkt.kind = total == 0 ? PktKind::Flush : total == 1 ? PktKind::Delim : PktKind::ResponseEnd;
  } else {
    pkt.data = std::string_view(body, total - 4);
    if (pkt.data.size() >= 4 && std::memcmp(pkt.data.data(), "ERR ", 4) == 0)
      throw ProtocolError("remote error: " + std::string(pkt_text(pkt.data.substr(4))));
  }
  handler_(pkt);
}

void PktReader::feed(const char* data, std::size_t len) {
  while (len > 0) {
    if (!pending_.empty()) {
      std::size_t used = take(data, len);
      data += used;
      len -= used;
      continue;
    }
    if (len < 4) {
      pending_.assign(data, len);
      return;
    }
    std::size_t total = parse_length(data);
    // The markers 0 to 2 have no body but still take up their four digits, so every pass uses at
    // least 4 bytes.
    std::size_t need = total < 4 ? 4 : total;
    if (len < need) {
      pending_.assign(data, len);
      return;
    }
    emit(total, data + 4);
    data += need;
    len -= need;
  }
}

std::size_t PktReader::take(const char* data, std::size_t len) {
  std::size_t used = 0;
  if (pending_.size() < 4) {
    used = std::min(len, 4 - pending_.size());
    pending_.append(data, used);
    if (pending_.size() < 4) return used;
  }
  std::size_t total = parse_length(pending_.data());
  std::size_t need = total < 4 ? 4 : total;
  std::size_t more = std::min(len - used, need - pending_.size());
  pending_.append(data + used, more);
  used += more;
  if (pending_.size() == need) {
    std::string packet;
    // Swapping empties pending_ before the handler runs, and the local string keeps the payload
    // alive during the call.
    packet.swap(pending_);
    emit(total, packet.data() + 4);
  }
  return used;
}

void pkt_append(std::string& out, std::string_view payload) {
  if (payload.size() + 4 > max_pkt_size) throw ProtocolError("protocol error: packet too large");
  static constexpr char digits[] = "0123456789abcdef";
  // The length counts its own four digits: the payload "done\n" has 5 bytes, so n is 9 and the
  // header is "0009".
  std::size_t n = payload.size() + 4;
  char head[4] = {digits[(n >> 12) & 15], digits[(n >> 8) & 15], digits[(n >> 4) & 15], digits[n & 15]};
  out.append(head, 4);
  out.append(payload);
}

void pkt_append_line(std::string& out, std::string_view line) {
  std::string payload(line);
  payload += '\n';
  pkt_append(out, payload);
}

std::string_view pkt_text(std::string_view payload) {
  if (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
  return payload;
}

}  // namespace rux::git
