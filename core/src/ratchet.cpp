// ratchet.cpp: the double ratchet, with decryption staged so that only a
// verified message changes the state.
#include "quenlix/ratchet.hpp"

#include <vector>

namespace quenlix::ratchet {

namespace detail {

RootStep kdf_rk(const Secret<32>& rk, const Secret<32>& dh) noexcept {
  // 64 bytes is far below HKDF's 255-block limit, so the optional is engaged.
  const SecretBytes okm = *crypto::hkdf_sha256(rk.view(), dh.view(), as_bytes(RK_LABEL), 64);
  return {*Secret<32>::from(okm.view().first(32)), *Secret<32>::from(okm.view().subspan(32))};
}

ChainStep kdf_ck(const Secret<32>& ck) noexcept {
  static constexpr std::uint8_t MESSAGE = 0x01;
  static constexpr std::uint8_t CHAIN = 0x02;
  return {crypto::hmac_sha256(ck.view(), ByteView(&CHAIN, 1)), crypto::hmac_sha256(ck.view(), ByteView(&MESSAGE, 1))};
}

MessageKeys message_key_nonce(const Secret<32>& mk) noexcept {
  const SecretBytes okm = *crypto::hkdf_sha256({}, mk.view(), as_bytes(MSG_LABEL), 44);
  MessageKeys out{*crypto::AeadKey::from(okm.view().first(32)), {}};
  std::memcpy(out.nonce.data(), okm.data() + 32, out.nonce.size());
  return out;
}

}  // namespace detail

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// associated_data is the caller's aad followed by the 40 header bytes.
Bytes associated_data(ByteView aad, const ByteArray<HEADER_LEN>& header) { return concat({aad, header}); }

std::optional<Bytes> decrypt_with(const Secret<32>& mk, const RatchetMessage& msg, ByteView aad) {
  const detail::MessageKeys keys = detail::message_key_nonce(mk);
  return crypto::open(keys.key, keys.nonce, associated_data(aad, msg.header.to_bytes()), msg.ciphertext);
}

}  // namespace

// --- values ----------------------------------------------------------------------

DhKeyPair DhKeyPair::generate() noexcept { return from_secret(crypto::x25519_generate()); }

DhKeyPair DhKeyPair::from_secret(X25519Secret secret) noexcept {
  const X25519Public pub = crypto::x25519_public(secret);
  return {std::move(secret), pub};
}

ByteArray<HEADER_LEN> Header::to_bytes() const noexcept {
  ByteArray<HEADER_LEN> out;
  std::memcpy(out.data(), dh.data(), dh.size());
  store_u32_be(out.data() + 32, pn);
  store_u32_be(out.data() + 36, n);
  return out;
}

std::optional<Header> Header::from_bytes(ByteView b) noexcept {
  if (b.size() != HEADER_LEN) return std::nullopt;
  Header h{};
  std::memcpy(h.dh.data(), b.data(), h.dh.size());
  h.pn = load_u32_be(b.data() + 32);
  h.n = load_u32_be(b.data() + 36);
  return h;
}

Bytes RatchetMessage::to_bytes() const { return concat({header.to_bytes(), ciphertext}); }

std::optional<RatchetMessage> RatchetMessage::from_bytes(ByteView b) {
  if (b.size() < MIN_MESSAGE_LEN) return std::nullopt;
  return RatchetMessage{*Header::from_bytes(b.first(HEADER_LEN)), ::quenlix::to_bytes(b.subspan(HEADER_LEN))};
}

// --- ratchet ---------------------------------------------------------------------

// Staged is a decrypt in progress: a copy of the chain state and the skipped
// keys it would add. Nothing reaches the Ratchet until the tag verifies.
struct Ratchet::Staged {
  ChainState s;
  std::vector<std::pair<SkippedKey, Secret<32>>> added;
};

Ratchet::ChainState Ratchet::ChainState::clone() const {
  ChainState c{dhs.clone(), dhr, rk.clone(), std::nullopt, std::nullopt, ns, nr, pn};
  if (cks) c.cks = cks->clone();
  if (ckr) c.ckr = ckr->clone();
  return c;
}

Ratchet Ratchet::init_initiator(const SessionKey& session_key, const X25519Public& their_dh_public) noexcept {
  DhKeyPair dhs = DhKeyPair::generate();
  // The handshake has already refused a small-order hello key; were one to
  // come here anyway, the all-zero X25519 output is used as it is.
  const Secret<32> dh = crypto::x25519_shared(dhs.secret, their_dh_public).value_or(Secret<32>());
  detail::RootStep root = detail::kdf_rk(session_key, dh);
  return Ratchet(ChainState{std::move(dhs), their_dh_public, std::move(root.root_key), std::move(root.chain_key),
                            std::nullopt, 0, 0, 0});
}

Ratchet Ratchet::init_responder(const SessionKey& session_key, X25519Secret our_dh_secret) noexcept {
  return Ratchet(ChainState{DhKeyPair::from_secret(std::move(our_dh_secret)), std::nullopt, session_key.clone(),
                            std::nullopt, std::nullopt, 0, 0, 0});
}

