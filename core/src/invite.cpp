// invite.cpp: invite cards, friend requests and acceptances.
#include "quenlix/invite.hpp"

#include "deposit_seal_internal.hpp"
#include "quenlix/directory.hpp"

namespace quenlix::invite {

namespace {

constexpr std::string_view REQUEST_LOC_LABEL = "quenlix/v1/invite-req-loc";
constexpr std::string_view ACCEPT_LOC_LABEL = "quenlix/v1/invite-acc-loc";
constexpr std::string_view SEAL_LABEL = "quenlix/v1/invite-seal";
constexpr std::string_view REQUEST_AAD = "quenlix/invite-request/v1";
constexpr std::string_view ACCEPT_AAD = "quenlix/invite-accept/v1";
static_assert(REQUEST_LOC_LABEL.size() == 25 && ACCEPT_LOC_LABEL.size() == 25 && SEAL_LABEL.size() == 22);
// Invite deposits rely on the deposit format's 12-byte nonce and 16-byte tag.
static_assert(SEALED_OVERHEAD == detail::DEPOSIT_SEAL_OVERHEAD);

template <std::size_t N>
void take(Reader& r, ByteArray<N>& out) noexcept {
  // Only called after the total length was checked exactly.
  out = *r.read_array<N>();
}

// Secret fields are filled by copying into the Secret's own storage.
template <std::size_t N>
void take(Reader& r, Secret<N>& out) noexcept {
  const ByteView v = *r.read_bytes(N);
  std::memcpy(out.data(), v.data(), N);
}

}  // namespace

// --- byte formats ----------------------------------------------------------------

SecretBytes Invite::to_bytes() const {
  // Layout: id_pub || xpk || ek || prekey_sig || rendezvous. It is SecretBytes because the card
  // carries the rendezvous secret.
  return concat_secret({id_pub, xpk, ek, prekey_sig, rendezvous.view()});
}

std::optional<Invite> Invite::from_bytes(ByteView b) {
  // The exact-length check guarantees every take below has bytes to read.
  if (b.size() != INVITE_LEN) return std::nullopt;
  Reader r(b);
  Invite out;
  take(r, out.id_pub);
  take(r, out.xpk);
  take(r, out.ek);
  take(r, out.prekey_sig);
  take(r, out.rendezvous);
  return out;
}

SecretBytes InviteSecret::to_bytes() const {
  // Kept by the inviter. Layout: xsk || dk_bytes || ek || rendezvous.
  return concat_secret({xsk.view(), dk_bytes.view(), ek, rendezvous.view()});
}

std::optional<InviteSecret> InviteSecret::from_bytes(ByteView b) {
  if (b.size() != INVITE_SECRET_LEN) return std::nullopt;
  Reader r(b);
  InviteSecret out;
  take(r, out.xsk);
  take(r, out.dk_bytes);
  take(r, out.ek);
  take(r, out.rendezvous);
  return out;
}

// Layout: id_pub || xpk || ct || sig.
Bytes FriendRequest::to_bytes() const { return concat({id_pub, xpk, ct, sig}); }

std::optional<FriendRequest> FriendRequest::from_bytes(ByteView b) {
  if (b.size() != FRIEND_REQUEST_LEN) return std::nullopt;
  Reader r(b);
  FriendRequest out;
  take(r, out.id_pub);
  take(r, out.xpk);
  take(r, out.ct);
  take(r, out.sig);
  return out;
}

// An acceptance is only the inviter's signature.
Bytes Accept::to_bytes() const { return Bytes(sig.begin(), sig.end()); }

std::optional<Accept> Accept::from_bytes(ByteView b) {
  if (b.size() != ACCEPT_LEN) return std::nullopt;
  Accept out;
  std::memcpy(out.sig.data(), b.data(), ACCEPT_LEN);
  return out;
}

// --- byte builders and derivations --------------------------------------------------

Bytes prekey_signed(const PublicKey& id_pub, const crypto::X25519Public& xpk, ByteView ek) {
  // PREKEY_CTX || identity || X25519 key || ML-KEM key. Changing either prekey breaks the card's
  // signature.
  return concat({as_bytes(PREKEY_CTX), id_pub, xpk, ek});
}

// The inviter's values always come first. request_friend passes the card's identity then its own;
// accept_friend passes its own then the requester's. Both sides therefore build the same bytes.
Bytes transcript(const PublicKey& id_a, const PublicKey& id_b, const crypto::X25519Public& xpk_a,
                 const crypto::X25519Public& xpk_b, ByteView ek_a, ByteView ct) {
  return concat({id_a, id_b, xpk_a, xpk_b, ek_a, ct});
}

// The role byte separates the requester's and inviter's signatures over one transcript, so neither
// can pass as the other.
Bytes signed_transcript(std::uint8_t role, ByteView t) {
  return concat({as_bytes(TR_CTX), ByteView(&role, 1), t});
}

// Every rendezvous derivation is HMAC(rendezvous, label). Anyone holding the card can compute the
// tokens and the seal key.
Secret<32> mac(const Secret<32>& rendezvous, std::string_view label) noexcept {
  return crypto::hmac_sha256(rendezvous.view(), as_bytes(label));
}

Token request_token(const Secret<32>& rendezvous) noexcept { return mac(rendezvous, REQUEST_LOC_LABEL).array(); }
Token accept_token(const Secret<32>& rendezvous) noexcept { return mac(rendezvous, ACCEPT_LOC_LABEL).array(); }
Secret<32> seal_key(const Secret<32>& rendezvous) noexcept { return mac(rendezvous, SEAL_LABEL); }

// --- the exchange ---------------------------------------------------------------------

InvitePair create_invite_pair(const identity::Identity& me) {
  InvitePair out;
  out.secret.xsk = crypto::x25519_generate();
  const crypto::X25519Public xpk = crypto::x25519_public(out.secret.xsk);

  const pqkem::KeyPair kem = pqkem::generate();
  const Bytes ek = pqkem::encapsulation_key_to_bytes(kem.ek);
  const SecretBytes dk = pqkem::decapsulation_key_to_bytes(kem.dk);
  // The sizes must match the fixed arrays before the copies below; a mismatch is fatal.
  if (ek.size() != pqkem::ENCAPSULATION_KEY_LEN || dk.size() != pqkem::DECAPSULATION_KEY_LEN) {
    fatal("quenlix: ML-KEM-768 key of unexpected length");
  }
  std::memcpy(out.secret.dk_bytes.data(), dk.data(), dk.size());
  std::memcpy(out.secret.ek.data(), ek.data(), ek.size());
  // A fresh rendezvous is drawn and the card gets a clone of it.
  out.secret.rendezvous = Secret<32>::random();

  out.invite.id_pub = me.public_key();
  out.invite.xpk = xpk;
  out.invite.ek = out.secret.ek;
  // The card's identity signs both prekeys; request_friend checks this before any other work.
  out.invite.prekey_sig = me.sign(prekey_signed(out.invite.id_pub, xpk, out.invite.ek));
  out.invite.rendezvous = out.secret.rendezvous.clone();
  return out;
}

std::optional<RequestOutcome> request_friend(const Invite& invite, const identity::Identity& me) {
  // Nothing is computed for keys the card's identity does not vouch for.
  if (!identity::verify(invite.id_pub, prekey_signed(invite.id_pub, invite.xpk, invite.ek), invite.prekey_sig)) {
    return std::nullopt;
  }
  // The FIPS 203 modulus check (section 7.2): the key comes from another
  // party, and no honest inviter makes one that fails it.
  const auto ek = pqkem::encapsulation_key_from_bytes(invite.ek);
  if (!ek || !pqkem::check_encapsulation_key(*ek)) return std::nullopt;

  // A fresh ephemeral X25519 key is made for each request.
  const crypto::X25519Secret eph = crypto::x25519_generate();
  const crypto::X25519Public xpk_b = crypto::x25519_public(eph);
  const auto x_ss = crypto::x25519_shared(eph, invite.xpk);
  if (!x_ss) return std::nullopt;

  const pqkem::Encapsulation enc = pqkem::encapsulate(*ek);
  const Bytes ct = pqkem::ciphertext_to_bytes(enc.ct);

  RequestOutcome out;
  out.transcript = transcript(invite.id_pub, me.public_key(), invite.xpk, xpk_b, invite.ek, ct);
  // The session key is bound to the whole transcript, including the ML-KEM ciphertext.
  out.session_key = crypto::hybrid_session_key(*x_ss, enc.shared_secret, out.transcript);
  out.root = directory::pairwise_root(out.session_key);
  out.peer_id = invite.id_pub;

  out.request.id_pub = me.public_key();
  out.request.xpk = xpk_b;
  std::memcpy(out.request.ct.data(), ct.data(), out.request.ct.size());
  // The requester signs the transcript under ROLE_REQUESTER; accept_friend verifies it.
  out.request.sig = me.sign(signed_transcript(ROLE_REQUESTER, out.transcript));
  return out;
}

std::optional<AcceptOutcome> accept_friend(const InviteSecret& secret, const identity::Identity& me,
                                           const FriendRequest& req) {
  // The public prekey is recomputed from xsk rather than stored.
  const crypto::X25519Public xpk = crypto::x25519_public(secret.xsk);

  // The transcript holds only public values, so the requester's signature is
  // checked before any secret work: a forged request costs one verification
  // and never reaches the shared secrets.
  const Bytes t = transcript(me.public_key(), req.id_pub, xpk, req.xpk, secret.ek, req.ct);
  // The transcript is rebuilt from the stored ek and the request's values, so a request made for a
  // different card fails here.
  if (!identity::verify(req.id_pub, signed_transcript(ROLE_REQUESTER, t), req.sig)) return std::nullopt;

  const auto x_ss = crypto::x25519_shared(secret.xsk, req.xpk);
  if (!x_ss) return std::nullopt;
  // The FIPS 203 hash check (section 7.3): an InviteSecret may come back
  // from storage, and a damaged key must fail here rather than decapsulate to
  // a secret nobody shares.
  const auto dk = pqkem::decapsulation_key_from_bytes(secret.dk_bytes.view());
  if (!dk || !pqkem::check_decapsulation_key(*dk)) return std::nullopt;
  const auto ct = pqkem::ciphertext_from_bytes(req.ct);
  if (!ct) return std::nullopt;
  const pqkem::SharedSecret ml_ss = pqkem::decapsulate(*dk, *ct);

  AcceptOutcome out;
  out.session_key = crypto::hybrid_session_key(*x_ss, ml_ss, t);
  out.root = directory::pairwise_root(out.session_key);
  out.peer_id = req.id_pub;
  // The inviter signs under ROLE_INVITER; the requester checks it with verify_accept.
  out.accept.sig = me.sign(signed_transcript(ROLE_INVITER, t));
  return out;
}

// The requester passes its RequestOutcome transcript and the card's identity.
bool verify_accept(ByteView transcript_bytes, const PublicKey& peer_id, const Accept& accept) {
  return identity::verify(peer_id, signed_transcript(ROLE_INVITER, transcript_bytes), accept.sig);
}

// --- deposits -----------------------------------------------------------------------------

Bytes seal_request(const Secret<32>& key, const FriendRequest& request) {
  return detail::seal_deposit(key, as_bytes(REQUEST_AAD), request.to_bytes());
}

std::optional<FriendRequest> open_request(const Secret<32>& key, ByteView sealed) {
  // The exact sealed length is checked before any decryption.
  if (sealed.size() != SEALED_REQUEST_LEN) return std::nullopt;
  const auto plain = detail::open_deposit(key, as_bytes(REQUEST_AAD), sealed);
  if (!plain) return std::nullopt;
  // from_bytes checks the plaintext length again.
  return FriendRequest::from_bytes(*plain);
}

Bytes seal_accept(const Secret<32>& key, const Accept& accept) {
  return detail::seal_deposit(key, as_bytes(ACCEPT_AAD), accept.to_bytes());
}

std::optional<Accept> open_accept(const Secret<32>& key, ByteView sealed) {
  if (sealed.size() != SEALED_ACCEPT_LEN) return std::nullopt;
  const auto plain = detail::open_deposit(key, as_bytes(ACCEPT_AAD), sealed);
  if (!plain) return std::nullopt;
  return Accept::from_bytes(*plain);
}

}  // namespace quenlix::invite
