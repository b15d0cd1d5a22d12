// prekey.cpp: one-time hybrid prekeys, their bundles and mix headers.
#include "quenlix/prekey.hpp"

namespace quenlix::prekey {

namespace {

constexpr std::string_view BUNDLE_LABEL = "quenlix/v1/prekey-bundle";

}  // namespace

// Builds the exact byte string the bundle signature covers: the label, id, X25519 key,
// encapsulation key and a 64-bit expiry. Both generate and verify call it, so any change to the
// order or fields changes the signature for both sides at once.
Bytes signed_bytes(const BundleId& id, const Bytes32& x_pk, ByteView kem_ek, std::uint64_t expiry) {
  Writer w(BUNDLE_LABEL.size() + id.size() + x_pk.size() + kem_ek.size() + 8);
  w.bytes(as_bytes(BUNDLE_LABEL)).bytes(id).bytes(x_pk).bytes(kem_ek).u64(expiry);
  return std::move(w).take();
}

// --- PrekeyBundle -----------------------------------------------------------------------

bool PrekeyBundle::verify(const identity::PublicKey& publisher_id, std::uint64_t now) const {
  // The length check runs before the signature check. Expiry is exclusive, so a bundle is already
  // refused when now equals expiry.
  if (kem_ek.size() != pqkem::ENCAPSULATION_KEY_LEN) return false;
  if (now >= expiry) return false;
  return identity::verify(publisher_id, signed_bytes(id, x_pk, kem_ek, expiry), sig);
}

Bytes PrekeyBundle::to_bytes() const {
  if (kem_ek.size() != pqkem::ENCAPSULATION_KEY_LEN) {
    fatal("quenlix: serialising a prekey bundle whose encapsulation key is not 1184 bytes");
  }
  Writer w(BUNDLE_LEN);
  // The wire order differs from the signed order: the variable-size encapsulation key goes last,
  // so from_bytes can take it as the remainder.
  w.bytes(id).bytes(x_pk).u64(expiry).bytes(sig).bytes(kem_ek);
  return std::move(w).take();
}

std::optional<PrekeyBundle> PrekeyBundle::from_bytes(ByteView bytes) {
  // With the total length fixed at BUNDLE_LEN, every fixed-size read below has enough input, so
  // the dereferences cannot hit an empty optional.
  if (bytes.size() != BUNDLE_LEN) return std::nullopt;
  Reader r(bytes);
  PrekeyBundle b;
  b.id = *r.read_array<BUNDLE_ID_LEN>();
  b.x_pk = *r.read_array<32>();
  b.expiry = *r.read_u64();
  b.sig = *r.read_array<64>();
  const ByteView ek = r.read_rest();
  // The remaining bytes are kept only if they parse as an encapsulation key; otherwise the whole
  // bundle is refused.
  if (!pqkem::encapsulation_key_from_bytes(ek)) return std::nullopt;
  b.kem_ek = quenlix::to_bytes(ek);
  return b;
}

// --- OneTimePrekey ----------------------------------------------------------------------

OneTimePrekey::Generated OneTimePrekey::generate(const identity::Identity& signer, std::uint64_t expiry) {
  OneTimePrekey pk;
  // A fresh random id is drawn for each prekey. receiver_mix matches on this id, which ties a mix
  // header to its prekey.
  random_bytes(pk.id);
  pk.x_sk = crypto::x25519_generate();
  pk.expiry = expiry;
  pqkem::KeyPair kp = pqkem::generate();
  // Only the decapsulation key stays in the private prekey; the encapsulation key lives only in
  // the published bundle.
  pk.kem_dk = std::move(kp.dk);

  PrekeyBundle b;
  b.id = pk.id;
  b.x_pk = crypto::x25519_public(pk.x_sk);
  b.kem_ek = pqkem::encapsulation_key_to_bytes(kp.ek);
  b.expiry = expiry;
  b.sig = signer.sign(signed_bytes(b.id, b.x_pk, b.kem_ek, b.expiry));
  return {std::move(pk), std::move(b)};
}

void OneTimePrekey::write_to(MutableByteView out) const noexcept {
  // Fixed layout: id at 0, big-endian expiry at 16, X25519 secret at 24, and the decapsulation key
  // from 56 to the end.
  if (out.size() != PREKEY_LEN) fatal("quenlix: one-time prekey output has the wrong length");
  std::uint8_t* p = out.data();
  std::memcpy(p, id.data(), BUNDLE_ID_LEN);
  store_u64_be(p + 16, expiry);
  std::memcpy(p + 24, x_sk.data(), 32);
  // The decapsulation key is held in its FIPS 203 encoding already.
  std::memcpy(p + 56, kem_dk.bytes.data(), pqkem::DECAPSULATION_KEY_LEN);
}

SecretBytes OneTimePrekey::to_bytes() const {
  SecretBytes out(PREKEY_LEN);
  write_to(out.mutable_view());
  return out;
}

std::optional<OneTimePrekey> OneTimePrekey::from_bytes(ByteView bytes) {
  if (bytes.size() != PREKEY_LEN) return std::nullopt;
  // The decapsulation key is parsed first, so a bad encoding returns before any field is filled.
  auto dk = pqkem::decapsulation_key_from_bytes(bytes.subspan(56));
  if (!dk) return std::nullopt;
  OneTimePrekey pk;
  std::memcpy(pk.id.data(), bytes.data(), BUNDLE_ID_LEN);
  pk.expiry = load_u64_be(bytes.data() + 16);
  std::memcpy(pk.x_sk.data(), bytes.data() + 24, 32);
  pk.kem_dk = std::move(*dk);
  return pk;
}

// --- MixHeader --------------------------------------------------------------------------

Bytes MixHeader::to_bytes() const {
  Writer w(MIX_HEADER_LEN);
  w.bytes(bundle_id).bytes(eph_pk).bytes(kem_ct.bytes);
  return std::move(w).take();
}

std::optional<MixHeader> MixHeader::from_bytes(ByteView bytes) {
  if (bytes.size() != MIX_HEADER_LEN) return std::nullopt;
  // The ciphertext starts at 48, after the 16-byte bundle id and the 32-byte ephemeral key.
  auto ct = pqkem::ciphertext_from_bytes(bytes.subspan(48));
  if (!ct) return std::nullopt;
  MixHeader h;
  std::memcpy(h.bundle_id.data(), bytes.data(), BUNDLE_ID_LEN);
  std::memcpy(h.eph_pk.data(), bytes.data() + 16, 32);
  h.kem_ct = *ct;
  return h;
}

// --- agreement --------------------------------------------------------------------------

HybridSecret combine(const Secret<32>& ss_dh, const Secret<32>& ss_kem) noexcept {
  // The DH secret fills the first 32 bytes and the KEM secret the last 32. Sender and receiver
  // both call this, so they get the same order.
  HybridSecret out;
  std::memcpy(out.data(), ss_dh.data(), 32);
  std::memcpy(out.data() + 32, ss_kem.data(), 32);
  return out;
}

std::optional<SenderMix> sender_mix(const PrekeyBundle& bundle) {
  const auto ek = pqkem::encapsulation_key_from_bytes(bundle.kem_ek);
  // FIPS 203 asks for the modulus check before encapsulating to a peer's key,
  // as the handshake and invites do; no honest publisher issues a key that
  // fails it.
  if (!ek || !pqkem::check_encapsulation_key(*ek)) return std::nullopt;
  // Each call draws a fresh ephemeral key and encapsulation, so two calls on one bundle give
  // different headers and secrets.
  const crypto::X25519Secret eph = crypto::x25519_generate();
  const auto ss_dh = crypto::x25519_shared(eph, bundle.x_pk);
  if (!ss_dh) return std::nullopt;
  pqkem::Encapsulation enc = pqkem::encapsulate(*ek);
  return SenderMix{MixHeader{bundle.id, crypto::x25519_public(eph), enc.ct},
                   combine(*ss_dh, enc.shared_secret)};
}

std::optional<HybridSecret> receiver_mix(const OneTimePrekey& prekey, const MixHeader& hdr) {
  // Bundle ids are public (they travel inside the envelope): a plain compare.
  if (hdr.bundle_id != prekey.id) return std::nullopt;
  const auto ss_dh = crypto::x25519_shared(prekey.x_sk, hdr.eph_pk);
  if (!ss_dh) return std::nullopt;
  const pqkem::SharedSecret ss_kem = pqkem::decapsulate(prekey.kem_dk, hdr.kem_ct);
  return combine(*ss_dh, ss_kem);
}

}  // namespace quenlix::prekey
