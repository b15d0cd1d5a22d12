// outbox_test.cpp: the offline channel, its bounded outbox and snapshots.
#include <gtest/gtest.h>

#include "quenlix/outbox.hpp"

namespace quenlix::outbox {
namespace {

constexpr std::uint64_t EXPIRY = 1'900'000'000;
// NOW is 100 seconds before the prekey expiry, so bundles issued with EXPIRY verify and survive
// restores at the default time.
constexpr std::uint64_t NOW = EXPIRY - 100;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::vector<std::string> texts(const std::vector<Bytes>& v) {
  std::vector<std::string> out;
  for (const Bytes& b : v) out.push_back(text(b));
  return out;
}

// Copies each pending envelope in the order pending() returns it, as it would be deposited.
std::vector<Bytes> pending_blobs(const OfflineChannel& c) {
  std::vector<Bytes> out;
  for (const Pending& p : c.pending()) out.push_back(to_bytes(p.blob));
  return out;
}

// SnapshotBuilder writes the published snapshot layout independently of the
// code under test, so that hostile and boundary snapshots can be made.
struct SnapshotBuilder {
  // The filler chain keys are 32 bytes of 1 and of 2, so hand-made snapshots have the right
  // lengths without a real chain.
  Bytes tx_ck = Bytes(32, 1), rx_ck = Bytes(32, 2);
  std::uint64_t tx_index = 0, rx_index = 0;
  std::vector<Bytes> prekeys;
  std::vector<OutboxItem> items;
  Bytes build() const {
    Writer w;
    // Layout: version byte 1, tx key, u64 tx index, rx key, u64 rx index, u32 prekey count and raw
    // prekeys, then a u32 item count and, per item, u64 seq, u8 delivered flag, u32 length and the
    // blob.
    w.u8(1).bytes(tx_ck).u64(tx_index).bytes(rx_ck).u64(rx_index).u32(static_cast<std::uint32_t>(prekeys.size()));
    for (const Bytes& p : prekeys) w.bytes(p);
    w.u32(static_cast<std::uint32_t>(items.size()));
    for (const OutboxItem& i : items) {
      w.u64(i.seq).u8(i.delivered ? 1 : 0).u32(static_cast<std::uint32_t>(i.blob.size())).bytes(i.blob);
    }
    return std::move(w).take();
  }
};

// a is Alice's channel to Bob and b is Bob's to Alice, over the same root, so whatever a queues b
// can deliver.
struct ChannelTest : ::testing::Test {
  Secret<32> root = Secret<32>::random();
  identity::Identity alice = identity::Identity::generate();
  identity::Identity bob = identity::Identity::generate();
  OfflineChannel a{root, alice.public_key(), bob.public_key()};
  OfflineChannel b{root, bob.public_key(), alice.public_key()};

