// tour_identity.cpp: how a new user meets the crypto core: a long-term
// identity kept sealed at rest, a signature, and a session key agreed over
// X25519 whose safety emoji both people compare.
#include <string>

#include "quenlix/crypto.hpp"
#include "quenlix/identity.hpp"
#include "tour.hpp"

namespace {

using namespace quenlix;

// `first(8)` takes an eight-byte prefix, so callers pass keys of at least eight bytes.
std::string short_hex(ByteView v) { return to_hex(v.first(8)) + "..."; }

// Any failed check returns false, which `main` counts as a failing step.
bool identity_step() {
  const identity::Identity alice = identity::Identity::generate();
  tour::say("Alice generates her long-term identity; peers will know her by its public key:");
  tour::say("  %s", to_hex(alice.public_key()).c_str());

  // In an application this key comes from the device key store.
  const Secret<32> storage_key = Secret<32>::random();
  const Bytes sealed = alice.to_encrypted(storage_key);
  tour::say("On disk the identity is only ever sealed under a 32-byte storage key: %zu bytes", sealed.size());

  // The round trip counts as faithful only if the reopened identity has the same public key as the
  // original.
  const auto reopened = identity::Identity::from_encrypted(storage_key, sealed);
  if (!reopened || reopened->public_key() != alice.public_key()) return false;
  tour::say("Opened again with the same storage key: same public key %s", short_hex(reopened->public_key()).c_str());
  // A fresh random key almost surely differs from `storage_key`, so opening must fail here. If it
  // opens, the step fails.
  if (identity::Identity::from_encrypted(Secret<32>::random(), sealed)) return false;
  tour::say("Under any other storage key the sealed identity does not open.");

  const std::string text = "Meet me at the library at noon.";
  // The signature comes from the reopened copy but is checked against the original's public key,
  // so this also shows that the copy signs as Alice.
  const identity::Signature sig = reopened->sign(as_bytes(text));
  const bool genuine = identity::verify(alice.public_key(), as_bytes(text), sig);
  tour::say("She signs \"%s\"; the signature checks: %s", text.c_str(), genuine ? "valid" : "INVALID");

  const std::string forged = "Meet me at the station at noon.";
  // Only one word differs, yet the same signature must be rejected on the altered text.
  const bool tampered = identity::verify(alice.public_key(), as_bytes(forged), sig);
  tour::say("The same signature on \"%s\": %s", forged.c_str(), tampered ? "ACCEPTED" : "refused");
  return genuine && !tampered;
}

bool session_key_step() {
  const crypto::X25519Secret alice_secret = crypto::x25519_generate();
  const crypto::X25519Secret bob_secret = crypto::x25519_generate();
  const crypto::X25519Public alice_public = crypto::x25519_public(alice_secret);
  const crypto::X25519Public bob_public = crypto::x25519_public(bob_secret);
  tour::say("Alice and Bob exchange ephemeral X25519 public keys:");
  tour::say("  Alice %s", short_hex(alice_public).c_str());
  tour::say("  Bob   %s", short_hex(bob_public).c_str());

  // The transcript binds the key to exactly what was exchanged.
  const Bytes transcript = concat({as_bytes("tour transcript: "), alice_public, bob_public});
  const auto alice_ss = crypto::x25519_shared(alice_secret, bob_public);
  const auto bob_ss = crypto::x25519_shared(bob_secret, alice_public);
  if (!alice_ss || !bob_ss) return false;
  const crypto::SessionKey alice_key = crypto::derive_session_key(alice_ss->view(), transcript);
  const crypto::SessionKey bob_key = crypto::derive_session_key(bob_ss->view(), transcript);
  const bool same = alice_key == bob_key;
  tour::say("Each side derives the session key from its shared secret and the transcript: %s",
            same ? "both hold the same key" : "the keys DIFFER");

  const crypto::X25519Public zero_key{};
  // `refused` is true when `x25519_shared` returns an empty result for the all-zero peer key.
  const bool refused = !crypto::x25519_shared(alice_secret, zero_key);
  tour::say("A peer key of all zeros (which would give no secret at all) is %s", refused ? "refused" : "ACCEPTED");

  const std::string alice_emoji = crypto::safety_emoji(alice_key);
  tour::say("Safety emoji on Alice's screen: %s", alice_emoji.c_str());
  tour::say("Safety emoji on Bob's screen:   %s", crypto::safety_emoji(bob_key).c_str());
  tour::say("They compare them in person or on a call; a match means no one sits in between.");
  // The step passes only if the keys match, the zero key was refused, and both emoji strings are
  // equal.
  return same && refused && alice_emoji == crypto::safety_emoji(bob_key);
}

}  // namespace

// Orders 10 and 20 put these two steps ahead of the other registered steps.
QUENLIX_TOUR_STEP(10, "Identity", identity_step);
QUENLIX_TOUR_STEP(20, "Hybrid session key (X25519)", session_key_step);
