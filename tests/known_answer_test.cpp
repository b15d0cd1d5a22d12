// known_answer_test.cpp: byte-exact answers for the live-session and local
// storage formats, computed outside this library (Python's hashlib and hmac for
// SHA-256, HMAC and HKDF; an unrelated X25519, Ed25519 and ChaCha20-Poly1305
// implementation) from the documented layouts and labels. The module tests
// check that both ends of this library agree with each other; these check that
// they agree with the format, so a misread label, a swapped HKDF salt and IKM,
// a field at the wrong offset or a wrong AAD fails here even when it is
// consistent on both sides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenlix/crypto.hpp"
#include "quenlix/handshake.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/media.hpp"
#include "quenlix/pqkem.hpp"
#include "quenlix/ratchet.hpp"
#include "quenlix/store.hpp"
#include "quenlix/wire.hpp"

namespace quenlix {
namespace {

Bytes hex(std::string_view s) {
  auto b = from_hex(s);
  if (!b) ADD_FAILURE() << "bad hex in test";
  return b.value_or(Bytes{});
}

template <std::size_t N>
ByteArray<N> arr(std::string_view s) {
  const Bytes b = hex(s);
  ByteArray<N> out{};
  if (b.size() == N) std::copy(b.begin(), b.end(), out.begin());
  else ADD_FAILURE() << "hex of " << b.size() << " bytes, want " << N;
  return out;
}

template <std::size_t N>
Secret<N> secret(std::string_view s) {
  return Secret<N>(arr<N>(s));
}

Bytes text(std::string_view s) { return to_bytes(as_bytes(s)); }

// --- handshake and its codecs --------------------------------------------------
//
// The responder's X25519 secret and the initiator's are fixed; the ML-KEM-768
// values come from the deterministic FIPS 203 entry points with fixed seeds
// (those are checked against the public ACVP vectors elsewhere), so the
// transcript is fixed too. Identities come from RFC 8032 seeds of 32 bytes of
// 0xa1 (initiator) and 0xb2 (responder).

struct FixedHandshake {
  pqkem::KeyPair kp;
  pqkem::Encapsulation enc;
  static FixedHandshake make() {
    Bytes32 d, z, m;
    for (std::uint8_t i = 0; i < 32; ++i) {
      d[i] = static_cast<std::uint8_t>(0xd0 ^ i);
      z[i] = static_cast<std::uint8_t>(0x20 + i);
      m[i] = static_cast<std::uint8_t>(0x60 + 3 * i);
    }
    pqkem::KeyPair kp = pqkem::generate_derand(d, z);
    pqkem::Encapsulation enc = pqkem::encapsulate_derand(kp.ek, m);
    return {std::move(kp), std::move(enc)};
  }
  handshake::ResponderState state() const {
    return {secret<32>("707172737475767778797a7b7c7d7e7f707172737475767778797a7b7c7d7e7f"), kp.dk.clone(),
            kp.ek.bytes};
  }
};

constexpr std::string_view INITIATOR_X_SECRET = "909192939495969798999a9b9c9d9e9f808182838485868788898a8b8c8d8e8f";
constexpr std::string_view SESSION_KEY = "68d32bf56cda993d0be093ba0c311c7806a570fca119afc0af71adde78041bc6";
constexpr std::string_view TRANSCRIPT_SHA256 = "cdcf2e8fedf301f663d6e3c4135ff463554be9d5303cb2833d82de1db62b00d6";
constexpr std::string_view INITIATOR_ID = "bc7cbcb5636375fa1d82434d466724d92377f53b980695dd49d26d0ce12205a5";
constexpr std::string_view INITIATOR_SIG =
    "5d81c1200e409aae746514ab33bb78ff4c61d69fcb81b44fd455e541e2fc29fe"
    "3bb5b5d04a98ea201c347e18d777e47bfd5d43d3cd9ae633c42b74ab2c3faf0c";
constexpr std::string_view RESPONDER_ID = "55154f42065ea5a1bea05463826be2684eb92df92c100027aabaae57ca554207";
constexpr std::string_view RESPONDER_SIG =
    "42cb5252572b0b88aa7e4bda58ec724b5d556ddb001751d2c2c23b8d672d5b05"
    "92e36a2cc6d8fb6cbc325facb49b71d6e6f3c9a8bf2d083583c9ab12f3fb4004";

TEST(KnownAnswer, PlainHandshakeSessionKeyAndTranscript) {
  const FixedHandshake f = FixedHandshake::make();
  const crypto::X25519Public x_pub_i = crypto::x25519_public(secret<32>(INITIATOR_X_SECRET));
  handshake::ResponderState st = f.state();
  const crypto::X25519Public x_pub_r = crypto::x25519_public(st.x_secret);

  const Bytes transcript = handshake::auth_transcript(x_pub_r, x_pub_i, f.kp.ek.bytes, f.enc.ct.bytes);
  EXPECT_EQ(to_hex(crypto::sha256(transcript)), TRANSCRIPT_SHA256);

  auto key = handshake::responder_finish(std::move(st), handshake::InitiatorReply{x_pub_i, f.enc.ct});
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(*key == secret<32>(SESSION_KEY));

  auto with_secret = handshake::responder_finish_ratchet(f.state(), handshake::InitiatorReply{x_pub_i, f.enc.ct});
  ASSERT_TRUE(with_secret.has_value());
  EXPECT_TRUE(with_secret->session_key == secret<32>(SESSION_KEY));
  EXPECT_TRUE(with_secret->x_secret == f.state().x_secret);
}

// The AuthReply is assembled byte by byte at the documented offsets and
// carries a signature made outside this library: decoding it, checking the
// role-0 signature over context || role || transcript, deriving the key and
// signing the role-1 confirmation must all land on the same bytes.
TEST(KnownAnswer, AuthenticatedHandshakeThroughTheCodecs) {
  const FixedHandshake f = FixedHandshake::make();
  const crypto::X25519Public x_pub_i = crypto::x25519_public(secret<32>(INITIATOR_X_SECRET));

  const Bytes wire_reply = concat({x_pub_i, f.enc.ct.bytes, hex(INITIATOR_ID), hex(INITIATOR_SIG)});
  ASSERT_EQ(wire_reply.size(), 1216u);
  auto ar = wire::decode_auth_reply(wire_reply);
  ASSERT_TRUE(ar.has_value());
  EXPECT_EQ(wire::encode_auth_reply(*ar), wire_reply);

  ByteArray<32> seed;
  seed.fill(0xb2);
  const Secret<32> responder_seed(seed);
  const identity::Identity responder = identity::Identity::from_seed(responder_seed);
  auto fin = handshake::responder_finish_auth(f.state(), *ar, responder);
  ASSERT_TRUE(fin.has_value());
  EXPECT_TRUE(fin->session_key == secret<32>(SESSION_KEY));
  EXPECT_EQ(to_hex(fin->peer_id), INITIATOR_ID);
  EXPECT_TRUE(fin->x_secret == f.state().x_secret);

  const Bytes wire_confirm = wire::encode_auth_confirm(fin->confirm);
  EXPECT_EQ(to_hex(wire_confirm), std::string(RESPONDER_ID) + std::string(RESPONDER_SIG));

  // The initiator's side of the same exchange, on the kept transcript.
  const Bytes transcript =
      handshake::auth_transcript(crypto::x25519_public(f.state().x_secret), x_pub_i, f.kp.ek.bytes, f.enc.ct.bytes);
  auto confirm = wire::decode_auth_confirm(wire_confirm);
  ASSERT_TRUE(confirm.has_value());
  auto peer = handshake::initiator_verify_confirm(transcript, *confirm);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(to_hex(*peer), RESPONDER_ID);
}

// --- double ratchet ----------------------------------------------------------------

TEST(KnownAnswer, RatchetDerivations) {
  const Secret<32> a = secret<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Secret<32> b = secret<32>("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");

  const ratchet::detail::RootStep rs = ratchet::detail::kdf_rk(a, b);  // salt = root key, IKM = DH output
  EXPECT_TRUE(rs.root_key == secret<32>("da3aa4f5546606b206bc9f66d60c88464fb1012249e5006a94705734fada3677"));
  EXPECT_TRUE(rs.chain_key == secret<32>("0fb4f12972ba7f39a1d59671bc6c572caa9720af0c3f0d705a54ec4c8d84c1ab"));

  const ratchet::detail::ChainStep cs = ratchet::detail::kdf_ck(a);
  EXPECT_TRUE(cs.chain_key == secret<32>("4304c22c84a53755ab08ead8d97a8d429be5efa480682d7ad1da27f73e1fbe1d"));
  EXPECT_TRUE(cs.message_key == secret<32>("9b4c8120a4823a95f47cde17a244f4507244ee6e3957d1fab9fa29b44d3829b7"));

  const ratchet::detail::MessageKeys mk = ratchet::detail::message_key_nonce(a);
  EXPECT_TRUE(mk.key == secret<32>("d7bdf09f21f4120afb3f0dcaafbdb30aeb6febdb936cd1d1f583fe22bb0d775c"));
  EXPECT_EQ(to_hex(mk.nonce), "bcba10b9e906d86b8e199774");
}

// An initiator outside this library, seeded with the session key and its
// first ratchet secret, sent three messages; the responder reads them out of
// order. Its reply is then opened by the document's derivations, written out
// here from the initiator's side: the responder's new ratchet key with the
// initiator's secret, under the root key both sides reached.
TEST(KnownAnswer, RatchetFirstMessagesAndReply) {
  const crypto::SessionKey sk = secret<32>("6cd1ebb21bb623b80b4379b60e31260e293994b7548c08c09785c7c8f5e1fd98");
  const Secret<32> initiator_secret(crypto::sha256(as_bytes("kat initiator ratchet secret")));
  const Bytes aad = text("kat-aad");
  const std::vector<std::pair<std::string_view, std::string_view>> sent = {
      {"14dbafac9a38a34202636d5586c3961d3844ee0b794f1483591e336b20788a1900000000000000001688d442af541672f68612791"
       "6af2b52d137e0396d",
       "first"},
      {"14dbafac9a38a34202636d5586c3961d3844ee0b794f1483591e336b20788a19000000000000000199867b14a3a4366acf9d704e6"
       "8444c6b30c9ee4bad5e",
       "second"},
      {"14dbafac9a38a34202636d5586c3961d3844ee0b794f1483591e336b20788a190000000000000002a6433f6f4ba8a853d55c2d34f"
       "419c918e7e583210c",
       "third"},
  };

  ratchet::Ratchet bob = ratchet::Ratchet::init_responder(
      sk, secret<32>("e4edc0a2c0a07400b79900e9b28bd92bc040522917ad12ade12c6d437c234473"));
  for (const std::size_t i : {2u, 0u, 1u}) {
    auto msg = ratchet::RatchetMessage::from_bytes(hex(sent[i].first));
    ASSERT_TRUE(msg.has_value());
    auto pt = bob.decrypt(*msg, aad);
    ASSERT_TRUE(pt.has_value()) << "message " << i;
    EXPECT_EQ(*pt, text(sent[i].second));
  }
  EXPECT_EQ(bob.skipped_count(), 0u);

  const ratchet::RatchetMessage reply = bob.encrypt(text("reply"), aad);
  EXPECT_EQ(reply.header.dh, bob.our_public());
  EXPECT_EQ(reply.header.pn, 0u);
  EXPECT_EQ(reply.header.n, 0u);

  const Secret<32> rk1 = secret<32>("3bbe8afcbd01e403468c89ea70cd0e951483ee34df1503084792cb7850c3ca05");
  auto dh = crypto::x25519_shared(initiator_secret, reply.header.dh);
  ASSERT_TRUE(dh.has_value());
  auto okm = crypto::hkdf_sha256(rk1.view(), dh->view(), as_bytes("quenlix/v1/ratchet-rk"), 64);
  ASSERT_TRUE(okm.has_value());
  const std::uint8_t one = 0x01;
  const Secret<32> mk = crypto::hmac_sha256(okm->view().subspan(32), ByteView(&one, 1));
  auto kn = crypto::hkdf_sha256({}, mk.view(), as_bytes("quenlix/v1/msg"), 44);
  ASSERT_TRUE(kn.has_value());
  const crypto::AeadKey key = *crypto::AeadKey::from(kn->view().first(32));
  crypto::Nonce nonce;
  std::copy_n(kn->data() + 32, 12, nonce.begin());
  const auto header = reply.header.to_bytes();
  auto pt = crypto::open(key, nonce, concat({aad, header}), reply.ciphertext);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(*pt, text("reply"));
}

// --- media ---------------------------------------------------------------------------

TEST(KnownAnswer, MediaNonceAadAndManifest) {
  const Secret<32> file_key = secret<32>("3c3d3e3f38393a3b34353637303132332c2d2e2f28292a2b2425262720212223");
  const media::MediaId id = arr<16>("e0e1e2e3e4e5e6e7e8e9eaebecedeeef");
  EXPECT_EQ(to_hex(media::chunk_nonce(file_key, id, 0)), "b622209f6dc3e7b621d49c7b");
  EXPECT_EQ(to_hex(media::chunk_nonce(file_key, id, 7)), "ca5deebb7c69aa8c5bf0bd14");
  EXPECT_EQ(to_hex(media::chunk_aad(id, 2, 5)), "e0e1e2e3e4e5e6e7e8e9eaebecedeeef0000000200000005");

  const Bytes manifest_bytes = hex(
      "e0e1e2e3e4e5e6e7e8e9eaebecedeeef3c3d3e3f38393a3b34353637303132332c2d2e2f28292a2b2425262720212223000000000000"
      "000b000000015e83621c36d53b2d448a0c43d26ea144a3ccc088bf285862f34b43f7afe38d4d010203040506070809696d6167652f70"
      "6e67");
  auto m = media::Manifest::from_bytes(manifest_bytes);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->media_id, id);
  EXPECT_TRUE(m->file_key == file_key);
  EXPECT_EQ(m->mime, "image/png");
  EXPECT_EQ(m->real_size, 11u);
  EXPECT_EQ(m->chunk_count, 1u);
  EXPECT_EQ(m->expiry, 0x0102030405060708u);
  auto again = m->to_bytes();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_bytes(again->view()), manifest_bytes);