  // now is the restore time that decides which restored prekeys are pruned as expired.
  std::optional<OfflineChannel> restore_a(ByteView snap, std::uint64_t now = NOW) const {
    return OfflineChannel::restore(root, alice.public_key(), bob.public_key(), now, snap);
  }
  std::optional<OfflineChannel> restore_b(ByteView snap, std::uint64_t now = NOW) const {
    return OfflineChannel::restore(root, bob.public_key(), alice.public_key(), now, snap);
  }
};

TEST_F(ChannelTest, QueuedMessagesReachTheContactInOrder) {
  // Sequence numbers start at 0 and rise by one per queued message.
  ASSERT_EQ(a.queue(as_bytes("one")), 0u);
  ASSERT_EQ(a.queue(as_bytes("two")), 1u);
  EXPECT_EQ(a.pending_count(), 2u);
  EXPECT_EQ(texts(b.deliver(pending_blobs(a))), (std::vector<std::string>{"one", "two"}));
}

TEST_F(ChannelTest, MarkDeliveredRemovesOnlyTheAcknowledgedItem) {
  const auto zero = a.queue(as_bytes("zero"));
  const auto one = a.queue(as_bytes("one"));
  const std::vector<OutboxItem> before = a.items();
  // An unknown seq leaves the items exactly as they were.
  a.mark_delivered(12345);
  EXPECT_EQ(a.items(), before) << "an unknown seq changes nothing";
  a.mark_delivered(*zero);
  ASSERT_EQ(a.pending().size(), 1u);
  EXPECT_EQ(a.pending()[0].seq, *one);
  EXPECT_EQ(to_bytes(a.pending()[0].blob), before[1].blob);
}

TEST_F(ChannelTest, OutboxFailsClosedAtItsCap) {
  // Fills the outbox to MAX_ITEMS; the next queue is refused, and the chain's key and next seq
  // stay put.
  for (std::size_t i = 0; i < MAX_ITEMS; ++i) ASSERT_TRUE(a.queue(as_bytes("m"))) << i;
  EXPECT_EQ(a.pending_count(), MAX_ITEMS);
  const auto before = a.tx().state();
  EXPECT_FALSE(a.queue(as_bytes("one too many")));
  EXPECT_EQ(a.tx().next_seq(), before.index) << "a refused queue must not move the chain";
  EXPECT_TRUE(a.tx().state().ck == before.ck);
  // Acknowledging one item frees a slot; the new message gets seq MAX_ITEMS, because sequence
  // numbers follow the chain and are not reused.
  a.mark_delivered(17);
  EXPECT_EQ(a.queue(as_bytes("room again")), MAX_ITEMS);

  // A full outbox snapshots and restores whole.
  const SecretBytes snap = a.snapshot();
  const auto r = restore_a(snap.view());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pending_count(), MAX_ITEMS);
}

// A message whose envelope would exceed MAX_BLOB could never be deposited or
// ingested, and a snapshot holding it could not be restored: queue refuses
// it before the chain moves.
TEST_F(ChannelTest, QueueRefusesMessagesWhoseEnvelopeWouldExceedMaxBlob) {
  // 24 + 255 * 256 = 65304 is the longest envelope within MAX_BLOB; its inner
  // plaintext holds 65276 bytes: flag, [header,] 25 bytes of frame overhead.
  constexpr std::size_t LONGEST = 65276 - 1 - 25;
  // The mix-in header shares the same inner plaintext, so the longest mixed message is LONGEST
  // (65250) less MIX_HEADER_LEN.
  constexpr std::size_t LONGEST_MIXED = LONGEST - prekey::MIX_HEADER_LEN;
  // Each limit is pinned on both sides: the longest fits within MAX_BLOB, and one byte more does
  // not.
  static_assert(offline::envelope_len(LONGEST, false) <= MAX_BLOB);
  static_assert(offline::envelope_len(LONGEST + 1, false) > MAX_BLOB);
  static_assert(offline::envelope_len(LONGEST_MIXED, true) <= MAX_BLOB);
  static_assert(offline::envelope_len(LONGEST_MIXED + 1, true) > MAX_BLOB);

  // Each mixed case gets its own bundle, so the accepted one is not affected by the refused one.
  auto bundles = b.issue_prekeys(bob, 2, EXPIRY);
  struct Case {
    const char* name;
    std::size_t len;
    const prekey::PrekeyBundle* mix;
    bool accepted;
  };
  const Case cases[] = {
      {"70000 bytes", 70000, nullptr, false},
      {"MAX_BLOB bytes", MAX_BLOB, nullptr, false},
      {"one past the longest", LONGEST + 1, nullptr, false},
      {"one past the longest mixed", LONGEST_MIXED + 1, &bundles[0], false},
      {"longest", LONGEST, nullptr, true},
      {"longest mixed", LONGEST_MIXED, &bundles[1], true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outbox and chain state are captured before each case; a refused queue must leave the
    // items, the chain key and the next seq untouched.
    const std::vector<OutboxItem> items = a.items();
    const auto state = a.tx().state();
    const auto seq = a.queue(Bytes(c.len, 'x'), c.mix);
    EXPECT_EQ(seq.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(a.items(), items);
      EXPECT_TRUE(a.tx().state().ck == state.ck);
      EXPECT_EQ(a.tx().next_seq(), state.index);
    }
  }
  // Both longest messages survive a restart and reach the contact.
  const auto r = restore_a(a.snapshot().view());
  ASSERT_TRUE(r);
  // Only the two accepted cases were queued, so delivery after the restore yields them in queue
  // order with their full lengths.
  const auto got = b.deliver(pending_blobs(*r));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), LONGEST);
  EXPECT_EQ(got[1].size(), LONGEST_MIXED);
}

