// Fuzzes directory::read with a fixed root and publisher. The first byte picks
// how far into read the rest of the input reaches:
//   0: the input is the blob itself (length, AEAD);
//   1: the input is sealed as the plaintext (signature split and check);
//   2: the input is signed by the publisher as the record body and sealed
//      (parse and the publisher check).
// A record read back must name the publisher, and in mode 2 serialize to the
// body that was signed.
#include <cstddef>
#include <cstdint>

#include "quenlix/crypto.hpp"
#include "quenlix/directory.hpp"

namespace {

using namespace quenlix;

const identity::Identity& publisher() {
  static const identity::Identity id = identity::Identity::from_seed(Secret<32>(Bytes32{7}));
  return id;
}

const directory::Root& root() {
  static const directory::Root r(Bytes32{9});
  return r;
}

Bytes seal_as_published(ByteView plaintext) {
  const Secret<32> dkey = directory::dir_key(root(), publisher().public_key());
  const Bytes12 nonce = directory::dir_nonce(dkey, 0, 0, plaintext);
  return concat({nonce, crypto::seal(dkey, nonce, as_bytes("quenlix/dir-record"), plaintext)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  const identity::PublicKey& pub = publisher().public_key();
  Bytes blob;
  switch (data[0] % 3) {
    case 0: blob = to_bytes(rest); break;
    case 1: blob = seal_as_published(rest); break;
    default: {
      const auto sig = publisher().sign(concat({as_bytes("quenlix/v1/dir-record"), rest}));
      blob = seal_as_published(concat({rest, sig}));
    }
  }
  const auto record = directory::read(root(), pub, blob);
  if (!record) return 0;
  if (record->identity != pub) __builtin_trap();
  const auto body = directory::serialize(*record);
  if (!body) __builtin_trap();
  if (data[0] % 3 == 2 && *body != to_bytes(rest)) __builtin_trap();
  return 0;
}
