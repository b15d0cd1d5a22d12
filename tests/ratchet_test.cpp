// ratchet_test.cpp: the double ratchet seeded by a fixed session key:
// conversations, out-of-order and late delivery, the skip bounds, and that a
// failed decrypt changes nothing.
#include "quenlix/ratchet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlix::ratchet {

// Reaches the private counters, to stand a sending chain at its last number
// without sending four billion messages.
struct RatchetTestAccess {
  static void set_sent(Ratchet& r, std::uint32_t ns) { r.state_.ns = ns; }
};

namespace {

const Bytes AAD = to_bytes(as_bytes("session-aad"));

Bytes text(const std::string& s) { return to_bytes(as_bytes(s)); }

// Alice is the initiator, Bob the responder, seeded as after a handshake:
// Bob's handshake X25519 key is Alice's first remote ratchet key.
struct Session {
  Ratchet alice;
  Ratchet bob;
  static Session fresh() {
    const SessionKey sk(ByteArray<32>{0x5e, 0x55, 0x10, 0x4e});
    X25519Secret bob_secret = crypto::x25519_generate();
    const X25519Public bob_pub = crypto::x25519_public(bob_secret);
    return {Ratchet::init_initiator(sk, bob_pub), Ratchet::init_responder(sk, std::move(bob_secret))};
  }
};

std::optional<std::string> open(Ratchet& r, const RatchetMessage& m, ByteView aad = AAD) {
  auto pt = r.decrypt(m, aad);
  if (!pt) return std::nullopt;
  return std::string(pt->begin(), pt->end());
}

// Everything an outsider can observe of a ratchet's state.
struct Snapshot {
  X25519Public ours;
  std::optional<X25519Public> theirs;
  std::uint32_t ns, nr, pn;
  std::size_t skipped;
  bool can_send;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
Snapshot snapshot(const Ratchet& r) {
  return {r.our_public(), r.their_public(), r.sent_in_chain(), r.received_in_chain(), r.previous_chain_length(),
          r.skipped_count(), r.can_send()};
}

// --- encodings and derivations --------------------------------------------------

TEST(RatchetHeader, BytesAreDhThenBigEndianCounters) {
  Header h{};
  h.dh.fill(0x03);
  h.pn = 0x11223344;
  h.n = 0x55667788;
  const auto b = h.to_bytes();
  EXPECT_EQ(to_hex(b),
            "0303030303030303030303030303030303030303030303030303030303030303"
            "1122334455667788");
  EXPECT_EQ(Header::from_bytes(b), h);
  Header h1 = h;
  h1.n = 1;
  Header h0 = h;
  h0.n = 0;
  EXPECT_NE(h0.to_bytes(), h1.to_bytes());
  EXPECT_FALSE(Header::from_bytes(ByteView(b).first(39)));
}

TEST(RatchetMessageEncoding, HeaderThenCiphertextAndShortInputRefused) {
  Session s = Session::fresh();
  const RatchetMessage m = s.alice.encrypt(text("over the wire"), AAD);
  const Bytes b = m.to_bytes();
  ASSERT_EQ(b.size(), HEADER_LEN + m.ciphertext.size());
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + HEADER_LEN, m.header.to_bytes().begin()));
  auto back = RatchetMessage::from_bytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(open(s.bob, *back), "over the wire");
  EXPECT_FALSE(RatchetMessage::from_bytes(ByteView(b).first(MIN_MESSAGE_LEN - 1)));
  EXPECT_TRUE(RatchetMessage::from_bytes(ByteView(b).first(MIN_MESSAGE_LEN)));  // parses; will not open
}

