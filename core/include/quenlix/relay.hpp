// relay.hpp: the store-and-forward relay, client side and server side.
//
// Client side: a request for one of three operations on a 32-byte token
// (deposit a blob, pull everything stored under the token, peek at it) carries
// the client's timestamp, a fresh random salt, a proof-of-work nonce over a
// challenge that binds the operation and every field, and, for a gated relay,
// an HMAC capability tag under the relay's access key. The operation itself is
// not encoded: the application's transport names it, and because it enters the
// challenge, the tag and the request identifier, a request presented as another
// operation fails admission.
//
// Server side: Relay admits a request only when it is fresh, authorised (gated
// mode), proven and never seen before, then enforces a size limit, per-token and
// global quotas and a time to live. It never looks inside blobs and never reads
// a clock: every time is the caller's `now` in Unix seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quenlix/common.hpp"
#include "quenlix/keyed_hash.hpp"

namespace quenlix::relay {

// ---------------------------------------------------------------------------
// Wire format and request construction

inline constexpr std::uint8_t OP_DEPOSIT = 1;
inline constexpr std::uint8_t OP_PULL = 2;
inline constexpr std::uint8_t OP_PEEK = 3;

// token(32) | timestamp(8) | salt(8) | pow_nonce(8) | capability(32), then the blob.
inline constexpr std::size_t HEADER_LEN = 88;
// op(1) | token(32) | timestamp(8) | salt(8) | blob_hash(32)
inline constexpr std::size_t CHALLENGE_LEN = 81;
static_assert(HEADER_LEN == 32 + 8 + 8 + 8 + 32);
static_assert(CHALLENGE_LEN == 1 + 32 + 8 + 8 + 32);

inline constexpr std::string_view CAPABILITY_LABEL = "quenlix/v1/relay-capability";
inline constexpr std::string_view REQUEST_ID_LABEL = "quenlix/v1/relay-request-id";
static_assert(CAPABILITY_LABEL.size() == 27 && REQUEST_ID_LABEL.size() == 27);

using Token = Bytes32;
// AccessKey is the secret a gated relay shares with its authorised clients.
using AccessKey = Secret<32>;
using Challenge = ByteArray<CHALLENGE_LEN>;

// Request is the fixed-size header of a relay request. It does not hold the
// blob: a deposit's blob follows the header on the wire and is passed beside
// the request everywhere; pulls and peeks use the empty blob.
struct Request {
  Token token{};
  std::uint64_t timestamp = 0;
  std::uint64_t salt = 0;
  std::uint64_t pow_nonce = 0;
  Bytes32 capability{};  // capability_tag, or 32 zero bytes when built without a key

  friend bool operator==(const Request&, const Request&) = default;
};

// ParsedRequest is what parse_request found: the header and a copy of the blob.
struct ParsedRequest {
  Request request;
  Bytes blob;

