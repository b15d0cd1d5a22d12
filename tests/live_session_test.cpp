// live_session_test.cpp: a live session as an application runs it. The
// authenticated handshake crosses a real socket pair in frames, then a ratchet
// conversation runs in TYPE_MSG frames with reordering, a late message and the
// skip bounds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <sstream>
#include <string>

#include "quenlix/handshake.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/ratchet.hpp"
#include "quenlix/wire.hpp"

namespace quenlix {
namespace {

using handshake::ResponderStart;
using identity::Identity;
using ratchet::Ratchet;
using ratchet::RatchetMessage;
using wire::FdSink;
using wire::FdSource;

// The application's frame types for the handshake (the library defines only
// TYPE_MSG).
constexpr std::uint8_t TYPE_HELLO = 0x10;
constexpr std::uint8_t TYPE_AUTH_REPLY = 0x11;
constexpr std::uint8_t TYPE_AUTH_CONFIRM = 0x12;

const Bytes AAD = to_bytes(as_bytes("live-session"));

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

// One end of the connection: frames out, frames in.
struct End {
  FdSink out;
  FdSource in;
  explicit End(int fd) : out(fd), in(fd) {}

  void send(std::uint8_t type, ByteView payload) { ASSERT_TRUE(wire::write_frame(out, type, payload)); }
  std::optional<Bytes> receive(std::uint8_t expected_type) {
    auto f = wire::read_frame(in);
    if (!f || f->msg_type != expected_type) return std::nullopt;
    return std::move(f->payload);
  }
};

// A chat participant: its ratchet and its end of the socket. Messages it
// encrypts can be held back by the test to play a lossy, reordering network.
struct Chatter {
  Ratchet ratchet;
  End& end;

  RatchetMessage seal(const std::string& text) { return ratchet.encrypt(as_bytes(text), AAD); }
  void post(const RatchetMessage& m) { end.send(wire::TYPE_MSG, m.to_bytes()); }
  void say(const std::string& text) { post(seal(text)); }
  // hear reads the next frame and returns its text, or absent when the
  // ratchet refuses it.
  std::optional<std::string> hear() {
    auto payload = end.receive(wire::TYPE_MSG);
    if (!payload) return std::nullopt;
    auto msg = RatchetMessage::from_bytes(*payload);
    if (!msg) return std::nullopt;
    auto pt = ratchet.decrypt(*msg, AAD);
    if (!pt) return std::nullopt;
    return std::string(pt->begin(), pt->end());
  }
};

TEST_F(SocketPair, AuthenticatedHandshakeThenConversationInFrames) {
  End bob_end(fds_[0]), alice_end(fds_[1]);
  const Identity alice_id = Identity::generate();
  const Identity bob_id = Identity::generate();

  // Bob responds: hello out.
  ResponderStart start = handshake::responder_init();
  bob_end.send(TYPE_HELLO, wire::encode_hello(start.hello));

  // Alice: hello in, signed reply out.
  auto hello_bytes = alice_end.receive(TYPE_HELLO);
  ASSERT_TRUE(hello_bytes);
  auto hello = wire::decode_hello(*hello_bytes);
  ASSERT_TRUE(hello);
  auto step = handshake::initiator_step_auth(*hello, alice_id);
  ASSERT_TRUE(step);
  alice_end.send(TYPE_AUTH_REPLY, wire::encode_auth_reply(step->reply));

  // Bob: reply in, confirmation out.
  auto reply_bytes = bob_end.receive(TYPE_AUTH_REPLY);
  ASSERT_TRUE(reply_bytes);
  auto reply = wire::decode_auth_reply(*reply_bytes);
  ASSERT_TRUE(reply);
  auto fin = handshake::responder_finish_auth(std::move(start.state), *reply, bob_id);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->peer_id, alice_id.public_key());
  bob_end.send(TYPE_AUTH_CONFIRM, wire::encode_auth_confirm(fin->confirm));

  // Alice: confirmation in, Bob's identity verified.
  auto confirm_bytes = alice_end.receive(TYPE_AUTH_CONFIRM);
  ASSERT_TRUE(confirm_bytes);
  auto confirm = wire::decode_auth_confirm(*confirm_bytes);
  ASSERT_TRUE(confirm);
  auto bob_seen = handshake::initiator_verify_confirm(step->transcript, *confirm);
  ASSERT_TRUE(bob_seen);
  EXPECT_EQ(*bob_seen, bob_id.public_key());
  ASSERT_TRUE(step->session_key == fin->session_key);
  EXPECT_EQ(crypto::safety_emoji(step->session_key), crypto::safety_emoji(fin->session_key));

