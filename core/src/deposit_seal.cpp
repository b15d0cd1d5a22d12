// deposit_seal.cpp: the synthetic-nonce sealing of relay deposits.
#include "deposit_seal_internal.hpp"

#include "quenlix/crypto.hpp"

namespace quenlix::detail {

namespace {
constexpr std::string_view DEPOSIT_NONCE_LABEL = "quenlix/v1/deposit-nonce";
}  // namespace

Bytes seal_deposit(const Secret<32>& key, ByteView aad, ByteView plaintext) {
  // The AAD length is fixed-width in the nonce input so that no two (aad,
  // plaintext) splits of the same bytes share a nonce.
  ByteArray<8> aad_len;
  store_u64_be(aad_len.data(), aad.size());
  const Secret<32> mac = crypto::hmac_sha256(key.view(), {as_bytes(DEPOSIT_NONCE_LABEL), aad_len, aad, plaintext});
  crypto::Nonce nonce;
  std::memcpy(nonce.data(), mac.data(), nonce.size());

  Bytes out(DEPOSIT_SEAL_OVERHEAD + plaintext.size());
  std::memcpy(out.data(), nonce.data(), nonce.size());
  crypto::seal_into(key, nonce, aad, plaintext, MutableByteView(out).subspan(nonce.size()));
  return out;
}

std::optional<Bytes> open_deposit(const Secret<32>& key, ByteView aad, ByteView blob) {
  if (blob.size() < DEPOSIT_SEAL_OVERHEAD) return std::nullopt;
  crypto::Nonce nonce;
  std::memcpy(nonce.data(), blob.data(), nonce.size());
  return crypto::open(key, nonce, aad, blob.subspan(nonce.size()));
}

}  // namespace quenlix::detail
