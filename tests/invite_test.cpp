// invite_test.cpp: invites, friend requests, acceptances and their sealing.
#include "quenlix/invite.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "deposit_seal_internal.hpp"
#include "quenlix/directory.hpp"

namespace quenlix::invite {
namespace {

using identity::Identity;

// Fresh per test: alice is the inviter, bob the requester. Members initialise in declaration
// order, so alice must stay declared before pair, which create_invite_pair builds from her.
struct Exchange {
  Identity alice = Identity::generate();
  Identity bob = Identity::generate();
  InvitePair pair = create_invite_pair(alice);
};

// Bob answers alice's public card and alice answers with her secret. Both sides must end with the
// same session key and root, each must name the other as peer, and alice's acceptance must verify
// against bob's transcript.
TEST(Invite, FullExchangeGivesBothSidesTheSameKeys) {
  Exchange x;
  const auto req = request_friend(x.pair.invite, x.bob);
  ASSERT_TRUE(req);
  const auto acc = accept_friend(x.pair.secret, x.alice, req->request);
  ASSERT_TRUE(acc);

  EXPECT_EQ(req->session_key, acc->session_key);
  EXPECT_EQ(req->root, acc->root);
  EXPECT_EQ(req->root, directory::pairwise_root(req->session_key));
  EXPECT_NE(req->root, req->session_key);
  EXPECT_EQ(crypto::safety_emoji(req->session_key), crypto::safety_emoji(acc->session_key));
  EXPECT_EQ(req->peer_id, x.alice.public_key());
  EXPECT_EQ(acc->peer_id, x.bob.public_key());
  EXPECT_TRUE(verify_accept(req->transcript, req->peer_id, acc->accept));

  // The transcript is the six public values in the fixed order, inviter first.
  EXPECT_EQ(req->transcript, transcript(x.alice.public_key(), x.bob.public_key(), x.pair.invite.xpk,
                                        req->request.xpk, x.pair.invite.ek, req->request.ct));
  // Four 32-byte values (two identity keys, two X25519 keys) give the 128, then ek and ct; with
  // ML-KEM-768 sizes that is 128 + 1184 + 1088 = 2400, matching ByteBuilders.
  EXPECT_EQ(req->transcript.size(), 128 + pqkem::ENCAPSULATION_KEY_LEN + pqkem::CIPHERTEXT_LEN);
}

// The module is stateless: one secret answers several requesters, each pair
// with its own keys, and a second request by the same person is a new pair.
TEST(Invite, OneInviteAnswersSeveralRequests) {
  Exchange x;
  const Identity carol = Identity::generate();
  const auto r1 = request_friend(x.pair.invite, x.bob);
  const auto r2 = request_friend(x.pair.invite, carol);
  const auto r3 = request_friend(x.pair.invite, x.bob);
  ASSERT_TRUE(r1 && r2 && r3);
  // Accepting r2 before r1 shows that the order of acceptance does not matter to accept_friend.
  const auto a2 = accept_friend(x.pair.secret, x.alice, r2->request);
  const auto a1 = accept_friend(x.pair.secret, x.alice, r1->request);
  const auto a3 = accept_friend(x.pair.secret, x.alice, r3->request);
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_EQ(a1->root, r1->root);
  EXPECT_EQ(a2->root, r2->root);
  EXPECT_EQ(a3->root, r3->root);
  EXPECT_NE(r1->root, r2->root);
  EXPECT_NE(r1->root, r3->root);
  EXPECT_NE(r1->request.xpk, r3->request.xpk) << "ephemeral keys must be fresh per request";
  // a3 signs r3's transcript, which differs from r1's in xpk and ct, so it cannot stand for r1.
  EXPECT_FALSE(verify_accept(r1->transcript, r1->peer_id, a3->accept)) << "acceptance of another request";
}

TEST(Invite, VerifyAcceptRefusals) {
  Exchange x;
  const auto req = request_friend(x.pair.invite, x.bob);
  ASSERT_TRUE(req);
  const auto acc = accept_friend(x.pair.secret, x.alice, req->request);
  ASSERT_TRUE(acc);

  Accept flipped = acc->accept;
  // One bit of the signature.
  flipped.sig[0] ^= 0x01;
  EXPECT_FALSE(verify_accept(req->transcript, req->peer_id, flipped));
  Bytes other_t = req->transcript;
  // The last byte lies in ct, so the signed message no longer matches.
  other_t.back() ^= 0x01;
  EXPECT_FALSE(verify_accept(other_t, req->peer_id, acc->accept));
  // Correct signature, checked under the wrong signer's key.
  EXPECT_FALSE(verify_accept(req->transcript, x.bob.public_key(), acc->accept));
  // B's own role-1 signature is not an acceptance.
  EXPECT_FALSE(verify_accept(req->transcript, x.bob.public_key(), Accept{req->request.sig}));
  // A role-1 signature by A over the same transcript is not one either.
  EXPECT_FALSE(verify_accept(req->transcript, req->peer_id,
                             Accept{x.alice.sign(signed_transcript(ROLE_REQUESTER, req->transcript))}));
}

// Each field of the request is covered by the requester's signature or by the key agreement, so
// any one-bit change must make accept_friend return nothing.
TEST(Invite, AcceptFriendRefusesAnyChangedRequest) {
  Exchange x;
  const auto req = request_friend(x.pair.invite, x.bob);
  ASSERT_TRUE(req);
  const FriendRequest good = req->request;

  struct Case {
    const char* name;
    void (*change)(FriendRequest&);
  };
  // Captureless lambdas convert to the plain function pointer in Case. Offset 40 lies in the
  // second 32-byte half of the 64-byte signature.
  const Case cases[] = {
      {"id_pub", [](FriendRequest& r) { r.id_pub[5] ^= 0x01; }},
      {"xpk", [](FriendRequest& r) { r.xpk[0] ^= 0x01; }},
      {"ct, first byte", [](FriendRequest& r) { r.ct[0] ^= 0x01; }},
      {"ct, last byte", [](FriendRequest& r) { r.ct.back() ^= 0x80; }},
      {"sig", [](FriendRequest& r) { r.sig[0] ^= 0x01; }},
      {"sig, s half", [](FriendRequest& r) { r.sig[40] ^= 0x01; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of good, so changes never pile up across cases.
    FriendRequest r = good;
    c.change(r);
    EXPECT_FALSE(accept_friend(x.pair.secret, x.alice, r));
  }
  // A secret whose decapsulation key no longer matches its hash of ek (FIPS
  // 203 section 7.3), as after damage in storage.
  InviteSecret damaged = x.pair.secret.clone();
  // In the FIPS 203 decapsulation key (dk_PKE 1152, ek 1184, H(ek) 32, z 32 = 2400 bytes), offset
  // 1152 + 1184 = 2336 is the first byte of H(ek).
  damaged.dk_bytes.data()[1152 + 1184] ^= 0x01;
  EXPECT_FALSE(accept_friend(damaged, x.alice, good));
  // A request made against another invite of the same inviter.
  const InvitePair other = create_invite_pair(x.alice);
  // The request's ct and signed transcript were made for the first invite's keys, not these.
  EXPECT_FALSE(accept_friend(other.secret, x.alice, good));
  // Answered by another identity than the card's.
  EXPECT_FALSE(accept_friend(x.pair.secret, Identity::generate(), good));
  // The untouched request still succeeds, so each refusal above came from its own change and the
  // clones left good and the secret intact.
  EXPECT_TRUE(accept_friend(x.pair.secret, x.alice, good));
}

// Zero and small-order X25519 keys, each correctly signed, so that the refusal
// can only come from the contributory check.
TEST(Invite, AllZeroAgreementsAreRefusedOnBothSides) {
  Exchange x;
  // X25519Public{1} sets only the first byte, giving the little-endian u-coordinate 1; {} is all
  // zero.
  for (const crypto::X25519Public& bad : {crypto::X25519Public{}, crypto::X25519Public{1}}) {
    Invite inv = x.pair.invite.clone();
    inv.xpk = bad;
    // Re-signing keeps the card vouched for, so request_friend can refuse only on the agreement.
    inv.prekey_sig = x.alice.sign(prekey_signed(inv.id_pub, inv.xpk, inv.ek));
    EXPECT_FALSE(request_friend(inv, x.bob));

    const auto req = request_friend(x.pair.invite, x.bob);
    ASSERT_TRUE(req);
    FriendRequest r = req->request;
    r.xpk = bad;
    // The transcript is rebuilt with the bad xpk and re-signed in the requester role, so alice
    // sees a validly signed request.
    const Bytes t = transcript(x.alice.public_key(), x.bob.public_key(), x.pair.invite.xpk, r.xpk, x.pair.invite.ek,
                               r.ct);
    r.sig = x.bob.sign(signed_transcript(ROLE_REQUESTER, t));
    EXPECT_FALSE(accept_friend(x.pair.secret, x.alice, r));
  }
}

// Every signed part of the card (id_pub, xpk, ek, prekey_sig) must make request_friend refuse when
// altered.
TEST(Invite, RequestFriendRefusesCardsItsIdentityDoesNotVouchFor) {
  Exchange x;
  struct Case {
    const char* name;
    void (*change)(Invite&);
  };
  // static, because the captureless lambdas below cannot capture a local but may name a static.
  static const PublicKey mallory = Identity::generate().public_key();
  const Case cases[] = {
      {"id_pub swapped for another identity", [](Invite& i) { i.id_pub = mallory; }},
      {"xpk changed", [](Invite& i) { i.xpk[3] ^= 0x01; }},
      {"ek changed", [](Invite& i) { i.ek[600] ^= 0x01; }},
      {"prekey_sig changed", [](Invite& i) { i.prekey_sig[10] ^= 0x01; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invite inv = x.pair.invite.clone();
    c.change(inv);
    EXPECT_FALSE(request_friend(inv, x.bob));
  }
  // Vouched for, but not an ML-KEM-768 key: a coefficient of t-hat at 4095,
  // above q, fails the FIPS 203 modulus check.
  Invite bad_ek = x.pair.invite.clone();
  // ByteEncode12 packs the first coefficient as ek[0] | (ek[1] & 0x0F) << 8; with these two lines
  // it is 0xFFF = 4095, above q = 3329.
  bad_ek.ek[0] = 0xFF;
  bad_ek.ek[1] |= 0x0F;
  // Re-signing the damaged ek, so only the modulus check is left to refuse it.
  bad_ek.prekey_sig = x.alice.sign(prekey_signed(bad_ek.id_pub, bad_ek.xpk, bad_ek.ek));
  EXPECT_FALSE(request_friend(bad_ek, x.bob));

  // The rendezvous is not signed: it only names meeting places.
  Invite inv = x.pair.invite.clone();
  // A changed rendezvous without re-signing is still accepted.
  inv.rendezvous = Secret<32>::random();
  EXPECT_TRUE(request_friend(inv, x.bob));
}

TEST(Invite, ByteFormatsRoundTripAndHaveTheirLayout) {
  Exchange x;
  const auto req = request_friend(x.pair.invite, x.bob);
  ASSERT_TRUE(req);
  const auto acc = accept_friend(x.pair.secret, x.alice, req->request);
  ASSERT_TRUE(acc);

  const SecretBytes inv_bytes = x.pair.invite.to_bytes();
  // Layout: id_pub 0..31, xpk 32..63, ek 64..1247, prekey_sig 1248..1311, rendezvous 1312..1343,
  // so INVITE_LEN is 1344.
  ASSERT_EQ(inv_bytes.size(), INVITE_LEN);
  const ByteView iv = inv_bytes.view();
  EXPECT_EQ(to_bytes(iv.subspan(0, 32)), to_bytes(x.alice.public_key()));
  EXPECT_EQ(to_bytes(iv.subspan(32, 32)), to_bytes(x.pair.invite.xpk));
  EXPECT_EQ(to_bytes(iv.subspan(64, 1184)), to_bytes(x.pair.invite.ek));
  EXPECT_EQ(to_bytes(iv.subspan(1248, 64)), to_bytes(x.pair.invite.prekey_sig));
  EXPECT_EQ(to_bytes(iv.subspan(1312, 32)), to_bytes(x.pair.invite.rendezvous.view()));
  const auto inv = Invite::from_bytes(iv);
  ASSERT_TRUE(inv);
  EXPECT_EQ(*inv, x.pair.invite);

  const SecretBytes sec_bytes = x.pair.secret.to_bytes();
  // Layout: xsk 32, dk 2400, ek 1184, rendezvous 32, which is 3648 bytes.
  ASSERT_EQ(sec_bytes.size(), INVITE_SECRET_LEN);
  const ByteView sv = sec_bytes.view();
  EXPECT_EQ(to_bytes(sv.subspan(0, 32)), to_bytes(x.pair.secret.xsk.view()));
  EXPECT_EQ(to_bytes(sv.subspan(32, 2400)), to_bytes(x.pair.secret.dk_bytes.view()));
  EXPECT_EQ(to_bytes(sv.subspan(2432, 1184)), to_bytes(x.pair.invite.ek));
  EXPECT_EQ(to_bytes(sv.subspan(3616, 32)), to_bytes(x.pair.invite.rendezvous.view()));
  const auto sec = InviteSecret::from_bytes(sv);
  ASSERT_TRUE(sec);
  EXPECT_EQ(*sec, x.pair.secret);
  // A secret restored from its bytes still answers requests.
  EXPECT_TRUE(accept_friend(*sec, x.alice, req->request));

  const Bytes req_bytes = req->request.to_bytes();
  ASSERT_EQ(req_bytes.size(), FRIEND_REQUEST_LEN);
  // ct occupies bytes 64..1151 and sig bytes 1152..1215.
  EXPECT_EQ(to_bytes(ByteView(req_bytes).subspan(64, 1088)), to_bytes(req->request.ct));
  EXPECT_EQ(to_bytes(ByteView(req_bytes).subspan(1152, 64)), to_bytes(req->request.sig));
  EXPECT_EQ(FriendRequest::from_bytes(req_bytes), req->request);

  const Bytes acc_bytes = acc->accept.to_bytes();
  // An acceptance serialises as its bare signature.
  EXPECT_EQ(acc_bytes, to_bytes(acc->accept.sig));
  EXPECT_EQ(Accept::from_bytes(acc_bytes), acc->accept);
}

// Every from_bytes must refuse any length but its own type's exact one.
TEST(Invite, FromBytesAcceptsOnlyTheExactLength) {
  const ByteView shrt = as_bytes("short");
  EXPECT_FALSE(Invite::from_bytes(shrt));
  EXPECT_FALSE(InviteSecret::from_bytes(shrt));
  EXPECT_FALSE(FriendRequest::from_bytes(shrt));
  EXPECT_FALSE(Accept::from_bytes(shrt));
  // One byte longer than the largest type, so the n + 1 slice of each length exists.
  const Bytes big(INVITE_SECRET_LEN + 1, 0);
  // Expectations are written as len == X, so they stay right even if one type's length sits next
  // to another's.
  for (std::size_t n : {std::size_t{0}, ACCEPT_LEN, FRIEND_REQUEST_LEN, INVITE_LEN, INVITE_SECRET_LEN}) {
    for (std::size_t len : {n - 1, n + 1}) {
      if (len > big.size()) continue;  // n - 1 of 0 wraps
      const ByteView b = ByteView(big).first(len);
      EXPECT_EQ(Invite::from_bytes(b).has_value(), len == INVITE_LEN);
      EXPECT_EQ(InviteSecret::from_bytes(b).has_value(), len == INVITE_SECRET_LEN);
      EXPECT_EQ(FriendRequest::from_bytes(b).has_value(), len == FRIEND_REQUEST_LEN);
      EXPECT_EQ(Accept::from_bytes(b).has_value(), len == ACCEPT_LEN);
    }
  }
}

TEST(Invite, RendezvousDerivations) {
  const Exchange x;
  const InvitePair second = create_invite_pair(x.alice);
  EXPECT_NE(x.pair.invite.rendezvous, second.invite.rendezvous);
  // The secret carries the same rendezvous as its card, so holders of either derive the same
  // tokens and sealing key.
  EXPECT_EQ(x.pair.secret.rendezvous, x.pair.invite.rendezvous);

  const Secret<32>& rv = x.pair.secret.rendezvous;
  // The set holds three entries only if the request token, acceptance token and sealing key are
  // pairwise distinct.
  const std::set<Bytes32> three = {request_token(rv), accept_token(rv), seal_key(rv).array()};
  EXPECT_EQ(three.size(), 3u);
  EXPECT_EQ(request_token(rv), request_token(rv));
  EXPECT_EQ(seal_key(rv), seal_key(rv));
  EXPECT_NE(request_token(rv), request_token(second.secret.rendezvous));
  EXPECT_NE(accept_token(rv), accept_token(second.secret.rendezvous));
  EXPECT_NE(seal_key(rv), seal_key(second.secret.rendezvous));
  // The request token is the MAC of this fixed label under the rendezvous.
  EXPECT_EQ(request_token(rv), mac(rv, "quenlix/v1/invite-req-loc").array());
}

TEST(Invite, ByteBuilders) {
  const PublicKey id{1};
  const crypto::X25519Public xpk{2};
  const Bytes ek(1184, 3);
  const Bytes ps = prekey_signed(id, xpk, ek);
  // 24-byte PREKEY_CTX, then id at 24, xpk at 56, ek from 88; each probe reads the first byte of a
  // field.
  ASSERT_EQ(ps.size(), 88 + ek.size());
  EXPECT_EQ(std::string(ps.begin(), ps.begin() + 24), PREKEY_CTX);
  EXPECT_EQ(ps[24], 1);
  EXPECT_EQ(ps[56], 2);
  EXPECT_EQ(ps[88], 3);
  EXPECT_NE(prekey_signed(PublicKey{9}, xpk, ek), ps);
  EXPECT_NE(prekey_signed(id, crypto::X25519Public{9}, ek), ps);
  EXPECT_NE(prekey_signed(id, xpk, Bytes(1184, 9)), ps);

  // Offsets: inviter id 0, requester id 32, inviter xpk 64, requester xpk 96, ek 128, ct 128 +
  // 1184 = 1312.
  const Bytes t = transcript(id, PublicKey{4}, xpk, crypto::X25519Public{5}, ek, Bytes(1088, 6));
  EXPECT_EQ(t.size(), 2400u);
  EXPECT_EQ(t[0], 1);
  EXPECT_EQ(t[32], 4);
  EXPECT_EQ(t[64], 2);
  EXPECT_EQ(t[96], 5);
  EXPECT_EQ(t[128], 3);
  EXPECT_EQ(t[1312], 6);
  // The four key fields have fixed size, so even empty ek and ct leave a non-empty transcript.
  EXPECT_FALSE(transcript({}, {}, {}, {}, {}, {}).empty());
  EXPECT_NE(transcript(PublicKey{7}, PublicKey{4}, xpk, crypto::X25519Public{5}, ek, Bytes(1088, 6)), t);

  // 28-byte TR_CTX, one role byte at 28, then the transcript: 29 + 2400 bytes.
  const Bytes st = signed_transcript(0, t);
  ASSERT_EQ(st.size(), 29 + t.size());
  EXPECT_EQ(std::string(st.begin(), st.begin() + 28), TR_CTX);
  EXPECT_EQ(st[28], 0);
  EXPECT_NE(signed_transcript(1, t), st);
  EXPECT_NE(signed_transcript(0, Bytes(t.begin(), t.end() - 1)), st);
}

TEST(Invite, SealedDepositsRoundTripAndRefuseTheWrongKeyOrKind) {
  Exchange x;
  const auto req = request_friend(x.pair.invite, x.bob);
  ASSERT_TRUE(req);
  const auto acc = accept_friend(x.pair.secret, x.alice, req->request);
  ASSERT_TRUE(acc);
  // Derived from the card's rendezvous alone, so every holder of the card gets this key.
  const Secret<32> key = seal_key(x.pair.invite.rendezvous);

  const Bytes sr = seal_request(key, req->request);
  const Bytes sa = seal_accept(key, acc->accept);
  EXPECT_EQ(sr.size(), SEALED_REQUEST_LEN);
  EXPECT_EQ(sa.size(), SEALED_ACCEPT_LEN);
  EXPECT_EQ(open_request(key, sr), req->request);
  EXPECT_EQ(open_accept(key, sa), acc->accept);

  const Secret<32> other = seal_key(create_invite_pair(x.alice).invite.rendezvous);
  EXPECT_FALSE(open_request(other, sr));
  EXPECT_FALSE(open_accept(other, sa));
  // Flipping one byte every 97 positions spans the whole sealed request, nonce and tag included.
  for (std::size_t i = 0; i < sr.size(); i += 97) {
    Bytes b = sr;
    b[i] ^= 0x20;
    EXPECT_FALSE(open_request(key, b)) << "flipped byte " << i;
  }
  EXPECT_FALSE(open_request(key, ByteView(sr).first(sr.size() - 1)));
  EXPECT_FALSE(open_accept(key, {}));
  // A request and an acceptance are different kinds even at equal length:
  // 64 bytes sealed as a request do not open as an acceptance.
  const Bytes as_request = detail::seal_deposit(key, as_bytes("quenlix/invite-request/v1"), acc->accept.to_bytes());
  ASSERT_EQ(as_request.size(), SEALED_ACCEPT_LEN);
  EXPECT_FALSE(open_accept(key, as_request));
  // The same bytes under the acceptance label open, which shows the label caused the refusal
  // above.
  EXPECT_TRUE(open_accept(key, detail::seal_deposit(key, as_bytes("quenlix/invite-accept/v1"), acc->accept.to_bytes())));
}

// The sealing key is shared by every holder of the card: the nonce must not
// repeat for two different messages, and a retry must be byte-identical.
TEST(Invite, SealedDepositNoncesFollowTheMessage) {
  Exchange x;
  const Secret<32> key = seal_key(x.pair.invite.rendezvous);
  std::set<Bytes> nonces;
  // Alternating alice and bob as requesters.
  for (int i = 0; i < 4; ++i) {
    const auto req = request_friend(x.pair.invite, i % 2 ? x.bob : x.alice);
    ASSERT_TRUE(req);
    const Bytes sealed = seal_request(key, req->request);
    // Sealing the same request twice gives the same bytes, so the nonce is fixed by the message.
    EXPECT_EQ(seal_request(key, req->request), sealed);
    // The first 12 bytes of a sealed deposit are its nonce.
    nonces.insert(Bytes(sealed.begin(), sealed.begin() + 12));
  }
  EXPECT_EQ(nonces.size(), 4u);
  Accept a1, a2;
  // a1 and a2 differ only in the last signature byte, and their nonces still differ.
  a2.sig[63] = 1;
  EXPECT_NE(to_bytes(ByteView(seal_accept(key, a1)).first(12)), to_bytes(ByteView(seal_accept(key, a2)).first(12)));
}

}  // namespace
}  // namespace quenlix::invite
