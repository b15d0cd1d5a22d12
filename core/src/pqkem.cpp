// pqkem.cpp: K-PKE and ML-KEM-768 (FIPS 203 Algorithms 13 to 18) and the
// public pqkem API over them.
//
// Every intermediate that depends on d, z, m, r or the secret vector is wiped
// before returning; the functions here allocate nothing.
#include "quenlix/pqkem.hpp"

#include <cstring>

#include "keccak_internal.hpp"
#include "mlkem_internal.hpp"

namespace quenlix {
namespace detail::mlkem {
namespace {

template <typename T>
void wipe(T& v) noexcept {
  secure_wipe(&v, sizeof v);
}

}  // namespace

void kpke_keygen(std::uint8_t ek[EK_BYTES], std::uint8_t dk_pke[DK_PKE_BYTES], const std::uint8_t d[32]) noexcept {
  // (rho, sigma) = G(d || k): the parameter set is bound into the seed.
  std::uint8_t rho_sigma[64];
  const std::uint8_t k = K;
  sha3_512(rho_sigma, {ByteView(d, 32), ByteView(&k, 1)});
  const std::uint8_t* rho = rho_sigma;
  const std::uint8_t* sigma = rho_sigma + 32;
  declassify(rho, 32);  // rho goes into the public key

  // The noise PRF calls ride along with the matrix sampling.
  std::uint8_t nonces[2 * K];
  std::uint8_t prf_out[2 * K][64 * ETA];
  SideHash prf[2 * K];
  for (int i = 0; i < 2 * K; ++i) {
    nonces[i] = static_cast<std::uint8_t>(i);
    prf[i] = {sigma, 32, &nonces[i], 1, SHAKE256_RATE, 0x1f, prf_out[i], sizeof prf_out[i]};
  }
  std::array<PolyVec, K> a;
  generate_matrix_with(a, rho, false, prf, 2 * K);

  PolyVec s, e;
  for (int i = 0; i < K; ++i) {
    sample_cbd2(s[i], prf_out[i]);
    sample_cbd2(e[i], prf_out[K + i]);
  }
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  PolyVec t;
  for (int i = 0; i < K; ++i) {
    basemul_acc(t[i], a[i], s);
    to_mont(t[i]);
    add(t[i], e[i]);
    reduce(t[i]);
  }
  for (int i = 0; i < K; ++i) {
    encode12(ek + i * POLY_BYTES, t[i]);
    encode12(dk_pke + i * POLY_BYTES, s[i]);
  }
  std::memcpy(ek + POLYVEC_BYTES, rho, 32);

  wipe(s);
  wipe(e);
  wipe(t);
  wipe(rho_sigma);
  wipe(prf_out);
}

namespace {

// public_rho returns rho of an encapsulation key. It is public; in
// decapsulation it is read from the secret key's copy of the encapsulation
// key, which the checker would otherwise treat as secret.
const std::uint8_t* public_rho(const std::uint8_t ek[EK_BYTES]) noexcept {
  const std::uint8_t* rho = ek + POLYVEC_BYTES;
  declassify(rho, 32);
  return rho;
}

}  // namespace

void kpke_encrypt(std::uint8_t ct[CT_BYTES], const std::uint8_t ek[EK_BYTES], const std::uint8_t m[32],
                  const std::uint8_t r[32]) noexcept {
  std::array<PolyVec, K> at;
  generate_matrix(at, public_rho(ek), true);
  kpke_encrypt_with(ct, ek, at, m, r);
}

void kpke_encrypt_with(std::uint8_t ct[CT_BYTES], const std::uint8_t ek[EK_BYTES], const std::array<PolyVec, K>& at,
                       const std::uint8_t m[32], const std::uint8_t r[32]) noexcept {
  PolyVec t;
  for (int i = 0; i < K; ++i) decode12(t[i], ek + i * POLY_BYTES);

  PolyVec y, e1, u;
  Poly e2, v, mu;
  Poly* const noise[2 * K + 1] = {&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2};
  prf_cbd2_many(noise, 2 * K + 1, r, 0);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < K; ++i) {
    basemul_acc(u[i], at[i], y);
    invntt_from_mont(u[i]);
    add(u[i], e1[i]);
    reduce(u[i]);
  }
  basemul_acc(v, t, y);
  invntt_from_mont(v);
  from_message(mu, m);
  add(v, e2);
  add(v, mu);
  reduce(v);

