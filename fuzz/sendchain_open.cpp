// Fuzz target: a receive chain driven by a mix of genuine frames (in any
// order, repeated) and arbitrary bytes. Every refusal leaves the chain exactly
// as it was; every genuine frame opens at most once and to its own plaintext;
// and after it all, the sender's next frame still opens.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "quenlix/sendchain.hpp"

namespace {

using namespace quenlix;
using namespace quenlix::sendchain;

constexpr std::size_t FRAMES = 48;

const Secret<32>& root() {
  static const Secret<32> r = Secret<32>::random();
  return r;
}
constexpr Bytes32 SENDER{7};

struct Fingerprint {
  Bytes ck;
  std::uint64_t next;
  std::size_t skipped;
  explicit Fingerprint(const RecvChain& c) : ck(to_bytes(c.state().ck.view())), next(c.next_index()), skipped(c.skipped_count()) {}
  bool operator==(const Fingerprint&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<Bytes> frames = [] {
    SendChain tx = SendChain::from_root(root(), SENDER);
    std::vector<Bytes> out;
    // Frame k carries k, so a wrong plaintext is caught.
    for (std::size_t k = 0; k < FRAMES; ++k) out.push_back(*tx.seal_next(ByteArray<1>{static_cast<std::uint8_t>(k)}));
    out.push_back(*tx.seal_next(ByteArray<1>{0xff}));  // the frame after, never fuzzed
    return out;
  }();

  RecvChain rx = RecvChain::from_root(root(), SENDER);
  std::set<std::size_t> opened;
  Reader r(ByteView(data, size));
  while (auto op = r.read_u8()) {
    Bytes frame;
    std::optional<std::size_t> genuine;
    if (*op < 128) {
      genuine = *op % FRAMES;
      frame = frames[*genuine];
    } else if (*op < 192) {
      // A genuine frame with one byte changed, or cut short.
      const auto pos = r.read_u8();
      if (!pos) break;
      frame = frames[*op % FRAMES];
      if (*op & 1) frame[*pos % frame.size()] ^= static_cast<std::uint8_t>(1 + (*op >> 1));
      else frame.resize(*pos % frame.size());
    } else {
      const auto len = r.read_u8();
      if (!len) break;
      const auto raw = r.read_bytes(std::min<std::size_t>(*len, r.remaining()));
      frame = to_bytes(*raw);
    }
    const Fingerprint before(rx);
    const auto pt = rx.open(frame);
    if (!pt) {
      if (!(Fingerprint(rx) == before)) __builtin_trap();
      continue;
    }
    // Only genuine frames can open, once each, to their own plaintext.
    if (!genuine || pt->size() != 1 || (*pt)[0] != *genuine || !opened.insert(*genuine).second) __builtin_trap();
  }
  // Everything not yet opened still opens, and the chain goes on.
  for (std::size_t k = 0; k < FRAMES; ++k) {
    if (!opened.contains(k) && !rx.open(frames[k])) __builtin_trap();
  }
  if (!rx.open(frames[FRAMES])) __builtin_trap();
  return 0;
}
