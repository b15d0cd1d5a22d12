// crypto.cpp: X25519, hashes, HMAC/HKDF-SHA-256, ChaCha20-Poly1305, the at-rest
// blob and the safety emoji.
#include "quenlix/crypto.hpp"

#include <sodium.h>

#include "sha256_internal.hpp"
#include "sodium_internal.hpp"

namespace quenlix::crypto {

namespace {

// Info prefix for session keys; derive_session_key puts it in front of the transcript.
// safety_emoji also goes through derive_session_key, but with the session key as IKM and "sas" as
// the tail.
constexpr std::string_view HYBRID_KEM_LABEL = "quenlix/v1/hybrid-kem";
// Info prefix for at-rest subkeys; at_rest_subkey appends the caller's domain (the AAD in
// seal_at_rest and open_at_rest), so blobs under different AAD get different subkeys even with the
// same salt.
constexpr std::string_view AT_REST_LABEL = "quenlix/v1/at-rest/";
// At-rest sealing always uses this nonce. Each seal_at_rest call draws a fresh random salt, and
// the subkey is derived from it, so the key changes even though the nonce does not.
constexpr Nonce ZERO_NONCE{};

// HMAC-SHA-256 with the key schedule kept as two hash states, so that HKDF's
// expand loop pays only for the blocks it hashes.
class Hmac {
 public:
  // A key longer than one SHA-256 block is first hashed to 32 bytes. A shorter key is copied into
  // the front of the zeroed block, so it is zero-padded to the block length.
  explicit Hmac(ByteView key) noexcept {
    std::uint8_t k[detail::Sha256::BLOCK_LEN] = {};
    if (key.size() > detail::Sha256::BLOCK_LEN) {
      // The finished state holds the digest, which is the HMAC key itself.
      detail::Sha256 h;
      h.update(key);
      h.finish(k);
      h.wipe();
    } else if (!key.empty()) {
      std::memcpy(k, key.data(), key.size());
    }
    std::uint8_t pad[detail::Sha256::BLOCK_LEN];
    // The inner state absorbs key XOR 0x36 and the outer state absorbs key XOR 0x5c. After the
    // constructor each state has hashed exactly one block, so later updates only pay for message
    // bytes.
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
    inner_.update(pad);
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5c);
    outer_.update(pad);
    secure_wipe(k, sizeof k);
    secure_wipe(pad, sizeof pad);
  }
  // Copying a keyed Hmac is what lets hkdf_into start each expand block from the pad state instead
  // of rehashing both pad blocks.
  Hmac(const Hmac&) = default;
  Hmac& operator=(const Hmac&) = delete;
  // Both states hold data derived from the key, so they are wiped on every destruction.
  ~Hmac() {
    inner_.wipe();
    outer_.wipe();
  }

  void update(ByteView data) noexcept { inner_.update(data); }

  // Computes outer(inner(message)). Every Hmac in this file is finished exactly once and then
  // dropped.
  void finish(std::uint8_t out[32]) noexcept {
    std::uint8_t ih[32];
    inner_.finish(ih);
    outer_.update(ih);
    outer_.finish(out);
    secure_wipe(ih, sizeof ih);
  }

 private:
  detail::Sha256 inner_;
  detail::Sha256 outer_;
};

// hkdf_expand_into writes `out.size()` bytes of RFC 5869 expand; the caller
// has checked the 255-block limit.
void hkdf_into(ByteView salt, ByteView ikm, ByteView info, MutableByteView out) noexcept {
  // An empty salt becomes 32 zero bytes, the RFC 5869 default of HashLen zeros.
  static constexpr std::uint8_t zero_salt[32] = {};
  Secret<32> prk;
  {
    // Extract runs inside its own scope, so its two key states are wiped before expand starts.
    Hmac extract(salt.empty() ? ByteView(zero_salt) : salt);
    extract.update(ikm);
    extract.finish(prk.data());
  }
  const Hmac keyed(prk.view());
  std::uint8_t t[32];
  std::size_t done = 0;
  // Block i is HMAC(PRK, T(i-1) || info || i), and block 1 has no T(0). Example: out.size() = 40
  // gives 32 bytes from block 1, then take = min(32, 8) = 8 bytes from block 2. The counter is one
  // byte, hence the 255-block limit the callers enforce.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    Hmac h = keyed;
    if (counter > 1) h.update(ByteView(t, 32));
    h.update(info);
    h.update(ByteView(&counter, 1));
    h.finish(t);
    const std::size_t take = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  secure_wipe(t, sizeof t);
}

// hkdf32_labelled is HKDF-SHA-256 with info = label || tail and L = 32, without
// assembling info in a buffer (one expand block, so one HMAC pass).
Secret<32> hkdf32_labelled(ByteView salt, ByteView ikm, std::string_view label, ByteView tail) noexcept {
  static constexpr std::uint8_t zero_salt[32] = {};
  Secret<32> prk;
  {
    Hmac extract(salt.empty() ? ByteView(zero_salt) : salt);
    extract.update(ikm);
    extract.finish(prk.data());
  }
  // With L = 32 only T(1) = HMAC(PRK, label || tail || 0x01) is needed, and it is the whole
  // output.
  Hmac expand(prk.view());
  expand.update(as_bytes(label));
  expand.update(tail);
  const std::uint8_t counter = 1;
  expand.update(ByteView(&counter, 1));
  Secret<32> out;
  expand.finish(out.data());
  return out;
}

}  // namespace