bool Ratchet::can_send() const noexcept { return state_.cks.has_value() && state_.ns <= MAX_MESSAGE_NUMBER; }

RatchetMessage Ratchet::encrypt(ByteView plaintext, ByteView aad) {
  if (!state_.cks) fatal("no sending chain yet — receive a message first");
  // ns counts the messages sent; one more would reuse a number under this
  // chain once the counter wrapped.
  if (state_.ns > MAX_MESSAGE_NUMBER) fatal("sending chain exhausted — receive a message first");
  detail::ChainStep step = detail::kdf_ck(*state_.cks);
  state_.cks = std::move(step.chain_key);
  RatchetMessage msg{Header{state_.dhs.public_key, state_.pn, state_.ns}, {}};
  ++state_.ns;
  const detail::MessageKeys keys = detail::message_key_nonce(step.message_key);
  msg.ciphertext = crypto::seal(keys.key, keys.nonce, associated_data(aad, msg.header.to_bytes()), plaintext);
  return msg;
}

bool Ratchet::skip_message_keys(Staged& st, std::uint32_t until) const {
  ChainState& s = st.s;
  const std::uint64_t reach = std::min<std::uint64_t>(std::uint64_t{s.nr} + MAX_SKIP, U32_MAX);
  if (until > reach) return false;
  const std::size_t fresh = until > s.nr ? until - s.nr : 0;
  if (skipped_.size() + st.added.size() + fresh > MAX_TOTAL_SKIP) return false;
  if (!s.ckr) return true;
  if (!s.dhr) return false;  // a receiving chain always comes with dhr
  st.added.reserve(st.added.size() + fresh);
  Secret<32> ck = s.ckr->clone();
  while (s.nr < until) {
    detail::ChainStep step = detail::kdf_ck(ck);
    st.added.emplace_back(SkippedKey{*s.dhr, s.nr}, std::move(step.message_key));
    ck = std::move(step.chain_key);
    ++s.nr;
  }
  s.ckr = std::move(ck);
  return true;
}

bool Ratchet::dh_ratchet(ChainState& s, const Header& header) {
  // x25519_shared refuses an all-zero output (zero or small-order peer key)
  // with a full OR fold.
  auto dh1 = crypto::x25519_shared(s.dhs.secret, header.dh);
  if (!dh1) return false;
  s.pn = s.ns;
  s.ns = 0;
  s.nr = 0;
  s.dhr = header.dh;
  detail::RootStep recv = detail::kdf_rk(s.rk, *dh1);
  s.rk = std::move(recv.root_key);
  s.ckr = std::move(recv.chain_key);
  s.dhs = DhKeyPair::generate();
  // dh2 cannot be all zero: header.dh already gave a non-zero product with a
  // clamped scalar, so it is not of small order.
  auto dh2 = crypto::x25519_shared(s.dhs.secret, header.dh);
  if (!dh2) return false;
  detail::RootStep send = detail::kdf_rk(s.rk, *dh2);
  s.rk = std::move(send.root_key);
  s.cks = std::move(send.chain_key);
  return true;
}

std::optional<Bytes> Ratchet::decrypt(const RatchetMessage& msg, ByteView aad) {
  const Header& h = msg.header;

  if (auto it = skipped_.find(SkippedKey{h.dh, h.n}); it != skipped_.end()) {
    auto plaintext = decrypt_with(it->second, msg, aad);
    // A stored key is spent only by the message it belongs to.
    if (plaintext) skipped_.erase(it);
    return plaintext;
  }

  // No conforming sender numbers a message 2^32 - 1 (see the header), and
  // accepting one would wrap nr.
  if (h.n > MAX_MESSAGE_NUMBER) return std::nullopt;

  // The common case, the next message of the current receiving chain, stages
  // only the chain key.
  if (state_.dhr && *state_.dhr == h.dh && state_.ckr && h.n == state_.nr) {
    detail::ChainStep step = detail::kdf_ck(*state_.ckr);
    auto plaintext = decrypt_with(step.message_key, msg, aad);
    if (!plaintext) return std::nullopt;
    state_.ckr = std::move(step.chain_key);
    ++state_.nr;
    return plaintext;
  }

  Staged st{state_.clone(), {}};
  if (!st.s.dhr || *st.s.dhr != h.dh) {
    if (!skip_message_keys(st, h.pn)) return std::nullopt;
    if (!dh_ratchet(st.s, h)) return std::nullopt;
  }
  if (!skip_message_keys(st, h.n)) return std::nullopt;
  if (!st.s.ckr || st.s.nr > MAX_MESSAGE_NUMBER) return std::nullopt;

  detail::ChainStep step = detail::kdf_ck(*st.s.ckr);
  st.s.ckr = std::move(step.chain_key);
  ++st.s.nr;
  auto plaintext = decrypt_with(step.message_key, msg, aad);
  if (!plaintext) return std::nullopt;

  state_ = std::move(st.s);
  // try_emplace never replaces a stored key: a collision needs a peer that
  // reused a ratchet key, and must not cost an earlier message its key.
  for (auto& [where, key] : st.added) skipped_.try_emplace(where, std::move(key));
  return plaintext;
}

}  // namespace quenlix::ratchet
