// pqkem.hpp: ML-KEM-768 (FIPS 203), the library's only post-quantum KEM.
//
// The shared secret is never used alone: callers combine it with an X25519
// secret through crypto::hybrid_session_key or their own combiner.
//
// Processors with AVX2 take a vectorised path, chosen at run time; it gives
// the same bytes as the portable path and is constant-time in the same way.
#pragma once

#include <optional>
#include <utility>

#include "quenlix/common.hpp"

namespace quenlix::pqkem {

inline constexpr std::size_t ENCAPSULATION_KEY_LEN = 1184;
inline constexpr std::size_t DECAPSULATION_KEY_LEN = 2400;
inline constexpr std::size_t CIPHERTEXT_LEN = 1088;
inline constexpr std::size_t SHARED_SECRET_LEN = 32;

// EncapsulationKey is public: ByteEncode12(t-hat) || rho.
struct EncapsulationKey {
  ByteArray<ENCAPSULATION_KEY_LEN> bytes;
  friend bool operator==(const EncapsulationKey&, const EncapsulationKey&) = default;
};

// DecapsulationKey is secret: dk_PKE || ek || H(ek) || z, wiped on release.
struct DecapsulationKey {
  Secret<DECAPSULATION_KEY_LEN> bytes;
  [[nodiscard]] DecapsulationKey clone() const { return {bytes.clone()}; }
};

// Ciphertext is public.
struct Ciphertext {
  ByteArray<CIPHERTEXT_LEN> bytes;
  friend bool operator==(const Ciphertext&, const Ciphertext&) = default;
};

using SharedSecret = Secret<SHARED_SECRET_LEN>;

struct KeyPair {
  DecapsulationKey dk;
  EncapsulationKey ek;
};

struct Encapsulation {
  Ciphertext ct;
  SharedSecret shared_secret;
};

// generate draws 64 random bytes (d || z) and runs KeyGen_internal. The pair
// comes decapsulation key first. Fatal if the random source fails.
[[nodiscard]] KeyPair generate();

// encapsulate draws 32 random bytes (m) and runs Encaps_internal.
[[nodiscard]] Encapsulation encapsulate(const EncapsulationKey& ek);

// decapsulate has no failure result: a changed ciphertext yields the
// implicit-rejection secret, unrelated to the sender's.
[[nodiscard]] SharedSecret decapsulate(const DecapsulationKey& dk, const Ciphertext& ct);

[[nodiscard]] Bytes encapsulation_key_to_bytes(const EncapsulationKey& ek);
[[nodiscard]] std::optional<EncapsulationKey> encapsulation_key_from_bytes(ByteView bytes);
[[nodiscard]] SecretBytes decapsulation_key_to_bytes(const DecapsulationKey& dk);
[[nodiscard]] std::optional<DecapsulationKey> decapsulation_key_from_bytes(ByteView bytes);
[[nodiscard]] Bytes ciphertext_to_bytes(const Ciphertext& ct);
[[nodiscard]] std::optional<Ciphertext> ciphertext_from_bytes(ByteView bytes);

// FIPS 203 input checks. Parsing accepts any string of the exact length and
// validates nothing more, and encapsulate/decapsulate have no failure result,
// so the checks are separate calls for the places that receive a key from
// someone else:
//  - check_encapsulation_key is the §7.2 modulus check: every 12-bit
//    coefficient of t-hat is below q. Call it on a peer's key before
//    encapsulating to it. An unchecked key with an out-of-range coefficient is
//    still handled deterministically (the coefficient is reduced mod q) and
//    nothing crashes, but it is not a FIPS 203 key and no honest peer sends
//    one. The check costs well under 1% of an encapsulation.
//  - check_decapsulation_key is the §7.3 hash check: the stored H(ek) matches
//    the embedded ek. Keys from generate always pass; call it on a key loaded
//    from storage or another party. It costs one SHA3-256 of the 1184-byte ek.
[[nodiscard]] bool check_encapsulation_key(const EncapsulationKey& ek);
[[nodiscard]] bool check_decapsulation_key(const DecapsulationKey& dk);

// Deterministic internal forms (FIPS 203 Algorithms 16 and 17), for
// known-answer tests.
[[nodiscard]] KeyPair generate_derand(const Bytes32& d, const Bytes32& z);
[[nodiscard]] Encapsulation encapsulate_derand(const EncapsulationKey& ek, const Bytes32& m);

}  // namespace quenlix::pqkem