// --- X25519 --------------------------------------------------------------------

X25519Secret x25519_generate() noexcept { return X25519Secret::random(); }

X25519Public x25519_public(const X25519Secret& secret) noexcept {
  detail::ensure_sodium();
  X25519Public pub;
  // The public key is the secret scalar times the base point.
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

std::optional<Secret<32>> x25519_shared(const X25519Secret& secret, const X25519Public& peer) noexcept {
  detail::ensure_sodium();
  Secret<32> out;
  // libsodium refuses an all-zero result itself, but the decision is ours: it
  // is made by one full OR fold over the output, whatever the call returned.
  const int rc = crypto_scalarmult(out.data(), secret.data(), peer.data());
  (void)rc;
  if (ct::is_zero(out.view())) return std::nullopt;
  return out;
}

// --- hashes and derivations ------------------------------------------------------

Bytes32 sha256(ByteView data) noexcept { return detail::sha256(data); }

Bytes64 sha512(ByteView data) noexcept {
  Bytes64 out;
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

// The parts are hashed back to back with no separators or lengths. Callers whose splits could be
// ambiguous must encode lengths themselves, as seal_deposit does for the AAD.
Secret<32> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) noexcept {
  Hmac h(key);
  for (ByteView p : parts) h.update(p);
  Secret<32> out;
  h.finish(out.data());
  return out;
}

Secret<32> hmac_sha256(ByteView key, ByteView data) noexcept { return hmac_sha256(key, {data}); }

std::optional<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  // 255 blocks of 32 bytes is 8160, the most the one-byte counter in hkdf_into can reach. A length
  // of 0 gives empty output, because the expand loop never runs.
  if (length > 255 * 32) return std::nullopt;
  SecretBytes out(length);
  hkdf_into(salt, ikm, info, out.mutable_view());
  return out;
}

// 32 bytes is a single block, so no limit check is needed.
Secret<32> hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info) noexcept {
  Secret<32> out;
  hkdf_into(salt, ikm, info, out.mutable_view());
  return out;
}

SessionKey derive_session_key(ByteView ikm, ByteView transcript) noexcept {
  return hkdf32_labelled({}, ikm, HYBRID_KEM_LABEL, transcript);
}

// IKM is x25519_ss || ml_kem_ss, 64 bytes, with an empty salt. The key depends on both secrets,
// and swapping their order gives a different key.
SessionKey hybrid_session_key(const Secret<32>& x25519_ss, const Secret<32>& ml_kem_ss,
                              ByteView transcript) noexcept {
  Secret<64> ikm;
  std::memcpy(ikm.data(), x25519_ss.data(), 32);
  std::memcpy(ikm.data() + 32, ml_kem_ss.data(), 32);
  return derive_session_key(ikm.view(), transcript);
}

// --- AEAD ------------------------------------------------------------------------

void seal_into(const AeadKey& key, const Nonce& nonce, ByteView aad, ByteView plaintext,
               MutableByteView out) noexcept {
  // The output is ciphertext (plaintext length) followed by the tag. A wrong size is fatal rather
  // than reported.
  if (out.size() != plaintext.size() + TAG_LEN) fatal("quenlix: seal_into output has the wrong length");
  detail::ensure_sodium();
  // Detached mode writes the ciphertext to out[0, n) and the tag to out[n, n + TAG_LEN).
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plaintext.size(), nullptr,
                                                     plaintext.data(), plaintext.size(), aad.data(),
                                                     aad.size(), nullptr, nonce.data(), key.data());
}

Bytes seal(const AeadKey& key, const Nonce& nonce, ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + TAG_LEN);
  seal_into(key, nonce, aad, plaintext, out);
  return out;
}