TEST_F(ChannelTest, SnapshotLayoutIsByteExact) {
  (void)b.issue_prekeys(bob, 2, EXPIRY);
  ASSERT_TRUE(b.queue(as_bytes("m0")));
  ASSERT_TRUE(b.queue(as_bytes("m1")));
  SnapshotBuilder sb;
  sb.tx_ck = to_bytes(b.tx().state().ck.view());
  // b queued two messages, so its next send index is 2; it has received nothing, so its receive
  // index is 0.
  sb.tx_index = 2;
  sb.rx_ck = to_bytes(b.rx().state().ck.view());
  sb.rx_index = 0;
  for (const SecretBytes& p : b.rx().export_prekeys()) sb.prekeys.push_back(to_bytes(p.view()));
  sb.items = b.items();
  const SecretBytes snap = b.snapshot();
  EXPECT_EQ(to_bytes(snap.view()), sb.build());

  OfflineChannel empty{root, alice.public_key(), bob.public_key()};
  // An empty channel's snapshot is 89 bytes: 1 + 32 + 8 + 32 + 8 + 4 + 4.
  EXPECT_EQ(empty.snapshot().size(), 89u);
}

TEST_F(ChannelTest, CrashBeforeAcknowledgementResendsIdenticalBytesDeliveredOnce) {
  ASSERT_TRUE(a.queue(as_bytes("m0")));
  ASSERT_TRUE(a.queue(as_bytes("m1")));
  const std::vector<Bytes> before = pending_blobs(a);
  const SecretBytes snap = a.snapshot();

  const auto restarted = restore_a(snap.view());
  ASSERT_TRUE(restarted);
  const std::vector<Bytes> after = pending_blobs(*restarted);
  EXPECT_EQ(after, before);

  std::vector<Bytes> pulled = before;
  pulled.insert(pulled.end(), after.begin(), after.end());
  // The same two envelopes arrive twice, but each text is delivered once; the second copies are
  // refused as replays.
  EXPECT_EQ(texts(b.deliver(pulled)), (std::vector<std::string>{"m0", "m1"}));
}

TEST_F(ChannelTest, RestoreKeepsOnlyUnexpiredPrekeysAndTheyStillWork) {
  const auto bundles = b.issue_prekeys(bob, 3, EXPIRY);
  const SecretBytes snap = b.snapshot();
  const auto late = restore_b(snap.view(), EXPIRY + 1);
  ASSERT_TRUE(late);
  // At EXPIRY + 1 all three prekeys are pruned, so even a threshold of 0 reports a need.
  EXPECT_TRUE(late->needs_prekeys(0));

  auto restored = restore_b(snap.view(), EXPIRY - 1);
  ASSERT_TRUE(restored);
  // needs_prekeys(n) is true once n or fewer are outstanding: with 3 left, 2 is not reached; after
  // one is used, 2 left meets 2 but not 1.
  EXPECT_FALSE(restored->needs_prekeys(2));
  ASSERT_TRUE(bundles[1].verify(bob.public_key(), NOW));
  ASSERT_TRUE(a.queue(as_bytes("with a mix-in"), &bundles[1]));
  EXPECT_EQ(texts(restored->deliver(pending_blobs(a))), std::vector<std::string>{"with a mix-in"});
  EXPECT_TRUE(restored->needs_prekeys(2));
  EXPECT_FALSE(restored->needs_prekeys(1));
}