  Chatter alice{Ratchet::init_initiator(step->session_key, hello->x_pub), alice_end};
  Chatter bob{Ratchet::init_responder(fin->session_key, std::move(fin->x_secret)), bob_end};

  // Alice speaks first; Bob answers.
  alice.say("hi bob");
  EXPECT_EQ(bob.hear(), "hi bob");
  bob.say("hi alice");
  bob.say("how are you?");
  EXPECT_EQ(alice.hear(), "hi alice");
  EXPECT_EQ(alice.hear(), "how are you?");

  // Reordered within a chain: sent 0, 1, 2 and delivered 2, 0, 1.
  const auto a0 = alice.seal("zero"), a1 = alice.seal("one"), a2 = alice.seal("two");
  alice.post(a2);
  alice.post(a0);
  alice.post(a1);
  EXPECT_EQ(bob.hear(), "two");
  EXPECT_EQ(bob.hear(), "zero");
  EXPECT_EQ(bob.hear(), "one");

  // A message lost on the way arrives after both ratchets turned.
  const auto late = alice.seal("delayed in transit");
  alice.say("after the lost one");
  EXPECT_EQ(bob.hear(), "after the lost one");
  bob.say("did you say something?");
  EXPECT_EQ(alice.hear(), "did you say something?");
  alice.say("new chain");
  EXPECT_EQ(bob.hear(), "new chain");
  alice.post(late);
  EXPECT_EQ(bob.hear(), "delayed in transit");

  // Skip bounds, each in a fresh chain of Alice's: 256 skipped keys are
  // accepted, 257 are not.
  bob.say("go");
  ASSERT_EQ(alice.hear(), "go");
  for (int i = 0; i < 256; ++i) (void)alice.seal("never sent");
  alice.say("256 skipped");
  EXPECT_EQ(bob.hear(), "256 skipped");
  EXPECT_EQ(bob.ratchet.skipped_count(), 256u);

  bob.say("again");
  ASSERT_EQ(alice.hear(), "again");
  const auto first_of_chain = alice.seal("first of chain");
  for (int i = 1; i < 257; ++i) (void)alice.seal("never sent");
  alice.say("257 skipped");
  EXPECT_EQ(bob.hear(), std::nullopt) << "one key too many to skip";
  alice.post(first_of_chain);
  EXPECT_EQ(bob.hear(), "first of chain") << "the refusal left the session intact";

  bob.say("bye");
  EXPECT_EQ(alice.hear(), "bye");
}

// The plain variant over an iostream pair: the handshake's messages go through
// the codecs and a message sealed under the key crosses in a TYPE_MSG frame.
TEST(LiveSession, PlainHandshakeOverStreams) {
  std::stringstream to_initiator, to_responder;
  wire::StreamSink r_out(to_initiator), i_out(to_responder);
  wire::StreamSource i_in(to_initiator), r_in(to_responder);

  ResponderStart start = handshake::responder_init();
  ASSERT_TRUE(wire::write_frame(r_out, TYPE_HELLO, wire::encode_hello(start.hello)));

  auto hello_frame = wire::read_frame(i_in);
  ASSERT_TRUE(hello_frame);
  auto hello = wire::decode_hello(hello_frame->payload);
  ASSERT_TRUE(hello);
  auto step = handshake::initiator_step(*hello);
  ASSERT_TRUE(step);
  ASSERT_TRUE(wire::write_frame(i_out, 0x20, wire::encode_reply(step->reply)));

  auto reply_frame = wire::read_frame(r_in);
  ASSERT_TRUE(reply_frame);
  auto reply = wire::decode_reply(reply_frame->payload);
  ASSERT_TRUE(reply);
  auto key = handshake::responder_finish(std::move(start.state), *reply);
  ASSERT_TRUE(key);

  const crypto::Nonce nonce{};
  ASSERT_TRUE(wire::write_frame(i_out, wire::TYPE_MSG,
                                crypto::seal(step->session_key, nonce, {}, as_bytes("sealed under the session"))));
  auto msg = wire::read_frame(r_in);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->msg_type, wire::TYPE_MSG);
  auto pt = crypto::open(*key, nonce, {}, msg->payload);
  ASSERT_TRUE(pt);
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "sealed under the session");
}

}  // namespace
}  // namespace quenlix
