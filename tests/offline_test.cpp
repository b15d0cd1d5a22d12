// offline_test.cpp: envelopes, tokens, prekey blobs and the recipient's
// all-or-nothing ingest.
#include <gtest/gtest.h>

#include <set>

#include "quenlix/offline.hpp"

namespace quenlix::offline {
namespace {

using sendchain::AsyncError;

// Prekeys issued in these tests expire at EXPIRY; publish checks each bundle at EXPIRY - 1, and
// the prune test shows that an expiry equal to now is already due.
constexpr std::uint64_t EXPIRY = 1'900'000'000;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// True when needle occurs anywhere in haystack; the tests use it to show that a bundle id never
// appears in clear in a blob or an envelope.
bool contains(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// seal_envelope builds an envelope around any inner plaintext, straight from
// the published layout: seq || seal(env_key, env_nonce(seq), seq, pad(inner)).
Bytes seal_envelope(const Secret<32>& env_key, std::uint64_t seq, ByteView inner) {
  // The 8-byte big-endian seq is both the clear prefix and the associated data, and the nonce is
  // derived from it, so changing any seq byte makes the open fail (the "flipped seq" case).
  ByteArray<8> s;
  store_u64_be(s.data(), seq);
  return concat({s, crypto::seal(env_key, env_nonce(env_key, seq), s, pad::pad(inner))});
}

// Fingerprint is everything a refused envelope must leave alone.
struct Fingerprint {
  // The fields are the chain key bytes, the next index, the count of skipped keys and every
  // exported prekey, which together are the recipient state an ingest could change.
  Bytes ck;
  std::uint64_t next_index;
  std::size_t skipped;
  std::vector<Bytes> prekeys;
  explicit Fingerprint(const RecipientOffline& r)
      : ck(to_bytes(r.state().ck.view())), next_index(r.state().index), skipped(r.chain().skipped_count()) {
    for (const SecretBytes& p : r.export_prekeys()) prekeys.push_back(to_bytes(p.view()));
  }
  // The defaulted comparison checks all four fields member by member, so a single changed prekey
  // or chain step makes two fingerprints unequal.
  bool operator==(const Fingerprint&) const = default;
};

// tx and rx are the two ends of Alice's direction, both derived from root and Alice's key, so
// whatever tx composes rx can ingest in order; env_key is derived separately so that tests can
// forge envelopes under the real key.
struct OfflineTest : ::testing::Test {
  Secret<32> root = Secret<32>::random();
  identity::Identity alice = identity::Identity::generate();
  identity::Identity bob = identity::Identity::generate();
  SenderOffline tx{root, alice.public_key()};
  RecipientOffline rx{root, alice.public_key()};
  Secret<32> env_key = envelope_key(root, alice.public_key());

  // publish issues prekeys at Bob's side and returns the bundles Alice gets
  // through the sealed blobs.
  std::vector<prekey::PrekeyBundle> publish(std::size_t n) {
    const Secret<32> seal_key = prekey_seal_key(root, bob.public_key());
    std::vector<prekey::PrekeyBundle> out;
    // rx issues the bundles, signed by Bob's identity, and each one is sealed and opened again, so
    // tests get exactly what Alice would after fetching the blob.
    for (const auto& b : rx.issue_prekeys(bob, n, EXPIRY)) {
      auto opened = open_bundle(seal_key, prekey_blob(seal_key, b));
      EXPECT_TRUE(opened && opened->verify(bob.public_key(), EXPIRY - 1));
      out.push_back(std::move(*opened));
    }
    return out;
  }
};

TEST(Derivations, EpochsAndSeparatedTokensAndKeys) {
  // Epochs are 3600-second buckets: seconds 0 to 3599 fall in epoch 0, and 3600 starts epoch 1.
  EXPECT_EQ(epoch_of(0), 0u);
  EXPECT_EQ(epoch_of(3599), 0u);
  EXPECT_EQ(epoch_of(3600), 1u);

  const Secret<32> r1 = Secret<32>::random(), r2 = Secret<32>::random();
  Bytes32 a, b;
  random_bytes(a);
  random_bytes(b);
  // Two 16-byte media ids that differ only in their first byte, so the media tokens must depend on
  // the whole id.
  const Bytes16 m1{1}, m2{2};
  const auto k1 = envelope_key(r1, a);
  // Every family, direction, epoch, root and index gives its own value.
  const std::vector<std::pair<const char*, Bytes>> values = {
      {"mbx a e0", to_bytes(mailbox_token(r1, a, 0))},
      {"mbx b e0", to_bytes(mailbox_token(r1, b, 0))},
      {"mbx a e1", to_bytes(mailbox_token(r1, a, 1))},
      {"mbx a e0 r2", to_bytes(mailbox_token(r2, a, 0))},
      {"prekey a e0", to_bytes(prekey_token(r1, a, 0))},
      {"prekey b e0", to_bytes(prekey_token(r1, b, 0))},
      {"prekey a e1", to_bytes(prekey_token(r1, a, 1))},
      {"prekey a e0 r2", to_bytes(prekey_token(r2, a, 0))},
      {"seal a", to_bytes(prekey_seal_key(r1, a).view())},
      {"seal b", to_bytes(prekey_seal_key(r1, b).view())},
      {"env a", to_bytes(k1.view())},
      {"env b", to_bytes(envelope_key(r1, b).view())},
      {"env a r2", to_bytes(envelope_key(r2, a).view())},
      {"media m1 0", to_bytes(media_chunk_token(m1, 0))},
      {"media m1 1", to_bytes(media_chunk_token(m1, 1))},
      {"media m2 0", to_bytes(media_chunk_token(m2, 0))},
      {"env nonce 0", to_bytes(env_nonce(k1, 0))},
      {"env nonce 1", to_bytes(env_nonce(k1, 1))},
      {"nonce12 other label", to_bytes(nonce12(k1, "quenlix/v1/prekey-nonce", ByteArray<8>{}))},
      {"nonce12 other tail", to_bytes(nonce12(k1, "quenlix/v1/env-nonce", ByteArray<8>{1}))},
  };
  // Each value must be non-zero, and inserting it into seen must succeed, so any two derivations
  // that collide are caught and named.
  std::set<Bytes> seen;
  for (const auto& [name, v] : values) {
    EXPECT_FALSE(ct::is_zero(v)) << name;
    EXPECT_TRUE(seen.insert(v).second) << name << " collides";
  }
  // The MAC input is ctx || id || epoch, the nonce the first 12 bytes.
  ByteArray<8> e7;
  // Epoch 7 as 8 big-endian bytes, the same encoding the token derivation appends after the
  // context label and the id.
  store_u64_be(e7.data(), 7);
  EXPECT_EQ(mailbox_token(r1, a, 7), crypto::hmac_sha256(r1.view(), {as_bytes("quenlix/v1/mbx/loc"), a, e7}).array());
  const ByteArray<8> zero{};
  // With seq 0 the tail is eight zero bytes, and the nonce is the first 12 of the 32 MAC bytes.
  const Secret<32> full = crypto::hmac_sha256(k1.view(), {as_bytes("quenlix/v1/env-nonce"), zero});
  EXPECT_EQ(to_bytes(env_nonce(k1, 0)), Bytes(full.data(), full.data() + 12));
}

TEST_F(OfflineTest, EnvelopeIsTheSealedPaddedFrameUnderItsSeq) {
  // A SendChain built from the same root and key advances in step with tx, so at each seq it seals
  // the same frame that tx wraps behind the MIX_NONE flag byte.
  sendchain::SendChain chain = sendchain::SendChain::from_root(root, alice.public_key());
  for (std::uint64_t seq = 0; seq < 2; ++seq) {
    const Bytes env = *tx.compose(as_bytes("hi"));
    const Bytes frame = *chain.seal_next(as_bytes("hi"));
    EXPECT_EQ(env, seal_envelope(env_key, seq, concat({Bytes{MIX_NONE}, frame})));
  }
  // Deterministic without a bundle: a rebuilt sender gives the same bytes.
  auto s = tx.state();
  // Composing without a bundle is deterministic: two senders at the same key and index give
  // identical bytes, which is what makes a retry after a restore byte-identical.
  SenderOffline again = SenderOffline::from_state(root, alice.public_key(), s.ck.clone(), s.index);
  EXPECT_EQ(*tx.compose(as_bytes("x")), *again.compose(as_bytes("x")));
}

TEST_F(OfflineTest, PrekeyBlobHidesTheBundleIdAndRefusesAnyChange) {
  const Secret<32> seal_key = prekey_seal_key(root, bob.public_key());
  const auto bundles = rx.issue_prekeys(bob, 1, EXPIRY);
  const Bytes blob = prekey_blob(seal_key, bundles[0]);
  ASSERT_EQ(blob.size(), PREKEY_BLOB_LEN);
  EXPECT_FALSE(contains(blob, bundles[0].id));
  const auto opened = open_bundle(seal_key, blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bundles[0]);
  EXPECT_TRUE(opened->verify(bob.public_key(), EXPIRY - 1));

  // A zeroed seal key must not open the blob.
  EXPECT_FALSE(open_bundle(Secret<32>{}, blob));
  // Flipping bit 0x20 at every position in turn, prefix included, must make the open fail.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes t = blob;
    t[i] ^= 0x20;
    ASSERT_FALSE(open_bundle(seal_key, t)) << "byte " << i;
  }
  // Blobs cut to nothing, to 12 or 13 bytes, or to one byte short are refused before or during the
  // open.
  for (const std::size_t len : {std::size_t{0}, std::size_t{12}, std::size_t{13}, blob.size() - 1}) {
    EXPECT_FALSE(open_bundle(seal_key, ByteView(blob).first(len))) << len;
  }
  // A bundle sealed correctly but under a nonce its id does not give.
  crypto::Nonce other{9};
  // The bundle is sealed validly under seal_key but with a freely chosen nonce; open_bundle
  // refuses it, so the nonce must be the one derived from the bundle's id.
  const Bytes resealed = concat({other, crypto::seal(seal_key, other, {}, bundles[0].to_bytes())});
  EXPECT_FALSE(open_bundle(seal_key, resealed));
}

TEST_F(OfflineTest, ThreeMessagesOneMixedInOrder) {
  const auto bundles = publish(3);
  // Only e0 carries a bundle. Opening it uses up that prekey, so the outstanding count drops from
  // 3 to 2.
  const Bytes e0 = *tx.compose(as_bytes("hello bob"), &bundles[0]);
  const Bytes e1 = *tx.compose(as_bytes("second"));
  const Bytes e2 = *tx.compose(as_bytes("third"));
  EXPECT_FALSE(contains(e0, bundles[0].id)) << "the bundle id must not travel in clear";
  std::vector<std::string> got;
  for (const Bytes& e : {e0, e1, e2}) got.push_back(text(*rx.ingest(e)));
  EXPECT_EQ(got, (std::vector<std::string>{"hello bob", "second", "third"}));
  EXPECT_EQ(rx.prekeys_outstanding(), 2u);
  EXPECT_FALSE(rx.holds_prekey(bundles[0].id));
  // Replaying e0 fails at the prekey lookup, which reports unknown_prekey, not a chain replay.
  EXPECT_EQ(rx.ingest(e0).error(), OfflineError::unknown_prekey()) << "the prekey is gone";
}

// The header re-seeds the chain at its own index, so the envelope before it
// must be opened first; out of order it fails and burns nothing.
TEST_F(OfflineTest, MixedEnvelopeOpensOnlyAfterItsPredecessor) {
  const auto bundles = publish(1);
  const Bytes e0 = *tx.compose(as_bytes("zero"));
  const Bytes e1 = *tx.compose(as_bytes("one"), &bundles[0]);
  const Bytes e2 = *tx.compose(as_bytes("two"));

  const Fingerprint before(rx);
  // e1's header re-seeds the chain at index 1, so before e0 is opened both e1 and e2 fail with
  // Decrypt and the fingerprint shows nothing changed.
  EXPECT_EQ(rx.ingest(e1).error(), OfflineError::chain_error(AsyncError::Decrypt));
  EXPECT_EQ(rx.ingest(e2).error(), OfflineError::chain_error(AsyncError::Decrypt));
  EXPECT_EQ(Fingerprint(rx), before);
  EXPECT_EQ(text(*rx.ingest(e0)), "zero");
  EXPECT_EQ(text(*rx.ingest(e1)), "one");
  // Opening e1 used the only prekey, leaving none outstanding.
  EXPECT_EQ(rx.prekeys_outstanding(), 0u);
  EXPECT_EQ(text(*rx.ingest(e2)), "two");
}

TEST_F(OfflineTest, EveryRefusedBlobLeavesTheRecipientExactlyAsItWas) {
  const auto bundles = publish(2);
  const Bytes genuine0 = *tx.compose(as_bytes("m0"));
  // Index 0 is consumed here, so mixed travels as seq 1 and later as seq 2.
  ASSERT_TRUE(rx.ingest(genuine0));
  const Bytes mixed = *tx.compose(as_bytes("mixed"), &bundles[0]);
  const Bytes later = *tx.compose(as_bytes("later"));

  // Inner plaintext of the genuine mixed envelope, for forgeries that
  // imitate it under the right envelope key.
  Bytes padded = *crypto::open(env_key, env_nonce(env_key, 1), ByteView(mixed).first(8), ByteView(mixed).subspan(8));
  const Bytes inner = to_bytes(*pad::unpad(padded));
  ASSERT_EQ(inner[0], MIX_PRESENT);
  // Inner layout: one flag byte, MIX_HEADER_LEN header bytes, then the chain frame.
  const ByteView header = ByteView(inner).subspan(1, prekey::MIX_HEADER_LEN);
  const ByteView frame = ByteView(inner).subspan(1 + prekey::MIX_HEADER_LEN);

  Bytes bad_frame = to_bytes(frame);
  bad_frame.back() ^= 1;
  Bytes other_eph = to_bytes(header);
  other_eph[20] ^= 1;  // the hybrid secret no longer matches the sender's
  Bytes zero_eph = to_bytes(header);
  // Bytes 16 to 47 of the header are zeroed; that case expects malformed, so an all-zero value
  // there is refused before any key agreement.
  std::fill(zero_eph.begin() + 16, zero_eph.begin() + 48, 0);
  Bytes unknown_id = to_bytes(header);
  // Flipping the header's first byte changes the bundle id, so the lookup gives unknown_prekey.
  unknown_id[0] ^= 1;
  Bytes flipped_body = mixed;
  // Byte 100 lies inside the sealed body; byte 7 is the last byte of the big-endian seq, which
  // feeds both the nonce and the associated data.
  flipped_body[100] ^= 1;
  Bytes flipped_seq = mixed;
  flipped_seq[7] ^= 1;
  // This composes correctly, but at over MAX_BLOB bytes the ingest must refuse it on length alone.
  const Bytes oversized = *tx.compose(Bytes(70000, 'x'));
  ASSERT_GT(oversized.size(), MAX_BLOB);

  struct Case {
    const char* name;
    Bytes blob;
    OfflineError error;
  };
  const OfflineError malformed = OfflineError::malformed();
  const Case cases[] = {
      {"empty", {}, malformed},
      {"7 bytes", Bytes(7, 0), malformed},
      {"8 zero bytes", Bytes(8, 0), malformed},
      {"24 zero bytes", Bytes(24, 0), malformed},
      {"valid but over MAX_BLOB", oversized, malformed},
      {"MAX_BLOB + 1 of garbage", Bytes(MAX_BLOB + 1, 0), malformed},
      {"flipped body", flipped_body, malformed},
      {"flipped seq", flipped_seq, malformed},
      {"truncated", Bytes(mixed.begin(), mixed.end() - 1), malformed},
      {"other envelope key", seal_envelope(Secret<32>::random(), 1, inner), malformed},
      {"empty inner", seal_envelope(env_key, 1, {}), malformed},
      {"bad length frame", concat({ByteArray<8>{}, crypto::seal(env_key, env_nonce(env_key, 0), ByteArray<8>{}, Bytes{0, 0, 1, 0, 0})}), malformed},
      {"mix flag 2", seal_envelope(env_key, 1, concat({Bytes{0x02}, ByteView(inner).subspan(1)})), malformed},
      {"truncated header", seal_envelope(env_key, 1, ByteView(inner).first(1 + 1000)), malformed},
      {"zero ephemeral key", seal_envelope(env_key, 1, concat({Bytes{1}, zero_eph, frame})), malformed},
      {"unknown bundle id", seal_envelope(env_key, 1, concat({Bytes{1}, unknown_id, frame})), OfflineError::unknown_prekey()},
      {"forged frame behind a genuine header", seal_envelope(env_key, 1, concat({Bytes{1}, header, bad_frame})), OfflineError::chain_error(AsyncError::Decrypt)},
      {"other ephemeral key", seal_envelope(env_key, 1, concat({Bytes{1}, other_eph, frame})), OfflineError::chain_error(AsyncError::Decrypt)},
      {"genuine frame without its header", seal_envelope(env_key, 1, concat({Bytes{0}, frame})), OfflineError::chain_error(AsyncError::Decrypt)},
      {"later envelope first", later, OfflineError::chain_error(AsyncError::Decrypt)},
      {"replay", genuine0, OfflineError::chain_error(AsyncError::Replay)},
  };
  // One fingerprint taken before every case is compared after each refusal, so no case may leave
  // any residue that a later case would see.
  const Fingerprint before(rx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rx.ingest(c.blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(Fingerprint(rx), before);
  }
  // After all the refusals, the genuine envelopes still open in order and the prekey is used only
  // now, leaving one outstanding.
  EXPECT_EQ(text(*rx.ingest(mixed)), "mixed");
  EXPECT_EQ(rx.prekeys_outstanding(), 1u);
  EXPECT_EQ(text(*rx.ingest(later)), "later");
  // The prekey is now gone, so the same envelope fails at the lookup.
  EXPECT_EQ(rx.ingest(mixed).error(), OfflineError::unknown_prekey());
}

TEST_F(OfflineTest, EnvelopeLengthsRevealOnlyTheBucket) {
  const auto bundles = publish(1);
  const Bytes one = *tx.compose(Bytes(1, 'a'));
  const Bytes hundred = *tx.compose(Bytes(100, 'a'));
  // Bodies of 1, 100 and 226 bytes share one bucket: 280 = 24 + 256. The mixed envelope of 114
  // bytes is 1304 = 24 + 5 * 256, since the header fills its bucket.
  const Bytes longest_short = *tx.compose(Bytes(226, 'a'));
  const Bytes mixed = *tx.compose(Bytes(114, 'a'), &bundles[0]);
  EXPECT_EQ(one.size(), hundred.size());
  EXPECT_EQ(one.size(), 280u);
  EXPECT_EQ(longest_short.size(), 280u);
  EXPECT_EQ(mixed.size(), 1304u);
  // For each length, envelope_len predicts what compose produces, and every size is 24 plus a
  // whole number of 256-byte blocks.
  for (const std::size_t n : {0, 1, 100, 227, 1000, 5000}) {
    const Bytes e = *tx.compose(Bytes(n, 'b'));
    EXPECT_EQ(e.size(), envelope_len(n, false));
    EXPECT_EQ((e.size() - 24) % 256, 0u) << n;
  }
}

TEST_F(OfflineTest, ExhaustedSenderComposesNothingAndBurnsNoBundle) {
  const auto bundles = publish(1);
  // A sender at LAST_INDEX cannot compose, with or without a bundle; its key and next seq stay as
  // they were.
  SenderOffline last = SenderOffline::from_state(root, alice.public_key(), Secret<32>::random(), sendchain::LAST_INDEX);
  const Bytes ck = to_bytes(last.state().ck.view());
  EXPECT_FALSE(last.compose(as_bytes("x")));
  EXPECT_FALSE(last.compose(as_bytes("x"), &bundles[0]));
  EXPECT_EQ(to_bytes(last.state().ck.view()), ck);
  EXPECT_EQ(last.next_seq(), sendchain::LAST_INDEX);

  prekey::PrekeyBundle broken = bundles[0];
  // A bundle whose KEM key is cut to 100 bytes makes compose fail without moving tx's chain key.
  broken.kem_ek.resize(100);
  const auto s = tx.state();
  EXPECT_FALSE(tx.compose(as_bytes("x"), &broken));
  EXPECT_TRUE(tx.state().ck == s.ck);
}

TEST_F(OfflineTest, PrekeyStoreExportImportAndPrune) {
  (void)rx.issue_prekeys(bob, 3, EXPIRY);
  (void)rx.issue_prekeys(bob, 1, EXPIRY + 1);
  const auto exported = rx.export_prekeys();
  ASSERT_EQ(exported.size(), 4u);
  // Exported prekeys are sorted in ascending order of their 16-byte id prefix, and each adjacent
  // pair must be strictly ordered.
  for (std::size_t i = 1; i < exported.size(); ++i) {
    EXPECT_TRUE(std::lexicographical_compare(exported[i - 1].data(), exported[i - 1].data() + 16,
                                             exported[i].data(), exported[i].data() + 16));
  }

  RecipientOffline other{root, alice.public_key()};
  const Bytes garbage(prekey::PREKEY_LEN - 1, 7);
  SecretBytes same_id_new_expiry = exported[0].clone();
  // The 8 bytes after the 16-byte id are the expiry, big-endian; this copy keeps the id and sets
  // expiry 5.
  store_u64_be(same_id_new_expiry.data() + 16, 5);
  const std::vector<ByteView> items = {exported[0].view(), garbage, exported[1].view(), exported[2].view(),
                                       exported[3].view(), same_id_new_expiry.view()};
  other.import_prekeys(items);
  // Six slices give four distinct ids: the short garbage slice is skipped, and the later slice
  // with the repeated id replaces the earlier one.
  EXPECT_EQ(other.prekeys_outstanding(), 4u) << "garbage skipped, the repeated id replaced";
  other.prune_prekeys(5);
  EXPECT_EQ(other.prekeys_outstanding(), 3u) << "the replacement's expiry 5 is due at 5";

  // Three prekeys expire at EXPIRY and are pruned at EXPIRY; the one with EXPIRY + 1 survives
  // until the next prune.
  rx.prune_prekeys(EXPIRY);
  EXPECT_EQ(rx.prekeys_outstanding(), 1u) << "expiry == now is pruned, now + 1 is kept";
  rx.prune_prekeys(EXPIRY + 1);
  EXPECT_EQ(rx.prekeys_outstanding(), 0u);
}

TEST(OfflineErrorTest, RendersTheVariantWithTheInnerError) {
  EXPECT_EQ(to_string(OfflineError::malformed()), "Malformed");
  EXPECT_EQ(to_string(OfflineError::unknown_prekey()), "UnknownPrekey");
  EXPECT_EQ(to_string(OfflineError::chain_error(AsyncError::Replay)), "Chain(Replay)");
  // Chain errors compare equal only when their inner AsyncError matches.
  EXPECT_NE(OfflineError::chain_error(AsyncError::Replay), OfflineError::chain_error(AsyncError::Decrypt));
}

}  // namespace
}  // namespace quenlix::offline
