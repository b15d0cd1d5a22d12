// mailbox_test.cpp: mailbox derivations and the oblivious relay.
#include <gtest/gtest.h>
#include <sodium.h>

#include "quenlix/mailbox.hpp"

namespace quenlix::mailbox {
namespace {

// Builds a queue secret whose 32 bytes all equal n, so passing different n gives distinct secrets
// with no randomness involved.
QueueSecret secret_of(std::uint8_t n) {
  ByteArray<32> a;
  a.fill(n);
  return QueueSecret(a);
}

// The derivations recomputed with libsodium's HMAC from their definitions.
Bytes32 reference_hmac(ByteView key, ByteView msg) {
  // Computes HMAC-SHA-256 with libsodium's streaming init, update and final calls, which take a
  // key of any length, so the same helper serves both the 32-byte secret and the label used as a
  // key below.
  Bytes32 out;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

TEST(MailboxDerivations, MatchTheirDefinitions) {
  const QueueSecret s = secret_of(4);
  // Epoch 42 written as eight big-endian bytes; the token is expected to be HMAC(secret,
  // TOKEN_LABEL || epoch).
  const Bytes epoch42 = *from_hex("000000000000002a");
  EXPECT_EQ(token(s, 42), reference_hmac(s.view(), concat({as_bytes(TOKEN_LABEL), epoch42})));
  EXPECT_EQ(box_key(s).array(), reference_hmac(s.view(), as_bytes(BOX_KEY_LABEL)));
  // Here the roles are swapped: the label is the HMAC key and the passphrase is the message.
  EXPECT_EQ(queue_secret_from_passphrase("correct horse").array(),
            reference_hmac(as_bytes(QUEUE_SECRET_LABEL), as_bytes("correct horse")));
}

// Known answers computed outside this code base with the literal labels.
TEST(MailboxDerivations, KnownAnswers) {
  const QueueSecret s = secret_of(4);
  EXPECT_EQ(to_hex(token(s, 42)), "fc6cc8dc040c3a00c63d6bf606d00cabc944df464b9d5b7655d76cdbd3e4edf5");
  EXPECT_EQ(to_hex(box_key(s).view()), "d3fd4086c3114613df003c7fa6d2528ffbbd70614c7df0981b423c7b84f782dc");
  EXPECT_EQ(to_hex(queue_secret_from_passphrase("correct horse").view()),
            "508e995f211cae5fbb642c145f017fee5b1c0715ffad6bcf55fcd6fce572b6b2");
}

TEST(MailboxDerivations, RotateSeparateAndRepeat) {
  const QueueSecret s = secret_of(1);
  EXPECT_EQ(token(s, 7), token(s, 7));
  EXPECT_NE(token(s, 7), token(s, 8));
  EXPECT_NE(token(s, 7), token(secret_of(2), 7));
  EXPECT_TRUE(queue_secret_from_passphrase("a b c") == queue_secret_from_passphrase("a b c"));
  EXPECT_FALSE(queue_secret_from_passphrase("a b c") == queue_secret_from_passphrase("a b d"));
  EXPECT_TRUE(box_key(s) == box_key(s));
  // The box key must never coincide with a token, whatever the epoch, because the two use
  // different labels under the same secret.
  for (std::uint64_t e : {0u, 1u, 42u}) EXPECT_NE(box_key(s).array(), token(s, e));
}

TEST(ObliviousRelay, PullIsDestructiveAndKeepsDepositOrder) {
  const QueueSecret s = secret_of(9);
  ObliviousRelay box;
  EXPECT_EQ(box.occupied_tokens(), 0u);
  // Two deposits under one token and one under another count as two occupied tokens, not three
  // messages.
  box.deposit(token(s, 42), {1});
  box.deposit(token(s, 42), {2, 2});
  box.deposit(token(s, 1), {3});
  EXPECT_EQ(box.occupied_tokens(), 2u);

  EXPECT_TRUE(box.pull(token(s, 2)).empty());  // a token never used changes nothing
  EXPECT_EQ(box.occupied_tokens(), 2u);
  // A pull returns every deposit for that token in the order it was made and removes them, so the
  // repeat pull right after comes back empty.
  EXPECT_EQ(box.pull(token(s, 42)), (std::vector<Bytes>{{1}, {2, 2}}));
  EXPECT_TRUE(box.pull(token(s, 42)).empty());
  EXPECT_EQ(box.occupied_tokens(), 1u);
  EXPECT_EQ(box.pull(token(s, 1)), std::vector<Bytes>{{3}});
  EXPECT_EQ(box.occupied_tokens(), 0u);
}

}  // namespace
}  // namespace quenlix::mailbox
