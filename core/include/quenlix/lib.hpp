// lib.hpp: the umbrella header of quenlix_core. It includes every module and
// declares the library's version.
#pragma once

#include <string_view>

#include "quenlix/common.hpp"
#include "quenlix/contacts.hpp"
#include "quenlix/cover.hpp"
#include "quenlix/crypto.hpp"
#include "quenlix/directory.hpp"
#include "quenlix/handshake.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/invite.hpp"
#include "quenlix/keystore.hpp"
#include "quenlix/mailbox.hpp"
#include "quenlix/media.hpp"
#include "quenlix/offline.hpp"
#include "quenlix/outbox.hpp"
#include "quenlix/pad.hpp"
#include "quenlix/pow.hpp"
#include "quenlix/pqkem.hpp"
#include "quenlix/prekey.hpp"
#include "quenlix/ratchet.hpp"
#include "quenlix/relay.hpp"
#include "quenlix/rotation.hpp"
#include "quenlix/sendchain.hpp"
#include "quenlix/store.hpp"
#include "quenlix/wire.hpp"

namespace quenlix {

// version is the library's version text, "0.1.1".
[[nodiscard]] std::string_view version() noexcept;

}  // namespace quenlix