  friend bool operator==(const ParsedRequest&, const ParsedRequest&) = default;
};

// blob_hash is SHA-256 of the blob, without a label.
[[nodiscard]] Bytes32 blob_hash(ByteView blob) noexcept;

// pow_challenge is op || token || timestamp || salt || blob_hash(blob): the
// input to the proof of work (which adds its own label).
[[nodiscard]] Challenge pow_challenge(std::uint8_t op, const Token& token, std::uint64_t timestamp,
                                      std::uint64_t salt, ByteView blob) noexcept;

// capability_tag is HMAC-SHA-256 under the access key over
// "quenlix/v1/relay-capability" || op || token || timestamp || salt ||
// pow_nonce || blob_hash(blob). It binds the nonce, so a tag cannot be moved
// to another solution.
[[nodiscard]] Bytes32 capability_tag(const AccessKey& access_key, std::uint8_t op, const Token& token,
                                     std::uint64_t timestamp, std::uint64_t salt,
                                     std::uint64_t pow_nonce, ByteView blob) noexcept;

// request_id is SHA-256 over "quenlix/v1/relay-request-id" || op || token ||
// timestamp || salt || pow_nonce || blob_hash(blob); the capability is not part
// of it. The relay's replay memory holds these.
[[nodiscard]] Bytes32 request_id(std::uint8_t op, const Token& token, std::uint64_t timestamp,
                                 std::uint64_t salt, std::uint64_t pow_nonce, ByteView blob) noexcept;

// build draws a fresh salt, solves the proof of work at `difficulty` and tags
// the request when `access_key` is given (null: 32 zero bytes). Absent when
// the random source fails or no nonce exists; nothing else fails. It spends
// about 2^difficulty hashes on the caller's thread. The same blob must be
// passed to encode_request.
[[nodiscard]] std::optional<Request> build(std::uint8_t op, const AccessKey* access_key, const Token& token,
                                           std::uint64_t timestamp, ByteView blob,
                                           std::uint8_t difficulty) noexcept;
[[nodiscard]] std::optional<Request> build_deposit(const AccessKey* access_key, const Token& token,
                                                   std::uint64_t timestamp, ByteView blob,
                                                   std::uint8_t difficulty) noexcept;
[[nodiscard]] std::optional<Request> build_pull(const AccessKey* access_key, const Token& token,
                                                std::uint64_t timestamp, std::uint8_t difficulty) noexcept;
[[nodiscard]] std::optional<Request> build_peek(const AccessKey* access_key, const Token& token,
                                                std::uint64_t timestamp, std::uint8_t difficulty) noexcept;

// encode_request is the 88-byte header followed by the blob.
[[nodiscard]] Bytes encode_request(const Request& req, ByteView blob);

// parse_request reads the header from the fixed offsets and copies the rest as
// the blob. Absent only for a payload shorter than HEADER_LEN; the fields are
// judged by the relay, not here.
[[nodiscard]] std::optional<ParsedRequest> parse_request(ByteView payload);

// encode_blobs is count(4) then, per blob, length(4) || bytes; big-endian.
// Each blob must be shorter than 2^32 bytes and the list shorter than 2^32
// entries (a relay's limits keep far below).
[[nodiscard]] Bytes encode_blobs(std::span<const Bytes> blobs);

// decode_blobs is tolerant: it returns every blob that is fully present, up to
// the declared count, and stops at the first that is not. It never fails and
// never reserves memory from the declared count; bytes after the last counted
// blob are ignored.
[[nodiscard]] std::vector<Bytes> decode_blobs(ByteView b);

// ---------------------------------------------------------------------------
// Relay policy

// Open: anyone may use the relay; the capability field is not looked at.
struct Open {
  friend bool operator==(const Open&, const Open&) = default;
};
// Gated: every request must carry capability_tag under this key.
struct Gated {
  AccessKey access_key;
  friend bool operator==(const Gated&, const Gated&) = default;
};
using AccessPolicy = std::variant<Open, Gated>;

inline constexpr std::uint8_t DEFAULT_POW_DIFFICULTY = 20;
inline constexpr std::uint64_t DEFAULT_FRESHNESS_SECS = 300;
inline constexpr std::uint64_t DEFAULT_TTL_SECS = 14 * 24 * 3600;
inline constexpr std::size_t DEFAULT_MAX_BLOB_BYTES = 65536;
inline constexpr std::size_t DEFAULT_MAX_PER_TOKEN = 1000;
inline constexpr std::size_t DEFAULT_MAX_TOTAL_BLOBS = 50000;

// RelayPolicy may carry any values; open() and gated() give the defaults and
// differ only in `access`. It holds the access key, so copies are explicit.
struct RelayPolicy {
  std::uint8_t pow_difficulty = DEFAULT_POW_DIFFICULTY;
  AccessPolicy access = Open{};
  std::uint64_t freshness_secs = DEFAULT_FRESHNESS_SECS;  // largest |now - timestamp| accepted
  std::uint64_t ttl_secs = DEFAULT_TTL_SECS;              // an entry this old is still delivered
  std::size_t max_blob_bytes = DEFAULT_MAX_BLOB_BYTES;
  std::size_t max_per_token = DEFAULT_MAX_PER_TOKEN;
  std::size_t max_total_blobs = DEFAULT_MAX_TOTAL_BLOBS;

  [[nodiscard]] static RelayPolicy open();
  [[nodiscard]] static RelayPolicy gated(const AccessKey& access_key);
  [[nodiscard]] RelayPolicy clone() const;
};

// RelayReject: why a request was refused, in admission order of the checks
// that raise them (discriminants 0 to 6).
enum class RelayReject : std::uint8_t {
  Stale = 0,
  BadCapability = 1,
  BadPow = 2,
  Replay = 3,
  TooLarge = 4,
  TokenFull = 5,
  RelayFull = 6,
};
[[nodiscard]] std::string_view to_string(RelayReject r) noexcept;
std::ostream& operator<<(std::ostream& os, RelayReject r);

// ---------------------------------------------------------------------------
// Relay store

// Entry is one stored blob and the relay's `now` when it arrived (or the value
// given to import_entry).
struct Entry {
  Bytes blob;
  std::uint64_t deposited_at = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// RelayStats: entries held (expired but unswept included), tokens held, and
// the global capacity (not the room left).
struct RelayStats {
  std::size_t total_blobs = 0;
  std::size_t tokens = 0;
  std::size_t max_total_blobs = 0;
  friend bool operator==(const RelayStats&, const RelayStats&) = default;
};

// ExportedEntry is one stored entry with its token, for persistence.
struct ExportedEntry {
  Token token{};
  std::uint64_t deposited_at = 0;
  Bytes blob;
  friend bool operator==(const ExportedEntry&, const ExportedEntry&) = default;
};

// Relay holds the whole state of a relay in memory. It has one owner: every
// request operation changes it (a peek too, through the replay memory), so a
// shared relay is serialised by the application.
//
// Admission is ordered by cost so that floods of invalid requests are cheap:
// size (deposits), freshness (no hash), capability (one HMAC, gated only),
// proof of work (one hash), then the replay memory. Only a request that passed
// the proof of work can add to the replay memory, and only a request that
// passed every check can add to the store.
class Relay {
 public:
  explicit Relay(RelayPolicy policy);