  // The one sealed chunk of "hello media": its SHA-256 is the manifest's
  // content hash and its tag the one computed outside.
  Bytes padded(media::CHUNK_SIZE, 0);
  const Bytes pt = text("hello media");
  std::copy(pt.begin(), pt.end(), padded.begin());
  const Bytes chunk = crypto::seal(file_key, media::chunk_nonce(file_key, id, 0), media::chunk_aad(id, 0, 1), padded);
  EXPECT_EQ(to_hex(ByteView(chunk).last(16)), "be08265ab2eb6a30a13e9ff87a9b64d7");
  auto out = media::decrypt_media(*m, std::vector<Bytes>{chunk});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, pt);
}

// --- message log -----------------------------------------------------------------------

TEST(KnownAnswer, MessageLogBlobSealedOutside) {
  const Secret<32> key = secret<32>("f40c7e9ff5e5f72e59d6aa49e059b4bd1fc4dc8d507e63a5d8a8d3498d873f11");
  const Bytes blob = hex(
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf4300c78a3bb0f1d3e6c39a6a454f2106694eb8ef306788837da9a6516be47c4e094321973428"
      "1911cef08a2c2b0c9a413295bb5a");
  auto log = store::MessageLog::from_encrypted(key, blob);
  ASSERT_TRUE(log.has_value());
  const std::vector<store::Message> want = {
      {store::Direction::Received, 1234, ""},
      {store::Direction::Sent, 0x0102030405060708u, "h\xc3\xa9llo \xe2\x82\xac"},
  };
  EXPECT_EQ(log->messages(), want);
}

}  // namespace
}  // namespace quenlix