TEST(RatchetKdf, OutputsDifferAndDependOnEveryInput) {
  const Secret<32> rk(ByteArray<32>{1}), rk2(ByteArray<32>{2}), dh(ByteArray<32>{3}), dh2(ByteArray<32>{4});
  const auto a = detail::kdf_rk(rk, dh);
  EXPECT_FALSE(a.root_key == a.chain_key);
  EXPECT_FALSE(detail::kdf_rk(rk2, dh).root_key == a.root_key);
  EXPECT_FALSE(detail::kdf_rk(rk, dh2).chain_key == a.chain_key);

  const auto c = detail::kdf_ck(rk);
  EXPECT_FALSE(c.chain_key == c.message_key);
  EXPECT_FALSE(detail::kdf_ck(rk2).message_key == c.message_key);
  // The chain key is HMAC(ck, 0x02) and the message key HMAC(ck, 0x01).
  const std::uint8_t one = 1, two = 2;
  EXPECT_TRUE(c.message_key == crypto::hmac_sha256(rk.view(), ByteView(&one, 1)));
  EXPECT_TRUE(c.chain_key == crypto::hmac_sha256(rk.view(), ByteView(&two, 1)));

  const auto m1 = detail::message_key_nonce(rk), m2 = detail::message_key_nonce(rk2);
  EXPECT_FALSE(m1.key == m2.key);
  EXPECT_NE(m1.nonce, m2.nonce);
  const SecretBytes okm = *crypto::hkdf_sha256({}, rk.view(), as_bytes("quenlix/v1/msg"), 44);
  EXPECT_TRUE(ct::equal(m1.key.view(), okm.view().first(32)));
  EXPECT_TRUE(std::equal(m1.nonce.begin(), m1.nonce.end(), okm.data() + 32));
}

// --- conversations ----------------------------------------------------------------

TEST(RatchetConversation, OnlyTheInitiatorCanSendFirst) {
  Session s = Session::fresh();
  EXPECT_TRUE(s.alice.can_send());
  EXPECT_FALSE(s.bob.can_send());
  EXPECT_EQ(open(s.bob, s.alice.encrypt(text("hi bob"), AAD)), "hi bob");
  EXPECT_TRUE(s.bob.can_send());
  EXPECT_EQ(open(s.alice, s.bob.encrypt(text("hi alice"), AAD)), "hi alice");
}

TEST(RatchetConversationDeath, EncryptWithoutASendingChainStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Session s = Session::fresh();
  EXPECT_DEATH((void)s.bob.encrypt(text("too early"), AAD), "no sending chain yet — receive a message first");
}

TEST(RatchetConversation, AlternatingBurstsAllDecryptAndTurnTheRatchet) {
  Session s = Session::fresh();
  X25519Public last_alice_key{};
  for (int round = 0; round < 6; ++round) {
    const bool alice_speaks = round % 2 == 0;
    Ratchet& from = alice_speaks ? s.alice : s.bob;
    Ratchet& to = alice_speaks ? s.bob : s.alice;
    const int burst = 1 + round * 3;
    for (int i = 0; i < burst; ++i) {
      const std::string t = "round " + std::to_string(round) + " message " + std::to_string(i);
      const RatchetMessage m = from.encrypt(text(t), AAD);
      EXPECT_EQ(m.header.n, static_cast<std::uint32_t>(i));
      ASSERT_EQ(open(to, m), t);
    }
    if (alice_speaks) {
      EXPECT_NE(s.alice.our_public(), last_alice_key) << "each turn brings a new ratchet key";
      last_alice_key = s.alice.our_public();
    }
  }
  EXPECT_EQ(s.alice.skipped_count() + s.bob.skipped_count(), 0u);
}

TEST(RatchetConversation, SamePlaintextTwiceGivesDifferentCiphertexts) {
  Session s = Session::fresh();
  const auto m1 = s.alice.encrypt(text("same"), AAD);
  const auto m2 = s.alice.encrypt(text("same"), AAD);
  EXPECT_NE(m1.ciphertext, m2.ciphertext);
}

TEST(RatchetDelivery, OutOfOrderWithinAChain) {
  Session s = Session::fresh();
  std::vector<RatchetMessage> m;
  for (int i = 0; i < 3; ++i) m.push_back(s.alice.encrypt(text("m" + std::to_string(i)), AAD));
  EXPECT_EQ(open(s.bob, m[2]), "m2");
  EXPECT_EQ(s.bob.skipped_count(), 2u);
  EXPECT_EQ(open(s.bob, m[0]), "m0");
  EXPECT_EQ(open(s.bob, m[1]), "m1");
  EXPECT_EQ(s.bob.skipped_count(), 0u);
  EXPECT_FALSE(open(s.bob, m[1])) << "a message opens once";
}

