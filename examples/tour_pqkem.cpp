// tour_pqkem.cpp: a post-quantum hybrid key. Bob publishes an X25519 key and
// an ML-KEM-768 encapsulation key; Alice answers with her own X25519 key and
// a ciphertext. Both combine the two shared secrets into one session key, so
// an attacker has to break both X25519 and ML-KEM to read the conversation.
#include "quenlix/lib.hpp"
#include "tour.hpp"

using namespace quenlix;

QUENLIX_TOUR_STEP(30, "Post-quantum hybrid key", [] {
  // Bob: an ephemeral X25519 key and an ML-KEM-768 key pair.
  auto bob_x = crypto::x25519_generate();
  auto bob_kem = pqkem::generate();
  const Bytes ek_bytes = pqkem::encapsulation_key_to_bytes(bob_kem.ek);
  tour::say("Bob sends his X25519 key (%zu bytes) and ML-KEM-768 encapsulation key (%zu bytes).",
            crypto::x25519_public(bob_x).size(), ek_bytes.size());

  // Alice: parses and checks Bob's key, encapsulates to it, adds her X25519 key.
  auto ek = pqkem::encapsulation_key_from_bytes(ek_bytes);
  if (!ek || !pqkem::check_encapsulation_key(*ek)) return false;
  auto alice_x = crypto::x25519_generate();
  auto enc = pqkem::encapsulate(*ek);
  const Bytes ct_bytes = pqkem::ciphertext_to_bytes(enc.ct);
  tour::say("Alice answers with her X25519 key and an ML-KEM ciphertext (%zu bytes);", ct_bytes.size());
  tour::say("both sides now hold a %zu-byte ML-KEM shared secret.", enc.shared_secret.size());

  const Bytes transcript = concat({crypto::x25519_public(bob_x), ek_bytes, crypto::x25519_public(alice_x), ct_bytes});
  auto alice_x_ss = crypto::x25519_shared(alice_x, crypto::x25519_public(bob_x));
  if (!alice_x_ss) return false;
  auto alice_key = crypto::hybrid_session_key(*alice_x_ss, enc.shared_secret, transcript);

  // Bob: parses the ciphertext, decapsulates and combines the same way.
  auto ct = pqkem::ciphertext_from_bytes(ct_bytes);
  auto bob_x_ss = crypto::x25519_shared(bob_x, crypto::x25519_public(alice_x));
  if (!ct || !bob_x_ss) return false;
  auto bob_key = crypto::hybrid_session_key(*bob_x_ss, pqkem::decapsulate(bob_kem.dk, *ct), transcript);

  const bool agree = alice_key == bob_key;
  tour::say("Hybrid session keys agree: %s", agree ? "yes" : "NO");
  tour::say("Both screens show: %s", crypto::safety_emoji(alice_key).c_str());
  return agree;
});
