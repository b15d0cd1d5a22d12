// lib.cpp: the library's version text.
#include "quenlix/lib.hpp"

namespace quenlix {

std::string_view version() noexcept { return QUENLIX_VERSION; }

}  // namespace quenlix
