// Fuzz target for identity::Identity::from_encrypted.
//
// The first input byte picks a mode. Mode 0 opens the rest as a sealed
// identity under a fixed storage key: absent or an identity, never a crash or
// an out-of-bounds read; an identity it returns must seal and open again to
// the same public key. Otherwise the next 32 bytes are a seed and the rest a
// message: the identity is sealed and reopened, must keep its public key and
// sign exactly as before, its signature must verify, and the sealed blob with
// one bit flipped must be absent.
#include <cstddef>
#include <cstdint>

#include "quenlix/identity.hpp"

namespace {

using namespace quenlix;

const Secret<32>& storage_key() {
  static const Secret<32> key = [] {
    Secret<32> k;
    for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 7));
    return k;
  }();
  return key;
}

void check_round_trip(const identity::Identity& id, ByteView msg, std::size_t flip) {
  const Bytes blob = id.to_encrypted(storage_key());
  if (blob.size() != identity::SEALED_IDENTITY_LEN) __builtin_trap();
  const auto back = identity::Identity::from_encrypted(storage_key(), blob);
  if (!back || back->public_key() != id.public_key()) __builtin_trap();
  const identity::Signature sig = back->sign(msg);
  if (sig != id.sign(msg) || !identity::verify(id.public_key(), msg, sig)) __builtin_trap();

  Bytes tampered = blob;
  tampered[(flip / 8) % tampered.size()] ^= static_cast<std::uint8_t>(1u << (flip % 8));
  if (identity::Identity::from_encrypted(storage_key(), tampered)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);

  if (data[0] == 0) {
    const auto id = identity::Identity::from_encrypted(storage_key(), rest);
    if (id) check_round_trip(*id, rest, rest.size());
    return 0;
  }

  if (rest.size() < 32) return 0;
  const auto seed = Secret<32>::from(rest.first(32));
  const identity::Identity id = identity::Identity::from_seed(*seed);
  check_round_trip(id, rest.subspan(32), std::size_t{data[0]} * 37 + rest.size());
  return 0;
}
