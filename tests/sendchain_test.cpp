// sendchain_test.cpp: send and receive hash chains.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "quenlix/sendchain.hpp"

namespace quenlix::sendchain {
namespace {

// Each test gets a random root and a random sender identity. sender() and receiver() derive both
// ends from the same pair, so they start at the same chain key and index 0.
struct ChainTest : ::testing::Test {
  Secret<32> root = Secret<32>::random();
  Bytes32 alice{};  // the sending side's identity key
  // alice starts zeroed and is filled with random bytes before each test body runs.
  void SetUp() override { random_bytes(alice); }

  SendChain sender() const { return SendChain::from_root(root, alice); }
  RecvChain receiver() const { return RecvChain::from_root(root, alice); }

  // seal_n seals n frames "m0", "m1", ... from a fresh sender.
  std::vector<Bytes> seal_n(std::size_t n) const {
    // A fresh sender makes frame i carry index i and the text "m" followed by i.
    SendChain tx = sender();
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(*tx.seal_next(as_bytes("m" + std::to_string(i))));
    return out;
  }
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Snapshot of everything a refused frame must leave alone.
struct Fingerprint {
  // Copy of the receiver's current chain key bytes, compared alongside the next index and the
  // number of held skipped keys.
  Bytes ck;
  std::uint64_t next_index;
  std::size_t skipped;
  explicit Fingerprint(const RecvChain& c)
      : ck(to_bytes(c.state().ck.view())), next_index(c.next_index()), skipped(c.skipped_count()) {}
  bool operator==(const Fingerprint&) const = default;
};

// Builds a frame with a well-formed header for the given index and arbitrary ciphertext. The
// header is the AAD itself, so this probes refusals that depend on the index alone.
Bytes frame_at(std::uint64_t index, ByteView ciphertext) {
  const auto header = aad(index);
  return concat({header, ciphertext});
}

// A frame is version byte 0x01, then the index as a big-endian u64, then the ciphertext from byte
// 9. For "hi" its length is frame_len(2).
TEST_F(ChainTest, FrameLayoutAndDeterminism) {
  SendChain a = sender(), b = sender();
  const Bytes fa = *a.seal_next(as_bytes("hi"));
  EXPECT_EQ(fa, *b.seal_next(as_bytes("hi"))) << "same state and plaintext must give the same frame";
  ASSERT_EQ(fa.size(), frame_len(2));
  EXPECT_EQ(fa[0], 0x01);
  EXPECT_EQ(load_u64_be(fa.data() + 1), 0u);

  // The ciphertext is seal(msg_aead(step(initial ck).mk), aad(0), "hi").
  const StepKeys s = step(initial_chain_key(root, alice));
  const MessageAead k = msg_aead(s.message_key);
  EXPECT_EQ(Bytes(fa.begin() + 9, fa.end()), crypto::seal(k.key, k.nonce, aad(0), as_bytes("hi")));

  SendChain c = sender();
  const Bytes ck0 = to_bytes(c.state().ck.view());
  EXPECT_EQ(c.next_index(), 0u);
  (void)c.seal_next({});
  EXPECT_EQ(c.next_index(), 1u);
  EXPECT_NE(to_bytes(c.state().ck.view()), ck0);
  EXPECT_TRUE(c.state().ck == s.chain_key);
  (void)c.seal_next({});
  EXPECT_EQ(c.next_index(), 2u);
}

TEST_F(ChainTest, OpensInOrderOutOfOrderAndRefusesReplays) {
  const auto frames = seal_n(4);
  RecvChain rx = receiver();
  // Opening 2 before 1 stores key 1 as skipped. Opening 1 later spends it, so the store ends empty
  // and every frame then replays.
  for (const std::size_t i : {0, 2, 3, 1}) {
    auto pt = rx.open(frames[i]);
    ASSERT_TRUE(pt) << i;
    EXPECT_EQ(text(*pt), "m" + std::to_string(i));
  }
  EXPECT_EQ(rx.skipped_count(), 0u) << "frame 1's key must be spent";
  for (const Bytes& f : frames) EXPECT_EQ(rx.open(f).error(), AsyncError::Replay);
}

TEST_F(ChainTest, SkipBoundIsExactlyMaxSkipAndDecidedBeforeDecrypting) {
  SendChain tx = sender();
  const Bytes f0 = *tx.seal_next(as_bytes("first"));
  // Seals indices 1..2000 unread, so f2001 carries index 2001.
  for (std::uint64_t i = 1; i < 2001; ++i) (void)tx.seal_next({});
  const Bytes f2001 = *tx.seal_next(as_bytes("far"));

  RecvChain fresh = receiver();
  const Fingerprint before(fresh);
  // A fresh receiver at index 0 would need 2001 skipped keys (0..2000), one more than MAX_SKIP.
  // After f0 the gap is 1..2000, exactly 2000, and it is accepted.
  EXPECT_EQ(fresh.open(f2001).error(), AsyncError::TooManySkipped) << "gap 2001";
  // Garbage under the same header: a decryption attempt would say Decrypt.
  EXPECT_EQ(fresh.open(frame_at(2001, Bytes(40, 0xAA))).error(), AsyncError::TooManySkipped);
  // The refused opens must not have moved the chain or stored any key.
  EXPECT_EQ(Fingerprint(fresh), before);

  RecvChain rx = receiver();
  ASSERT_TRUE(rx.open(f0));
  auto far = rx.open(f2001);  // gap of exactly MAX_SKIP
  ASSERT_TRUE(far);
  EXPECT_EQ(text(*far), "far");
  EXPECT_EQ(rx.skipped_count(), MAX_SKIP);
  EXPECT_EQ(rx.next_index(), 2002u);
}

TEST_F(ChainTest, EveryRefusalLeavesTheChainExactlyAsItWas) {
  const auto frames = seal_n(6);
  RecvChain rx = receiver();
  // After frames 0 and 3, keys 1 and 2 are held as skipped and the next index is 4.
  ASSERT_TRUE(rx.open(frames[0]));
  ASSERT_TRUE(rx.open(frames[3]));  // keeps keys for 1 and 2

  Bytes flipped_tag = frames[4];
  flipped_tag.back() ^= 1;
  Bytes forged_late = frames[1];  // header of a skipped index, wrong ciphertext
  // Byte 12 lies in the ciphertext, past the 9-byte header.
  forged_late[12] ^= 1;
  Bytes swapped_index = frames[4];  // header no longer matches the AAD it was sealed with
  // The header now says index 5, while the tag was made with aad(4).
  store_u64_be(swapped_index.data() + 1, 5);
  Bytes v2 = frames[4];
  v2[0] = 0x02;

  struct Case {
    const char* name;
    Bytes frame;
    AsyncError error;
  };
  // Inputs under 9 bytes, or with a version other than 1, are Malformed. Index 0 is Replay here,
  // but the same frame on a fresh receiver is Decrypt, so replays are judged by index before any
  // decryption. The far-ahead case needs MAX_SKIP + 1 skipped keys.
  const Case cases[] = {
      {"empty", {}, AsyncError::Malformed},
      {"version byte only", {0x01}, AsyncError::Malformed},
      {"eight header bytes", Bytes(8, 0x01), AsyncError::Malformed},
      {"nine bytes of version 2", {0x02, 0, 0, 0, 0, 0, 0, 0, 0}, AsyncError::Malformed},
      {"version 2 frame", v2, AsyncError::Malformed},
      {"header only, index 0", frame_at(0, {}), AsyncError::Replay},
      {"header only, next index", frame_at(4, {}), AsyncError::Decrypt},
      {"flipped tag", flipped_tag, AsyncError::Decrypt},
      {"forged skipped frame", forged_late, AsyncError::Decrypt},
      {"index rewritten", swapped_index, AsyncError::Decrypt},
      {"replay", frames[3], AsyncError::Replay},
      {"far ahead", frame_at(4 + MAX_SKIP + 1, Bytes(20, 0)), AsyncError::TooManySkipped},
  };
  // One snapshot taken before the loop. Every refusal must leave the key, index and skipped store
  // identical.
  const Fingerprint before(rx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rx.open(c.frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(Fingerprint(rx), before);
  }
  // The genuine frames, late and in order, still open.
  for (const std::size_t i : {1, 2, 4, 5}) {
    auto pt = rx.open(frames[i]);
    ASSERT_TRUE(pt) << i;
    EXPECT_EQ(text(*pt), "m" + std::to_string(i));
  }
  // And a fresh receiver opens with the same header-only frame at index 0 as Decrypt.
  RecvChain fresh = receiver();
  EXPECT_EQ(fresh.open(frame_at(0, {})).error(), AsyncError::Decrypt);
}

TEST_F(ChainTest, OtherRootOrSenderCannotOpen) {
  const auto frames = seal_n(1);
  Bytes32 bob;
  random_bytes(bob);
  // Both the identity and the root feed the initial chain key, so a change to either gives
  // Decrypt.
  RecvChain wrong_id = RecvChain::from_root(root, bob);
  RecvChain wrong_root = RecvChain::from_root(Secret<32>::random(), alice);
  EXPECT_EQ(wrong_id.open(frames[0]).error(), AsyncError::Decrypt);
  EXPECT_EQ(wrong_root.open(frames[0]).error(), AsyncError::Decrypt);
}

TEST_F(ChainTest, RestoredChainOpensForwardButNotBehind) {
  const auto frames = seal_n(4);
  RecvChain rx = receiver();
  ASSERT_TRUE(rx.open(frames[0]));
  ASSERT_TRUE(rx.open(frames[2]));  // key for 1 is held, but only in memory
  ChainState s = rx.state();
  // The saved state holds only the chain key and the next index (3). Key 1 lived in the skipped
  // store, which is not restored, so frame 1 now reads as Replay.
  RecvChain restored = RecvChain::from_state(std::move(s.ck), s.index);
  EXPECT_EQ(restored.open(frames[1]).error(), AsyncError::Replay);
  EXPECT_TRUE(restored.open(frames[3]));
}

TEST_F(ChainTest, CloneIsDeep) {
  const auto frames = seal_n(3);
  RecvChain rx = receiver();
  ASSERT_TRUE(rx.open(frames[1]));  // holds the key for 0
  // clone must copy the skipped store. Spending key 0 in the copy leaves the original's key 0 in
  // place.
  RecvChain copy = rx.clone();
  ASSERT_TRUE(copy.open(frames[0]));
  ASSERT_TRUE(copy.open(frames[2]));
  EXPECT_EQ(rx.skipped_count(), 1u);
  EXPECT_TRUE(rx.open(frames[0]));
  EXPECT_TRUE(rx.open(frames[2]));
}

TEST_F(ChainTest, ReseedDependsOnEveryInput) {
  const ChainKey ck = Secret<32>::random();
  const HybridSecret ss = HybridSecret::random();
  BundleId id;
  random_bytes(id);
  // The reseed key must differ from ck and must not be all zero. A one-bit change in ck, in either
  // half of the hybrid secret, or in the bundle id must change it.
  const ChainKey base = pcs_reseed_key(ck, ss, id);
  EXPECT_FALSE(base == ck);
  EXPECT_FALSE(ct::is_zero(base.view()));

  ChainKey ck2 = ck.clone();
  ck2.data()[31] ^= 1;
  HybridSecret ss_dh = ss.clone(), ss_kem = ss.clone();
  ss_dh.data()[0] ^= 1;    // X25519 half
  ss_kem.data()[63] ^= 1;  // ML-KEM half
  BundleId id2 = id;
  id2[15] ^= 1;
  EXPECT_FALSE(pcs_reseed_key(ck2, ss, id) == base);
  EXPECT_FALSE(pcs_reseed_key(ck, ss_dh, id) == base);
  EXPECT_FALSE(pcs_reseed_key(ck, ss_kem, id) == base);
  EXPECT_FALSE(pcs_reseed_key(ck, ss, id2) == base);
  // The bundle id comes before the hybrid secret in the MAC input.
  EXPECT_TRUE(base == hmac32(ck.view(), {as_bytes("quenlix/v1/async/pcs-mixin"), id, ss.view()}));
}

TEST_F(ChainTest, MixInOnBothEndsKeepsTheConversationGoing) {
  SendChain tx = sender();
  RecvChain rx = receiver();
  ASSERT_TRUE(rx.open(*tx.seal_next(as_bytes("before"))));
  const HybridSecret ss = HybridSecret::random();
  BundleId id{};
  // stale keeps the pre-mix state. Both ends mix the same secret and id after the same single
  // frame, so only rx stays in step.
  RecvChain stale = rx.clone();
  tx.pcs_mix_in(ss, id);
  rx.pcs_mix_in(ss, id);
  const Bytes after = *tx.seal_next(as_bytes("after"));
  EXPECT_EQ(stale.open(after).error(), AsyncError::Decrypt) << "a pre-mix state must lose the chain";
  auto pt = rx.open(after);
  ASSERT_TRUE(pt);
  EXPECT_EQ(text(*pt), "after");
}

TEST_F(ChainTest, OpenMixedCommitsOnlyOnSuccess) {
  SendChain tx = sender();
  const Bytes f0 = *tx.seal_next(as_bytes("zero"));
  const HybridSecret ss = HybridSecret::random();
  const BundleId id{1};
  // The sender mixes after sealing index 0, so f1 is the first frame under the reseeded chain.
  tx.pcs_mix_in(ss, id);
  const Bytes f1 = *tx.seal_next(as_bytes("one"));
  const Bytes f2 = *tx.seal_next(as_bytes("two"));

  RecvChain rx = receiver();
  const Fingerprint before(rx);
  // Mixed at index 0 where the sender mixed at index 1: nothing opens, nothing moves.
  EXPECT_EQ(rx.open_mixed(f1, ss, id).error(), AsyncError::Decrypt);
  EXPECT_EQ(rx.open_mixed(f0, ss, id).error(), AsyncError::Decrypt);
  EXPECT_EQ(Fingerprint(rx), before);
  ASSERT_TRUE(rx.open(f0));
  // At index 1 the mixed open succeeds and the reseed is committed, so f2 opens with plain open.
  ASSERT_TRUE(rx.open_mixed(f1, ss, id));
  ASSERT_TRUE(rx.open(f2)) << "the re-seeded chain must be kept";
}

// A chain never moves past the last index: a forged saved state is the only
// way there, and it must neither wrap nor abort.
TEST_F(ChainTest, IndicesNeverWrap) {
  // A chain at LAST_INDEX is exhausted. Sealing fails without changing the index or the chain key.
  SendChain last = SendChain::from_state(Secret<32>::random(), LAST_INDEX);
  EXPECT_TRUE(last.exhausted());
  const Bytes ck = to_bytes(last.state().ck.view());
  EXPECT_FALSE(last.seal_next(as_bytes("x")));
  EXPECT_EQ(last.next_index(), LAST_INDEX);
  EXPECT_EQ(to_bytes(last.state().ck.view()), ck);

  const ChainKey ck0 = Secret<32>::random();
  // One index before the end, exactly one frame can be sealed. The receiver opens it and then also
  // sits at LAST_INDEX.
  SendChain tx = SendChain::from_state(ck0.clone(), LAST_INDEX - 1);
  RecvChain rx = RecvChain::from_state(ck0.clone(), LAST_INDEX - 1);
  const Bytes final_frame = *tx.seal_next(as_bytes("last one"));
  EXPECT_TRUE(tx.exhausted());
  EXPECT_FALSE(tx.seal_next({}));
  ASSERT_TRUE(rx.open(final_frame));
  EXPECT_EQ(rx.next_index(), LAST_INDEX);
  // A frame claiming LAST_INDEX is refused as TooManySkipped, not Decrypt, and the index stays
  // put.
  EXPECT_EQ(rx.open(frame_at(LAST_INDEX, Bytes(16, 0))).error(), AsyncError::TooManySkipped);
  EXPECT_EQ(rx.next_index(), LAST_INDEX);
}

// The skipped store is capped as a whole; the oldest keys go first and a
// full MAX_SKIP gap always fits.
TEST_F(ChainTest, SkippedStoreDropsTheOldestKeysBeyondItsCap) {
  // Fresh sender. Frames 0..6002 are sealed in order, and only the indices in wanted are kept.
  SendChain tx = sender();
  // Three full gaps: 0..1999, 2001..4000 and 4002..6001 are passed over.
  const std::uint64_t opened[] = {2000, 4001, 6002};
  const std::set<std::uint64_t> wanted = {5, 1999, 2000, 2001, 4001, 6001, 6002};
  std::map<std::uint64_t, Bytes> kept;
  for (std::uint64_t i = 0; i <= 6002; ++i) {
    Bytes f = *tx.seal_next(as_bytes(std::to_string(i)));
    if (wanted.contains(i)) kept.emplace(i, std::move(f));
  }
  RecvChain rx = receiver();
  // Each open skips 2000 keys, 6000 in total, so the store ends at its cap. Keys 5 and 1999 from
  // the first gap are evicted, while 2001 and 6001 remain. Eviction is oldest first, and the
  // newest full gap always fits.
  for (const std::uint64_t i : opened) ASSERT_TRUE(rx.open(kept[i])) << i;
  EXPECT_EQ(rx.skipped_count(), MAX_SKIPPED_KEYS);
  EXPECT_EQ(rx.open(kept[5]).error(), AsyncError::Replay);
  EXPECT_EQ(rx.open(kept[1999]).error(), AsyncError::Replay);
  EXPECT_TRUE(rx.open(kept[2001]));
  EXPECT_TRUE(rx.open(kept[6001]));
}

TEST(AsyncErrorTest, RendersTheVariantName) {
  // to_string returns each enumerator's own name.
  EXPECT_EQ(to_string(AsyncError::Malformed), "Malformed");
  EXPECT_EQ(to_string(AsyncError::Replay), "Replay");
  EXPECT_EQ(to_string(AsyncError::TooManySkipped), "TooManySkipped");
  EXPECT_EQ(to_string(AsyncError::Decrypt), "Decrypt");
}

}  // namespace
}  // namespace quenlix::sendchain