TEST_F(ChannelTest, RestoreAcceptsEveryCapExactlyAndNothingBeyond) {
  // 512 prekeys restore whole. The channel never issues a 513th, which would
  // make its own snapshot unrestorable; a hand-made snapshot carrying 513 is
  // refused.
  EXPECT_EQ(b.issue_prekeys(bob, MAX_PREKEYS - 2, EXPIRY).size(), MAX_PREKEYS - 2);
  // After MAX_PREKEYS - 2, a request for 5 is cut to the 2 still free, and any further request
  // gets none.
  EXPECT_EQ(b.issue_prekeys(bob, 5, EXPIRY).size(), 2u) << "only the room left is issued";
  EXPECT_TRUE(b.issue_prekeys(bob, 1, EXPIRY).empty());
  const auto full = restore_b(b.snapshot().view());
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->needs_prekeys(MAX_PREKEYS - 1));
  EXPECT_EQ(full->rx().prekeys_outstanding(), MAX_PREKEYS);

  SnapshotBuilder over;
  for (const SecretBytes& p : full->rx().export_prekeys()) over.prekeys.push_back(to_bytes(p.view()));
  ASSERT_TRUE(restore_b(over.build()));
  // Repeating the last prekey makes the count 513, and the restore is refused even though the id
  // is a duplicate.
  over.prekeys.push_back(over.prekeys.back());
  EXPECT_FALSE(restore_b(over.build()));

  SnapshotBuilder sb;
  // Items are restored by count and length only; 3-byte blobs that are not envelopes still
  // restore.
  for (std::uint64_t i = 0; i < MAX_ITEMS; ++i) sb.items.push_back({i, Bytes{1, 2, 3}, false});
  const auto at_cap = restore_a(sb.build());
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->pending_count(), MAX_ITEMS);
  sb.items.push_back({MAX_ITEMS, {}, false});
  EXPECT_FALSE(restore_a(sb.build()));

  SnapshotBuilder big;
  // A blob of exactly MAX_BLOB bytes restores; one more byte is refused.
  big.items.push_back({0, Bytes(MAX_BLOB, 7), false});
  ASSERT_TRUE(restore_a(big.build()));
  big.items[0].blob.push_back(7);
  EXPECT_FALSE(restore_a(big.build()));
}

TEST_F(ChannelTest, RestoreRefusesMalformedSnapshots) {
  (void)b.issue_prekeys(bob, 1, EXPIRY);
  ASSERT_TRUE(b.queue(as_bytes("m")));
  const Bytes good = to_bytes(b.snapshot().view());
  ASSERT_TRUE(restore_b(good));

  // Every truncation is refused, as is every trailing byte.
  for (std::size_t len = 0; len < good.size(); ++len) {
    ASSERT_FALSE(restore_b(ByteView(good).first(len))) << len;
  }
  EXPECT_FALSE(restore_b(concat({good, Bytes{0}})));

  Writer hostile_p;  // a count far above its cap, with nothing behind it
  // The 80 zero bytes fill both keys and both indexes, and each hostile writer then declares a
  // count or length of 2^32-1 with nothing behind it.
  hostile_p.u8(1).bytes(Bytes(80, 0)).u32(0xffffffff);
  Writer hostile_n;
  hostile_n.u8(1).bytes(Bytes(80, 0)).u32(0).u32(0xffffffff);
  Writer hostile_len;
  hostile_len.u8(1).bytes(Bytes(80, 0)).u32(0).u32(1).u64(0).u8(0).u32(0xffffffff);
  Bytes v2 = good;
  // Only version 1 is accepted.
  v2[0] = 2;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"9 9 9", {9, 9, 9}},
      {"version 2", v2},
      {"prekey count 2^32-1", std::move(hostile_p).take()},
      {"item count 2^32-1", std::move(hostile_n).take()},
      {"item length 2^32-1", std::move(hostile_len).take()},
  };
  for (const Case& c : cases) EXPECT_FALSE(restore_b(c.bytes)) << c.name;

  // Prekey slices are judged one by one and never fail the restore; an
  // all-zero slice carries expiry 0 and is pruned at once.
  SnapshotBuilder sb;
  // An all-zero prekey slice is taken with expiry 0, so restoring at NOW prunes it and leaves none
  // outstanding.
  sb.prekeys.push_back(Bytes(prekey::PREKEY_LEN, 0));
  const auto r = restore_b(sb.build());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->needs_prekeys(0));
}

}  // namespace
}  // namespace quenlix::outbox
