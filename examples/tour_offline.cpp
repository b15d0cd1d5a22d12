// tour_offline.cpp: an offline conversation through a store-and-forward relay.
//
// Bob is about to go offline. He publishes one-time prekeys; Alice fetches
// one and queues three messages, the first re-seeding her chain with the
// prekey. Her application crashes after the relay took the envelopes but
// before it recorded that; after the restart it deposits the very same bytes
// again. Bob comes back, pulls his contact's mailbox and reads each message
// exactly once.
#include <string>

#include "quenlix/lib.hpp"
#include "quenlix/relay.hpp"
#include "tour.hpp"

namespace {

using namespace quenlix;

constexpr std::uint8_t DIFFICULTY = 8;  // a demo relay asks for little work
constexpr std::uint64_t NOW = 1'765'000'000 - 1'765'000'000 % 3600 + 3300;  // five minutes before the hour

std::string short_hex(ByteView v) { return to_hex(v.first(std::min<std::size_t>(v.size(), 6))) + "…"; }

bool deposit(relay::Relay& r, const Bytes32& token, ByteView blob, std::uint64_t now) {
  const auto req = relay::build_deposit(nullptr, token, now, blob, DIFFICULTY);
  if (!req) return false;
  auto parsed = relay::parse_request(relay::encode_request(*req, blob));
  return parsed && r.try_deposit(parsed->request, std::move(parsed->blob), now).has_value();
}

std::vector<Bytes> pull(relay::Relay& r, const Bytes32& token, std::uint64_t now) {
  const auto req = relay::build_pull(nullptr, token, now, DIFFICULTY);
  if (!req) return {};
  auto parsed = relay::parse_request(relay::encode_request(*req, {}));
  if (!parsed) return {};
  auto blobs = r.try_pull(parsed->request, now);
  return blobs ? relay::decode_blobs(relay::encode_blobs(*blobs)) : std::vector<Bytes>{};
}

bool offline_conversation() {
  relay::RelayPolicy policy = relay::RelayPolicy::open();
  policy.pow_difficulty = DIFFICULTY;
  relay::Relay relay_store(std::move(policy));

  const auto alice = identity::Identity::generate();
  const auto bob = identity::Identity::generate();
  // In a real application the root comes from their friend request.
  const Secret<32> root = Secret<32>::random();
  outbox::OfflineChannel alice_ch(root, alice.public_key(), bob.public_key());
  outbox::OfflineChannel bob_ch(root, bob.public_key(), alice.public_key());
  tour::say("Alice and Bob share a pairwise root; each keeps an offline channel for the other.");

  // Bob publishes prekeys before going offline.
  const Secret<32> seal_key = offline::prekey_seal_key(root, bob.public_key());
  const Bytes32 prekey_token = offline::prekey_token(root, bob.public_key(), offline::epoch_of(NOW));
  const auto bundles = bob_ch.issue_prekeys(bob, 3, NOW + 7 * 24 * 3600);
  for (const auto& b : bundles) {
    if (!deposit(relay_store, prekey_token, offline::prekey_blob(seal_key, b), NOW)) return false;
  }
  tour::say("Bob issues %zu one-time prekeys (X25519 + ML-KEM-768), seals each into a %zu-byte blob",
            bundles.size(), offline::PREKEY_BLOB_LEN);
  tour::say("and deposits them under this hour's prekey token %s", short_hex(prekey_token).c_str());

  // Alice fetches one and queues three messages.
  const auto fetched = pull(relay_store, prekey_token, NOW + 10);
  if (fetched.empty()) return false;
  const auto bundle = offline::open_bundle(seal_key, fetched.front());
  if (!bundle || !bundle->verify(bob.public_key(), NOW + 10)) return false;
  tour::say("Alice pulls %zu prekey blobs, opens one and checks Bob's signature on it: valid.", fetched.size());

  const char* messages[] = {"hello bob", "are you there?", "call me when you're back"};
  if (!alice_ch.queue(as_bytes(messages[0]), &*bundle)) return false;
  if (!alice_ch.queue(as_bytes(messages[1])) || !alice_ch.queue(as_bytes(messages[2]))) return false;
  const auto pending = alice_ch.pending();
  tour::say("She queues three messages; the first carries the prekey mix-in. Envelope sizes:");
  for (std::size_t i = 0; i < pending.size(); ++i) {
    tour::say("  seq %llu: \"%s\" -> %zu bytes", static_cast<unsigned long long>(pending[i].seq), messages[i],
              pending[i].blob.size());
  }
  tour::say("(padded to 256-byte buckets: short messages all look alike to the relay)");
  const SecretBytes snap = alice_ch.snapshot();
  tour::say("Her application stores a %zu-byte snapshot of the channel (sealed at rest in real life).", snap.size());

  // The deposits succeed, then the application dies before recording them.
  const std::uint64_t t1 = NOW + 20;
  std::vector<Bytes> first_try;
  for (const auto& p : pending) {
    first_try.emplace_back(p.blob.begin(), p.blob.end());
    if (!deposit(relay_store, offline::mailbox_token(root, alice.public_key(), offline::epoch_of(t1)), p.blob, t1)) {
      return false;
    }
  }
  tour::say("The relay accepts all three... and Alice's app crashes before it marks them delivered.");

  // After the restart (in the next hour) the same bytes go out again.
  const std::uint64_t t2 = NOW + 600;
  auto restored = outbox::OfflineChannel::restore(root, alice.public_key(), bob.public_key(), t2, snap.view());
  if (!restored) return false;
  std::size_t identical = 0;
  std::size_t i = 0;
  for (const auto& p : restored->pending()) {
    identical += std::equal(p.blob.begin(), p.blob.end(), first_try[i].begin(), first_try[i].end()) ? 1 : 0;
    ++i;
    if (!deposit(relay_store, offline::mailbox_token(root, alice.public_key(), offline::epoch_of(t2)), p.blob, t2)) {
      return false;
    }
    restored->mark_delivered(p.seq);
  }
  tour::say("Restarted from the snapshot: %zu pending envelopes, %zu of them byte-identical to before;",
            first_try.size(), identical);
  tour::say("she deposits them again (now under the next hour's token) and marks them delivered.");

  // Bob comes back and pulls the mailbox for this hour and the last.
  const std::uint64_t t3 = NOW + 900;
  const auto epoch = offline::epoch_of(t3);
  std::vector<Bytes> pulled = pull(relay_store, offline::mailbox_token(root, alice.public_key(), epoch - 1), t3);
  const auto current = pull(relay_store, offline::mailbox_token(root, alice.public_key(), epoch), t3);
  pulled.insert(pulled.end(), current.begin(), current.end());
  const auto read = bob_ch.deliver(pulled);
  tour::say("Bob pulls Alice's mailbox for the last two hours: %zu blobs, duplicates included.", pulled.size());
  for (const Bytes& m : read) tour::say("  Bob reads: \"%s\"", std::string(m.begin(), m.end()).c_str());
  tour::say("Duplicates were dropped silently; Bob holds %zu unused prekeys (one was consumed).",
            bob_ch.rx().prekeys_outstanding());

  return read.size() == 3 && std::string(read[0].begin(), read[0].end()) == messages[0] &&
         identical == first_try.size() && bob_ch.rx().prekeys_outstanding() == 2;
}

}  // namespace

QUENLIX_TOUR_STEP(60, "Offline conversation", offline_conversation);