// A message lost while the ratchet turns twice still opens when it arrives:
// its key was stored from the next message's pn.
TEST(RatchetDelivery, LostMessageArrivesAfterTheRatchetTurned) {
  Session s = Session::fresh();
  const auto a0 = s.alice.encrypt(text("a0"), AAD);
  const auto a1 = s.alice.encrypt(text("a1 (late)"), AAD);
  ASSERT_EQ(open(s.bob, a0), "a0");
  ASSERT_EQ(open(s.alice, s.bob.encrypt(text("b0"), AAD)), "b0");
  const auto a2 = s.alice.encrypt(text("a2"), AAD);  // new chain, pn = 2
  EXPECT_EQ(a2.header.pn, 2u);
  ASSERT_EQ(open(s.bob, a2), "a2");
  EXPECT_EQ(s.bob.skipped_count(), 1u);
  ASSERT_EQ(open(s.alice, s.bob.encrypt(text("b1"), AAD)), "b1");
  EXPECT_EQ(open(s.bob, a1), "a1 (late)");
  EXPECT_EQ(s.bob.skipped_count(), 0u);
}

TEST(RatchetDelivery, SkipBoundIs256PerChain) {
  for (std::uint32_t first : {MAX_SKIP, MAX_SKIP + 1}) {
    SCOPED_TRACE(first);
    Session s = Session::fresh();
    std::vector<RatchetMessage> m;
    for (std::uint32_t i = 0; i <= first; ++i) m.push_back(s.alice.encrypt(text("n" + std::to_string(i)), AAD));
    const Snapshot before = snapshot(s.bob);
    const auto got = open(s.bob, m.back());
    if (first == MAX_SKIP) {
      EXPECT_EQ(got, "n256");
      EXPECT_EQ(s.bob.skipped_count(), 256u);
      EXPECT_EQ(open(s.bob, m[0]), "n0");
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(snapshot(s.bob), before);
      // The refusal cost nothing: the chain still reads in order.
      EXPECT_EQ(open(s.bob, m[0]), "n0");
    }
  }
}

// Fills Bob's store to exactly MAX_TOTAL_SKIP with keys Alice skipped over
// several chains, then asks for one more.
TEST(RatchetDelivery, StoreIsBoundedAt2000Entries) {
  Session s = Session::fresh();
  std::vector<RatchetMessage> lost;
  std::size_t to_skip = MAX_TOTAL_SKIP;
  while (to_skip > 0) {
    const std::size_t k = std::min<std::size_t>(to_skip, MAX_SKIP);
    for (std::size_t i = 0; i < k; ++i) lost.push_back(s.alice.encrypt(text("lost"), AAD));
    ASSERT_TRUE(open(s.bob, s.alice.encrypt(text("seen"), AAD)));
    ASSERT_TRUE(open(s.alice, s.bob.encrypt(text("ack"), AAD)));
    to_skip -= k;
  }
  ASSERT_EQ(s.bob.skipped_count(), MAX_TOTAL_SKIP);

  const auto next = s.alice.encrypt(text("next"), AAD);
  const auto after = s.alice.encrypt(text("after"), AAD);
  const Snapshot before = snapshot(s.bob);
  EXPECT_FALSE(open(s.bob, after)) << "needs a 2001st stored key";
  EXPECT_EQ(snapshot(s.bob), before);
  EXPECT_EQ(open(s.bob, next), "next") << "no skip needed";
  EXPECT_EQ(open(s.bob, lost.front()), "lost");
  EXPECT_EQ(s.bob.skipped_count(), MAX_TOTAL_SKIP - 1);
  EXPECT_EQ(open(s.bob, after), "after") << "one slot free again";
}

// --- failures change nothing --------------------------------------------------------

TEST(RatchetFailure, TamperedMessagesAreRefused) {
  Session s = Session::fresh();
  const auto m = s.alice.encrypt(text("intact"), AAD);
  struct Case {
    std::string_view name;
    RatchetMessage msg;
    Bytes aad;
  };
  auto with = [&](auto change) {
    RatchetMessage c = m;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"first ciphertext byte", with([](RatchetMessage& c) { c.ciphertext[0] ^= 1; }), AAD},
      {"tag byte", with([](RatchetMessage& c) { c.ciphertext.back() ^= 1; }), AAD},
      {"truncated", with([](RatchetMessage& c) { c.ciphertext.pop_back(); }), AAD},
      {"empty ciphertext", with([](RatchetMessage& c) { c.ciphertext.clear(); }), AAD},
      {"header pn", with([](RatchetMessage& c) { c.header.pn ^= 1; }), AAD},
      {"other aad", m, text("other")},
      {"zero ratchet key", with([](RatchetMessage& c) { c.header.dh = {}; }), AAD},
      {"number 2^32-1", with([](RatchetMessage& c) { c.header.n = 0xffffffff; }), AAD},
  };
  const Snapshot before = snapshot(s.bob);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open(s.bob, c.msg, c.aad));
    EXPECT_EQ(snapshot(s.bob), before);
  }
  EXPECT_EQ(open(s.bob, m), "intact");
}

