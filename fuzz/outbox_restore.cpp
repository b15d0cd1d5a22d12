// Fuzz target: restore never aborts or over-reads, and what it accepts is a
// fixed point: its snapshot restores again to the same snapshot. A snapshot
// without prekeys and with canonical delivered bytes restores to itself.
#include <cstddef>
#include <cstdint>

#include "fuzz_edits.hpp"
#include "quenlix/outbox.hpp"

namespace {

using namespace quenlix;

const Secret<32>& root() {
  static const Secret<32> r = Secret<32>::random();
  return r;
}
constexpr identity::PublicKey ME{1};
constexpr identity::PublicKey PEER{2};
constexpr std::uint64_t NOW = 1'800'000'000;

// A genuine snapshot: two prekeys and two queued messages, one mixed.
const Bytes& genuine() {
  static const Bytes snap = [] {
    const auto me = identity::Identity::generate();
    outbox::OfflineChannel mine(root(), ME, PEER), theirs(root(), PEER, ME);
    const auto bundles = theirs.issue_prekeys(me, 1, NOW + 3600);
    (void)mine.issue_prekeys(me, 2, NOW + 3600);
    (void)mine.queue(as_bytes("first"), &bundles[0]);
    (void)mine.queue(as_bytes("second"));
    return to_bytes(mine.snapshot().view());
  }();
  return snap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t raw_size) {
  // Odd first byte: edit a genuine snapshot; otherwise restore the bytes as they are.
  const Bytes edited = raw_size > 0 && (raw[0] & 1) ? fuzzing::apply_edits(genuine(), ByteView(raw + 1, raw_size - 1))
                                                     : Bytes(raw, raw + raw_size);
  const std::uint8_t* data = edited.data();
  const std::size_t size = edited.size();
  const ByteView in(data, size);
  const auto c = outbox::OfflineChannel::restore(root(), ME, PEER, NOW, in);
  if (!c) return 0;
  const SecretBytes snap = c->snapshot();
  const auto again = outbox::OfflineChannel::restore(root(), ME, PEER, NOW, snap.view());
  if (!again || !(again->snapshot() == snap)) __builtin_trap();
  if (c->pending_count() > outbox::MAX_ITEMS || c->rx().prekeys_outstanding() > outbox::MAX_PREKEYS) __builtin_trap();

  bool canonical = size >= 85 && load_u32_be(data + 81) == 0;
  for (const auto& item : c->items()) canonical = canonical && !item.delivered;
  if (canonical && !std::equal(snap.data(), snap.data() + snap.size(), data, data + size)) __builtin_trap();
  return 0;
}
