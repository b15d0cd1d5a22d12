// offline_flow_test.cpp: one offline conversation end to end, the way an
// application runs it, through a real relay: prekeys published and fetched,
// three messages queued (the first with a mix-in), a crash before the relay
// acknowledged, a restore and a byte-identical retry, and the recipient
// reading each message exactly once.
#include <gtest/gtest.h>

#include "quenlix/offline.hpp"
#include "quenlix/outbox.hpp"
#include "quenlix/relay.hpp"

namespace quenlix {
namespace {

using outbox::OfflineChannel;

constexpr std::uint8_t DIFFICULTY = 6;  // cheap proofs of work: the flow is under test, not the relay
constexpr std::uint64_t T0 = 1'765'000'000 - 1'765'000'000 % 3600 + 3000;  // ten minutes before an hour turns

std::vector<std::string> texts(const std::vector<Bytes>& v) {
  std::vector<std::string> out;
  for (const Bytes& b : v) out.emplace_back(b.begin(), b.end());
  return out;
}

// deposit hands one blob to the relay over the wire encoding; true when the
// relay accepted it.
bool deposit(relay::Relay& r, const Bytes32& token, ByteView blob, std::uint64_t now) {
  const auto req = relay::build_deposit(nullptr, token, now, blob, DIFFICULTY);
  if (!req) return false;
  auto parsed = relay::parse_request(relay::encode_request(*req, blob));
  if (!parsed) return false;
  return r.try_deposit(parsed->request, std::move(parsed->blob), now).has_value();
}

// pull takes everything under a token, as the client decodes it.
std::vector<Bytes> pull(relay::Relay& r, const Bytes32& token, std::uint64_t now) {
  const auto req = relay::build_pull(nullptr, token, now, DIFFICULTY);
  if (!req) return {};
  auto parsed = relay::parse_request(relay::encode_request(*req, {}));
  if (!parsed) return {};
  auto blobs = r.try_pull(parsed->request, now);
  if (!blobs) return {};
  return relay::decode_blobs(relay::encode_blobs(*blobs));
}

TEST(OfflineFlow, ThroughARelayWithACrashBeforeTheAcknowledgement) {
  relay::RelayPolicy policy = relay::RelayPolicy::open();
  policy.pow_difficulty = DIFFICULTY;
  relay::Relay relay_store(std::move(policy));

  const auto alice = identity::Identity::generate();
  const auto bob = identity::Identity::generate();
  const Secret<32> root = Secret<32>::random();  // from their friend request
  OfflineChannel alice_ch(root, alice.public_key(), bob.public_key());
  OfflineChannel bob_ch(root, bob.public_key(), alice.public_key());

  // Bob publishes three prekeys, sealed for Alice, under his prekey token.
  const Secret<32> seal_key = offline::prekey_seal_key(root, bob.public_key());
  const auto bundles = bob_ch.issue_prekeys(bob, 3, T0 + 7 * 24 * 3600);
  const Bytes32 prekey_token = offline::prekey_token(root, bob.public_key(), offline::epoch_of(T0));
  for (const auto& b : bundles) {
    const Bytes blob = offline::prekey_blob(seal_key, b);
    for (const auto& other : bundles) {
      EXPECT_EQ(std::search(blob.begin(), blob.end(), other.id.begin(), other.id.end()), blob.end());
    }
    ASSERT_TRUE(deposit(relay_store, prekey_token, blob, T0));
  }

  // Alice fetches one, opens and verifies it, and queues three messages.
  const auto fetched = pull(relay_store, offline::prekey_token(root, bob.public_key(), offline::epoch_of(T0 + 5)), T0 + 5);
  ASSERT_EQ(fetched.size(), 3u);
  auto bundle = offline::open_bundle(seal_key, fetched[0]);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->verify(bob.public_key(), T0 + 5));
  ASSERT_TRUE(alice_ch.queue(as_bytes("hello bob"), &*bundle));
  ASSERT_TRUE(alice_ch.queue(as_bytes("are you there?")));
  ASSERT_TRUE(alice_ch.queue(as_bytes("call me when you're back")));
  const SecretBytes snap = alice_ch.snapshot();

  // Every envelope reaches the relay, but Alice crashes before she records
  // a single acknowledgement.
  const std::uint64_t t1 = T0 + 10;
  const Bytes32 box1 = offline::mailbox_token(root, alice.public_key(), offline::epoch_of(t1));
  std::vector<Bytes> first_try;
  for (const auto& p : alice_ch.pending()) {
    first_try.push_back(to_bytes(p.blob));
    ASSERT_TRUE(deposit(relay_store, box1, p.blob, t1));
  }

  // After the restart, in the next hour, the restored outbox holds the same
  // bytes; she deposits them again and this time records the acknowledgements.
  const std::uint64_t t2 = T0 + 700;
  ASSERT_NE(offline::epoch_of(t2), offline::epoch_of(t1));
  auto restored = OfflineChannel::restore(root, alice.public_key(), bob.public_key(), t2, snap.view());
  ASSERT_TRUE(restored);
  std::vector<std::pair<std::uint64_t, Bytes>> retry;
  for (const auto& p : restored->pending()) retry.emplace_back(p.seq, to_bytes(p.blob));
  ASSERT_EQ(retry.size(), 3u);
  const Bytes32 box2 = offline::mailbox_token(root, alice.public_key(), offline::epoch_of(t2));
  for (std::size_t i = 0; i < retry.size(); ++i) {
    EXPECT_EQ(retry[i].second, first_try[i]) << "a retry must be byte-identical";
    ASSERT_TRUE(deposit(relay_store, box2, retry[i].second, t2));
    restored->mark_delivered(retry[i].first);
  }
  EXPECT_EQ(restored->pending_count(), 0u);

  // Bob pulls Alice's mailbox for the current and the previous hour and reads
  // each message once, in order; the prekey she used is gone.
  const std::uint64_t t3 = T0 + 800;
  std::vector<Bytes> pulled = pull(relay_store, offline::mailbox_token(root, alice.public_key(), offline::epoch_of(t3) - 1), t3);
  const auto current = pull(relay_store, offline::mailbox_token(root, alice.public_key(), offline::epoch_of(t3)), t3);
  pulled.insert(pulled.end(), current.begin(), current.end());
  ASSERT_EQ(pulled.size(), 6u);
  EXPECT_EQ(texts(bob_ch.deliver(pulled)),
            (std::vector<std::string>{"hello bob", "are you there?", "call me when you're back"}));
  EXPECT_EQ(bob_ch.rx().prekeys_outstanding(), 2u);
  EXPECT_FALSE(bob_ch.rx().holds_prekey(bundle->id));
  EXPECT_TRUE(bob_ch.deliver(pulled).empty()) << "nothing is read twice";
}

}  // namespace
}  // namespace quenlix