  for (int i = 0; i < K; ++i) compress_du(ct + i * (N * DU / 8), u[i]);
  compress_dv(ct + CT_U_BYTES, v);

  wipe(y);
  wipe(e1);
  wipe(u);
  wipe(e2);
  wipe(v);
  wipe(mu);
}

void kpke_decrypt(std::uint8_t m[32], const std::uint8_t dk_pke[DK_PKE_BYTES], const std::uint8_t ct[CT_BYTES]) noexcept {
  PolyVec u, s;
  Poly v, w;
  for (int i = 0; i < K; ++i) {
    decompress_du(u[i], ct + i * (N * DU / 8));
    ntt(u[i]);
    decode12(s[i], dk_pke + i * POLY_BYTES);
  }
  decompress_dv(v, ct + CT_U_BYTES);
  basemul_acc(w, s, u);
  invntt_from_mont(w);
  // w = v - s^T u; |v| < q and |s^T u| < q keep the difference in int16.
  sub(v, w);
  reduce(v);
  to_message(m, v);

  wipe(s);
  wipe(v);
  wipe(w);
}

void keygen_internal(std::uint8_t ek[EK_BYTES], std::uint8_t dk[DK_BYTES], const std::uint8_t d[32],
                     const std::uint8_t z[32]) noexcept {
  kpke_keygen(ek, dk, d);
  std::uint8_t* dk_ek = dk + DK_PKE_BYTES;
  std::memcpy(dk_ek, ek, EK_BYTES);
  sha3_256(dk_ek + EK_BYTES, {ByteView(ek, EK_BYTES)});
  std::memcpy(dk_ek + EK_BYTES + 32, z, 32);
}

void encaps_internal(std::uint8_t ct[CT_BYTES], std::uint8_t k[32], const std::uint8_t ek[EK_BYTES],
                     const std::uint8_t m[32]) noexcept {
  // H(ek) is computed beside the matrix, which needs only rho.
  std::uint8_t h[32];
  const SideHash hash_ek{ek, EK_BYTES, nullptr, 0, SHA3_256_RATE, 0x06, h, 32};
  std::array<PolyVec, K> at;
  generate_matrix_with(at, public_rho(ek), true, &hash_ek, 1);
  std::uint8_t kr[64];  // (K, r) = G(m || H(ek))
  sha3_512(kr, {ByteView(m, 32), ByteView(h, 32)});
  kpke_encrypt_with(ct, ek, at, m, kr + 32);
  std::memcpy(k, kr, 32);
  wipe(kr);
}

void decaps_internal(std::uint8_t k[32], const std::uint8_t dk[DK_BYTES], const std::uint8_t ct[CT_BYTES]) noexcept {
  const std::uint8_t* dk_pke = dk;
  const std::uint8_t* ek = dk + DK_PKE_BYTES;
  const std::uint8_t* h = ek + EK_BYTES;
  const std::uint8_t* z = h + 32;

  std::uint8_t m[32];
  kpke_decrypt(m, dk_pke, ct);
  std::uint8_t kr[64];  // (K', r') = G(m' || h)
  sha3_512(kr, {ByteView(m, 32), ByteView(h, 32)});
  // K-bar = J(z || c), computed beside the re-encryption's matrix.
  std::uint8_t k_reject[32];
  const SideHash hash_j{z, 32, ct, CT_BYTES, SHAKE256_RATE, 0x1f, k_reject, 32};
  std::array<PolyVec, K> at;
  generate_matrix_with(at, public_rho(ek), true, &hash_j, 1);

  std::uint8_t ct2[CT_BYTES];
  kpke_encrypt_with(ct2, ek, at, m, kr + 32);

  // The re-encryption check is the whole CCA defence: both secrets are always
  // computed and one is selected by a mask, so neither the comparison nor the
  // choice shows in timing.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < CT_BYTES; ++i) diff = static_cast<std::uint8_t>(diff | (ct[i] ^ ct2[i]));
  // differ is 1 when any byte differed, else 0.
  const auto differ = static_cast<std::uint8_t>((static_cast<std::uint32_t>(ct::value_barrier(diff)) + 0xff) >> 8);
  std::memcpy(k, kr, 32);
  ct::select({k, 32}, {k_reject, 32}, ct::mask_from_bit(differ));

  wipe(m);
  wipe(kr);
  wipe(k_reject);
  wipe(ct2);
}

}  // namespace detail::mlkem

