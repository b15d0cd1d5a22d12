// async_kat_test.cpp: known answers for the offline path, computed outside
// this code base (Python hashlib/hmac and an independent ChaCha20-Poly1305)
// straight from the published byte layouts. A misread label, a swapped HMAC
// key and message, a field out of order or a wrong width changes every value.
#include <gtest/gtest.h>

#include "quenlix/outbox.hpp"

namespace quenlix {
namespace {

// The root bytes are 0, 1, ..., 31, fixed so that every derived value below is reproducible.
Secret<32> fixed_root() {
  ByteArray<32> r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
  return Secret<32>(r);
}

Bytes32 filled(std::uint8_t v) {
  Bytes32 out;
  out.fill(v);
  return out;
}

// Byte i is first + i, wrapping mod 256; counting_from<64>(0x40) gives 0x40 through 0x7f.
template <std::size_t N>
ByteArray<N> counting_from(std::uint8_t first) {
  ByteArray<N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The two party identifiers differ only in their fill byte.
const Bytes32 ALICE = filled(0x11);
const Bytes32 BOB = filled(0x22);

TEST(AsyncKnownAnswer, ChainStepsReseedAndFrame) {
  const Secret<32> root = fixed_root();
  sendchain::SendChain tx = sendchain::SendChain::from_root(root, ALICE);
  // Expected chain keys before and after one seal: each seal must move the chain key forward.
  EXPECT_EQ(to_hex(tx.state().ck.view()), "e81c5b24ae47be88e8e09e05e120ae1d5439516297968777d9fda7ac85a347a3");
  ASSERT_TRUE(tx.seal_next(as_bytes("m0")));
  EXPECT_EQ(to_hex(tx.state().ck.view()), "cee4c1bfbf7f2c53591247a4faeadd8078e15bfc2601f0ec4645001c9978392f");

  // The bundle id goes before the 64-byte hybrid secret in the re-seed.
  const Bytes16 bundle_id = counting_from<16>(0xa0);
  // The hybrid secret bytes run from 0x40 to 0x7f and the bundle id bytes from 0xa0 to 0xaf.
  const sendchain::HybridSecret ss(counting_from<64>(0x40));
  tx.pcs_mix_in(ss, bundle_id);
  EXPECT_EQ(to_hex(tx.state().ck.view()), "7dcb97a9a6e73712524cc787ce94939aa7797f86c76ad4801c36141e10c38f7a");
  const auto frame = tx.seal_next(as_bytes("hi"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(to_hex(*frame), "010000000000000001f52dea986740d7e32d46fb06c8a630c8bdf2");
  EXPECT_EQ(to_hex(tx.state().ck.view()), "415478f6e055449ab27dfc170d57048665375d32d5e0a404d2811a3b36d23709");
}

TEST(AsyncKnownAnswer, TokensAndKeys) {
  const Secret<32> root = fixed_root();
  constexpr std::uint64_t epoch = 490000;
  EXPECT_EQ(to_hex(offline::mailbox_token(root, ALICE, epoch)),
            "e66f8ae8350d9cc88d9f0a9d4288f5c37afc6213de3f436b4b0bb792ce45f755");
  EXPECT_EQ(to_hex(offline::prekey_token(root, BOB, epoch)),
            "7fddbfd41cf3b5e717a40716012f59fb730f3a25792109bcd16b1f6dc06d7b42");
  EXPECT_EQ(to_hex(offline::prekey_seal_key(root, BOB).view()),
            "c78db16fcad0f022ce79bdb535d9b61b4fec43d172a1400af7ae3987c2b6cd9d");
  // This token depends only on the 16-byte id and the chunk index, not on the root.
  EXPECT_EQ(to_hex(offline::media_chunk_token(counting_from<16>(0), 7)),
            "f5253807671f08af75ea9b28ee1a0d07fa70562f42ceacb0eac831d179c8e043");
}

TEST(AsyncKnownAnswer, SignedBytesAndPrekeyBlob) {
  const Secret<32> root = fixed_root();
  prekey::PrekeyBundle b;
  b.id = counting_from<16>(0xa0);
  b.x_pk = filled(0x33);
  b.kem_ek.resize(pqkem::ENCAPSULATION_KEY_LEN);
  // Each key byte is i mod 251, so byte 251 is 0 again.
  for (std::size_t i = 0; i < b.kem_ek.size(); ++i) b.kem_ek[i] = static_cast<std::uint8_t>(i % 251);
  b.expiry = 1'700'000'000;
  // The signature is not an input to signed_bytes; only prekey_blob receives the whole bundle.
  b.sig.fill(0x44);
  // Long outputs are pinned through their SHA-256 rather than in full.
  EXPECT_EQ(to_hex(crypto::sha256(prekey::signed_bytes(b.id, b.x_pk, b.kem_ek, b.expiry))),
            "97ed152344202720b9873e097855b5541ddee4f8750ae8f44760cbf701513eb0");
  const Bytes blob = offline::prekey_blob(offline::prekey_seal_key(root, BOB), b);
  EXPECT_EQ(to_hex(crypto::sha256(blob)), "9265ddb4f7ab88092fb666838b3cda92e84bcafa21c1cc691b4b7c78c4586257");
}

TEST(AsyncKnownAnswer, EnvelopeAndSnapshot) {
  const Secret<32> root = fixed_root();
  outbox::OfflineChannel alice(root, ALICE, BOB);
  // The first queued message gets index 0.
  ASSERT_EQ(alice.queue(as_bytes("m0")), 0u);
  const auto pending = alice.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(to_hex(pending[0].blob),
            "00000000000000000e742bfe7029eb141553527496cfdfa724134a695ce444ed3548e9b659f32fb3956ecdb84a2402d32480b1"
            "e036dffe9ee0faa23f564a4e9631144de54b96277c245fa0c2f4c6cc54eac2ca994d9f56159e6f4da4c69597df6c5b0547d650"
            "c09c484d7fbd4a8a3317d7f9366b435f891f418d376dc08314d5897c94eeb507b0c1237d1d72ad0f6669a8bf0b76edf48d0500"
            "f28e8e9b3566cecf47c59824dcd12de8d28b1de4a01cba02b00911e37b36370c0ed43c535095e8c21452fea5f17ba319ba8bad"
            "784c1b6ddbbd16314f7e1567a96eeb12fff13e41fe7a4ebcf9248d66e69d4b730da463657231e92fe98bfbe9c126b654e480ec"
            "07ec877ea3643deccdf4fb1f47c012239bc4cc4ad856f9c335");
  // The snapshot is pinned by its length and its hash.
  const SecretBytes snap = alice.snapshot();
  EXPECT_EQ(snap.size(), 382u);
  EXPECT_EQ(to_hex(crypto::sha256(snap.view())), "1cb886dbf0c15081b4bfd05d6a897009acfd41ed1d4e2ced53d67f0265543a2a");
}

}  // namespace
}  // namespace quenlix