// The staged decrypt: a forged message carrying a new ratchet key and a large
// skip, a damaged copy of a message whose key is stored, and a replay of one
// already read must leave the state exactly as it was, so every genuine
// message still opens.
TEST(RatchetFailure, ForgeriesNeverMakeGenuineMessagesUnreadable) {
  Session s = Session::fresh();
  ASSERT_TRUE(open(s.bob, s.alice.encrypt(text("hello"), AAD)));
  ASSERT_TRUE(open(s.alice, s.bob.encrypt(text("hello back"), AAD)));

  std::vector<RatchetMessage> m;
  for (int i = 0; i < 6; ++i) m.push_back(s.alice.encrypt(text("g" + std::to_string(i)), AAD));
  ASSERT_EQ(open(s.bob, m[3]), "g3");  // g0..g2 now wait in the store
  ASSERT_EQ(open(s.bob, m[4]), "g4");
  const Snapshot before = snapshot(s.bob);
  ASSERT_EQ(before.skipped, 3u);

  const X25519Public stranger = crypto::x25519_public(crypto::x25519_generate());
  auto forged = [&](X25519Public dh, std::uint32_t pn, std::uint32_t n) {
    RatchetMessage f{{dh, pn, n}, m[5].ciphertext};
    return f;
  };
  RatchetMessage damaged_stored = m[1];
  damaged_stored.ciphertext[2] ^= 0x40;
  const RatchetMessage forgeries[] = {
      forged(stranger, before.nr + 200, MAX_SKIP),  // new key, skips in both chains
      forged(stranger, before.nr, 0),               // new key, no skip
      forged(m[5].header.dh, 0, before.nr + 250),   // current chain, large skip
      forged(m[5].header.dh, 0, 5),                 // right number, changed header
      damaged_stored,                               // would spend g1's stored key
      m[4],                                         // replay of a message read
      m[3],
  };
  for (std::size_t i = 0; i < std::size(forgeries); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(s.bob.decrypt(forgeries[i], AAD));
    EXPECT_EQ(snapshot(s.bob), before);
  }
  EXPECT_EQ(open(s.bob, m[5]), "g5");
  EXPECT_EQ(open(s.bob, m[1]), "g1");
  EXPECT_EQ(open(s.bob, m[0]), "g0");
  EXPECT_EQ(open(s.bob, m[2]), "g2");
  EXPECT_EQ(s.bob.skipped_count(), 0u);
  // And the conversation carries on in both directions.
  ASSERT_EQ(open(s.alice, s.bob.encrypt(text("still here"), AAD)), "still here");
  EXPECT_EQ(open(s.bob, s.alice.encrypt(text("good"), AAD)), "good");
}

// A sending chain stops at message number 2^32 - 2; the next received turn
// opens a fresh one.
TEST(RatchetCounters, ExhaustedSendingChainStopsUntilThePeerSpeaks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Session s = Session::fresh();
  ASSERT_TRUE(open(s.bob, s.alice.encrypt(text("first"), AAD)));
  RatchetTestAccess::set_sent(s.alice, MAX_MESSAGE_NUMBER);
  const auto last = s.alice.encrypt(text("last"), AAD);
  EXPECT_EQ(last.header.n, MAX_MESSAGE_NUMBER);
  EXPECT_FALSE(s.alice.can_send());
  EXPECT_DEATH((void)s.alice.encrypt(text("one too many"), AAD), "sending chain exhausted");
  ASSERT_TRUE(open(s.alice, s.bob.encrypt(text("turn"), AAD)));
  EXPECT_TRUE(s.alice.can_send());
  EXPECT_EQ(s.alice.encrypt(text("fresh"), AAD).header.n, 0u);
}

}  // namespace
}  // namespace quenlix::ratchet
