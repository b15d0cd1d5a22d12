// Fuzzes the four invite parsers (Invite, InviteSecret, FriendRequest, Accept)
// and the openers of sealed deposits: each accepts exactly its length and what
// it accepts re-encodes to the input.
#include <cstddef>
#include <cstdint>

#include "quenlix/invite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlix;
  using namespace quenlix::invite;
  const ByteView in(data, size);
  const Bytes want(in.begin(), in.end());

  if (const auto v = Invite::from_bytes(in)) {
    if (size != INVITE_LEN || to_bytes(v->to_bytes().view()) != want) __builtin_trap();
  } else if (size == INVITE_LEN) {
    __builtin_trap();
  }
  if (const auto v = InviteSecret::from_bytes(in)) {
    if (size != INVITE_SECRET_LEN || to_bytes(v->to_bytes().view()) != want) __builtin_trap();
  } else if (size == INVITE_SECRET_LEN) {
    __builtin_trap();
  }
  if (const auto v = FriendRequest::from_bytes(in)) {
    if (size != FRIEND_REQUEST_LEN || v->to_bytes() != want) __builtin_trap();
  } else if (size == FRIEND_REQUEST_LEN) {
    __builtin_trap();
  }
  if (const auto v = Accept::from_bytes(in)) {
    if (size != ACCEPT_LEN || v->to_bytes() != want) __builtin_trap();
  } else if (size == ACCEPT_LEN) {
    __builtin_trap();
  }

  static const Secret<32> key(Bytes32{3});
  if (const auto v = open_request(key, in)) {
    if (seal_request(key, *v) != want) __builtin_trap();
  }
  if (const auto v = open_accept(key, in)) {
    if (seal_accept(key, *v) != want) __builtin_trap();
  }
  return 0;
}