namespace pqkem {

namespace mk = detail::mlkem;
static_assert(ENCAPSULATION_KEY_LEN == mk::EK_BYTES && DECAPSULATION_KEY_LEN == mk::DK_BYTES &&
              CIPHERTEXT_LEN == mk::CT_BYTES && SHARED_SECRET_LEN == 32);

KeyPair generate_derand(const Bytes32& d, const Bytes32& z) {
  KeyPair kp;
  mk::keygen_internal(kp.ek.bytes.data(), kp.dk.bytes.data(), d.data(), z.data());
  return kp;
}

KeyPair generate() {
  Secret<64> seed = Secret<64>::random();
  Bytes32 d, z;
  std::memcpy(d.data(), seed.data(), 32);
  std::memcpy(z.data(), seed.data() + 32, 32);
  KeyPair kp = generate_derand(d, z);
  secure_wipe(d.data(), d.size());
  secure_wipe(z.data(), z.size());
  return kp;
}

Encapsulation encapsulate_derand(const EncapsulationKey& ek, const Bytes32& m) {
  Encapsulation out;
  mk::encaps_internal(out.ct.bytes.data(), out.shared_secret.data(), ek.bytes.data(), m.data());
  return out;
}

Encapsulation encapsulate(const EncapsulationKey& ek) {
  Secret<32> m = Secret<32>::random();
  Encapsulation out;
  mk::encaps_internal(out.ct.bytes.data(), out.shared_secret.data(), ek.bytes.data(), m.data());
  return out;
}

SharedSecret decapsulate(const DecapsulationKey& dk, const Ciphertext& ct) {
  SharedSecret k;
  mk::decaps_internal(k.data(), dk.bytes.data(), ct.bytes.data());
  return k;
}

bool check_encapsulation_key(const EncapsulationKey& ek) {
  return mk::decode12_is_canonical(ek.bytes.data(), mk::K);
}

bool check_decapsulation_key(const DecapsulationKey& dk) {
  const std::uint8_t* ek = dk.bytes.data() + mk::DK_PKE_BYTES;
  std::uint8_t h[32];
  detail::sha3_256(h, {ByteView(ek, mk::EK_BYTES)});
  // The stored hash is secret-key material: compare without early exit.
  return ct::equal({h, 32}, {ek + mk::EK_BYTES, 32});
}

Bytes encapsulation_key_to_bytes(const EncapsulationKey& ek) { return to_bytes(ek.bytes); }

std::optional<EncapsulationKey> encapsulation_key_from_bytes(ByteView bytes) {
  if (bytes.size() != ENCAPSULATION_KEY_LEN) return std::nullopt;
  EncapsulationKey ek;
  std::memcpy(ek.bytes.data(), bytes.data(), ENCAPSULATION_KEY_LEN);
  return ek;
}

SecretBytes decapsulation_key_to_bytes(const DecapsulationKey& dk) { return SecretBytes(dk.bytes.view()); }

std::optional<DecapsulationKey> decapsulation_key_from_bytes(ByteView bytes) {
  auto s = Secret<DECAPSULATION_KEY_LEN>::from(bytes);
  if (!s) return std::nullopt;
  return DecapsulationKey{std::move(*s)};
}

Bytes ciphertext_to_bytes(const Ciphertext& ct) { return to_bytes(ct.bytes); }

std::optional<Ciphertext> ciphertext_from_bytes(ByteView bytes) {
  if (bytes.size() != CIPHERTEXT_LEN) return std::nullopt;
  Ciphertext ct;
  std::memcpy(ct.bytes.data(), bytes.data(), CIPHERTEXT_LEN);
  return ct;
}

}  // namespace pqkem
}  // namespace quenlix