bool open_into(const AeadKey& key, const Nonce& nonce, ByteView aad, ByteView ciphertext,
               MutableByteView out) noexcept {
  // The ciphertext is body || tag. The size check comes first, so subtracting TAG_LEN never wraps.
  if (ciphertext.size() < TAG_LEN || out.size() != ciphertext.size() - TAG_LEN) return false;
  detail::ensure_sodium();
  const std::size_t n = ciphertext.size() - TAG_LEN;
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext.data(), n,
                                                         ciphertext.data() + n, aad.data(), aad.size(),
                                                         nonce.data(), key.data()) != 0) {
    // When the tag fails, the buffer is zeroed so no unverified plaintext is left for the caller.
    secure_wipe(out.data(), out.size());
    return false;
  }
  return true;
}

std::optional<Bytes> open(const AeadKey& key, const Nonce& nonce, ByteView aad, ByteView ciphertext) {
  // Checked here too, because the output buffer is sized from ciphertext.size() - TAG_LEN before
  // open_into runs.
  if (ciphertext.size() < TAG_LEN) return std::nullopt;
  Bytes out(ciphertext.size() - TAG_LEN);
  if (!open_into(key, nonce, aad, ciphertext, out)) return std::nullopt;
  return out;
}

std::optional<SecretBytes> open_secret(const AeadKey& key, const Nonce& nonce, ByteView aad,
                                       ByteView ciphertext) {
  if (ciphertext.size() < TAG_LEN) return std::nullopt;
  // Same as open, but the result is SecretBytes, for plaintext that is key material, such as the
  // seed from open_at_rest.
  SecretBytes out(ciphertext.size() - TAG_LEN);
  if (!open_into(key, nonce, aad, ciphertext, out.mutable_view())) return std::nullopt;
  return out;
}

// --- at rest -----------------------------------------------------------------------

Secret<32> at_rest_subkey(const Secret<32>& master_key, ByteView salt, ByteView domain) noexcept {
  // HKDF with the blob's salt as salt, the master key as IKM, and AT_REST_LABEL || domain as info.
  return hkdf32_labelled(salt, master_key.view(), AT_REST_LABEL, domain);
}

Bytes seal_at_rest(const Secret<32>& master_key, ByteView aad, ByteView plaintext) {
  // Blob layout: salt (AT_REST_SALT_LEN) || ciphertext || tag.
  Bytes out(AT_REST_SALT_LEN + plaintext.size() + TAG_LEN);
  random_bytes(MutableByteView(out.data(), AT_REST_SALT_LEN));
  // The AAD serves twice: as the subkey's domain and as the AEAD's associated data.
  const Secret<32> subkey = at_rest_subkey(master_key, ByteView(out.data(), AT_REST_SALT_LEN), aad);
  seal_into(subkey, ZERO_NONCE, aad, plaintext, MutableByteView(out).subspan(AT_REST_SALT_LEN));
  return out;
}

std::optional<SecretBytes> open_at_rest(const Secret<32>& master_key, ByteView aad, ByteView blob) {
  // Anything shorter than AT_REST_OVERHEAD is refused before the salt is sliced off.
  if (blob.size() < AT_REST_OVERHEAD) return std::nullopt;
  const Secret<32> subkey = at_rest_subkey(master_key, blob.first(AT_REST_SALT_LEN), aad);
  return open_secret(subkey, ZERO_NONCE, aad, blob.subspan(AT_REST_SALT_LEN));
}

// --- safety emoji --------------------------------------------------------------------

std::string safety_emoji(const SessionKey& session_key) {
  // One code point each, no variation selectors: both peers must render the
  // same bytes.
  static constexpr std::string_view EMOJI[16] = {
      "\U0001F98A", "\U0001F422", "\U0001F30A", "\U0001F525", "\U0001F332", "\u2693",
      "\U0001F340", "\U0001F319", "\u2B50",     "\U0001F3B2", "\U0001F511", "\U0001F3B8",
      "\U0001F34E", "\U0001F9ED", "\U0001F989", "\U0001F433"};
  // A separate key is derived for the emoji, so the displayed values are not bytes of the session
  // key itself.
  const SessionKey sas = derive_session_key(session_key.view(), as_bytes("sas"));
  std::string out;
  // Sixteen emoji of up to four UTF-8 bytes each, plus their separators.
  out.reserve(16 * 5);
  // The first 8 bytes give 16 nibbles, high nibble first. Example: byte 0xA3 picks EMOJI[10] and
  // then EMOJI[3]. The result is 16 emoji separated by 15 spaces, showing 64 bits.
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t b = sas.data()[i];
    for (const std::uint8_t nibble : {static_cast<std::uint8_t>(b >> 4), static_cast<std::uint8_t>(b & 15)}) {
      if (!out.empty()) out.push_back(' ');
      out.append(EMOJI[nibble]);
    }
  }
  return out;
}

}  // namespace quenlix::crypto
