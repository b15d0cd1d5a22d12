// pqkem_ct.cpp: constant-time check of ML-KEM-768 under valgrind memcheck.
//
// The seeds d and z, the message m and the decapsulation key are marked
// undefined; memcheck then reports any conditional branch or memory index
// computed from them. The library declassifies only the public seed rho
// (rejection sampling branches on it). Outputs are declassified here before
// they are compared, which is where they legitimately become public. Every
// round runs on the portable path and, when the processor has it, on the AVX2
// path. Run with valgrind --error-exitcode=1; outside valgrind it only checks
// agreement.
#include <valgrind/memcheck.h>

#include <cstdio>

#include "mlkem_internal.hpp"
#include "quenlix/pqkem.hpp"

using namespace quenlix;

namespace {

void secret(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void reveal(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

// check_round runs one key generation, encapsulation and two decapsulations
// on secrets derived from `round`; it returns the number of wrong results.
int check_round(int round) {
  int failures = 0;
  Bytes32 d, z, m;
  for (std::size_t i = 0; i < 32; ++i) {
    d[i] = static_cast<std::uint8_t>(i + 17 * round);
    z[i] = static_cast<std::uint8_t>(3 * i + 1);
    m[i] = static_cast<std::uint8_t>(200 - i - round);
  }

  secret(d.data(), 32);
  secret(z.data(), 32);
  auto kp = pqkem::generate_derand(d, z);
  // The encapsulation key is public output.
  reveal(kp.ek.bytes.data(), kp.ek.bytes.size());

  secret(m.data(), 32);
  auto enc = pqkem::encapsulate_derand(kp.ek, m);
  reveal(enc.ct.bytes.data(), enc.ct.bytes.size());

  // Decapsulation with the whole key secret, on the genuine ciphertext and
  // on a changed one (the implicit-rejection path).
  pqkem::DecapsulationKey dk = kp.dk.clone();
  secret(dk.bytes.data(), dk.bytes.size());
  auto k_ok = pqkem::decapsulate(dk, enc.ct);
  pqkem::Ciphertext bad = enc.ct;
  bad.bytes[round == 0 ? 5 : 1087] ^= 0x40;
  auto k_bad = pqkem::decapsulate(dk, bad);

  reveal(enc.shared_secret.data(), 32);
  reveal(k_ok.data(), 32);
  reveal(k_bad.data(), 32);
  if (!(k_ok == enc.shared_secret)) {
    std::fprintf(stderr, "round %d: decapsulated secret differs\n", round);
    ++failures;
  }
  if (k_bad == enc.shared_secret) {
    std::fprintf(stderr, "round %d: changed ciphertext gave the sender's secret\n", round);
    ++failures;
  }
  return failures;
}

}  // namespace

int main() {
  namespace mk = detail::mlkem;
  const bool avx2 = mk::avx2_available();
  std::fprintf(stderr, "pqkem_ct: portable path%s\n", avx2 ? " and AVX2 path" : " only (no AVX2 here)");
  int failures = 0;
  for (int path = 0; path < (avx2 ? 2 : 1); ++path) {
    mk::force_portable(path == 0);
    for (int round = 0; round < 2; ++round) failures += check_round(round);
  }
  return failures == 0 ? 0 : 1;
}