  Relay(Relay&&) noexcept = default;
  Relay& operator=(Relay&&) noexcept = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // try_deposit stores `blob` under req.token. A blob over max_blob_bytes is
  // refused before anything else (TooLarge). A deposit refused for a full
  // token or relay has already been remembered: resending it is a Replay.
  [[nodiscard]] Result<void, RelayReject> try_deposit(const Request& req, Bytes blob, std::uint64_t now);

  // try_pull removes the token's whole list and returns its live blobs in
  // deposit order; expired entries are dropped unseen.
  [[nodiscard]] Result<std::vector<Bytes>, RelayReject> try_pull(const Request& req, std::uint64_t now);

  // try_peek returns copies of the token's live blobs and removes nothing.
  [[nodiscard]] Result<std::vector<Bytes>, RelayReject> try_peek(const Request& req, std::uint64_t now);

  // sweep drops every expired entry and every token left empty, and trims the
  // replay memory.
  void sweep(std::uint64_t now);

  [[nodiscard]] RelayStats stats() const noexcept;
  [[nodiscard]] std::size_t occupied_tokens() const noexcept { return store_.size(); }
  [[nodiscard]] std::uint8_t pow_difficulty() const noexcept { return policy_.pow_difficulty; }
  [[nodiscard]] const RelayPolicy& policy() const noexcept { return policy_; }
  // replay_memory_size is the number of request identifiers remembered.
  [[nodiscard]] std::size_t replay_memory_size() const noexcept { return seen_.size(); }

  // export_entries lists every stored entry (expired but unswept included):
  // tokens in unspecified order, each token's entries in deposit order. The
  // replay memory is not exported.
  [[nodiscard]] std::vector<ExportedEntry> export_entries() const;

  // import_entry appends an entry without any check; imported entries count
  // toward the quotas of later deposits. Restoring a relay is a new relay and
  // import_entry of every exported entry in export order.
  void import_entry(const Token& token, std::uint64_t deposited_at, Bytes blob);

 private:
  // EntryList is one token's entries in deposit order. A token usually holds a
  // single entry at a time (one message waiting for its recipient), so the first
  // entry lives in the list itself, inside the map's node, and only a second
  // entry under the same token allocates.
  class EntryList {
   public:
    [[nodiscard]] std::size_t size() const noexcept { return has_first_ ? 1 + rest_.size() : 0; }
    [[nodiscard]] bool empty() const noexcept { return !has_first_; }

    void push_back(Entry e) {
      if (!has_first_) {
        first_ = std::move(e);
        has_first_ = true;
      } else {
        rest_.push_back(std::move(e));
      }
    }

    // for_each visits the entries in deposit order.
    template <class F>
    void for_each(F&& f) {
      if (!has_first_) return;
      f(first_);
      for (Entry& e : rest_) f(e);
    }
    template <class F>
    void for_each(F&& f) const {
      if (!has_first_) return;
      f(first_);
      for (const Entry& e : rest_) f(e);
    }

    // erase_if removes the entries `drop` selects and keeps the others' order.
    template <class Pred>
    void erase_if(Pred&& drop) {
      if (!has_first_) return;
      const bool drop_first = drop(std::as_const(first_));
      std::erase_if(rest_, [&](const Entry& e) { return drop(e); });
      if (!drop_first) return;
      if (rest_.empty()) {
        first_ = Entry{};
        has_first_ = false;
      } else {
        first_ = std::move(rest_.front());
        rest_.erase(rest_.begin());
      }
    }

   private:
    Entry first_;
    std::vector<Entry> rest_;
    bool has_first_ = false;
  };

  using Store = std::unordered_map<Token, EntryList, quenlix::detail::KeyedHasher>;
  using Seen = std::unordered_map<Bytes32, std::uint64_t, quenlix::detail::KeyedHasher>;

  [[nodiscard]] Result<void, RelayReject> validate(std::uint8_t op, const Request& req, ByteView blob,
                                                   std::uint64_t now);
  void prune_seen(std::uint64_t now);
  [[nodiscard]] bool live(const Entry& e, std::uint64_t now) const noexcept;

  RelayPolicy policy_;
  // The HMAC key schedule of a gated relay's access key (zero when open):
  // checking a capability then costs three SHA-256 compressions, not five,
  // which matters most when refusing a flood of forged ones.
  Secret<64> capability_midstates_;
  Store store_;
  Seen seen_;
  // seen_by_time_ indexes seen_ by request timestamp, so that trimming the
  // replay memory visits only the identifiers it removes instead of scanning
  // all of them on every request.
  std::map<std::uint64_t, std::vector<Bytes32>> seen_by_time_;
  std::size_t total_blobs_ = 0;
};

}  // namespace quenlix::relay
