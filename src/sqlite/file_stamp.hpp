#pragma once

#include <cstdint>
#include <optional>

namespace sqlite {

// The change counter in the header of the database file open as `fd`, read
// with preadv2's `flags`; empty when the header is not a rollback-journal
// file's (a file in WAL mode, a short or foreign file) or cannot be read.
std::optional<std::uint32_t> readFileStamp(int fd, int flags);

}  // namespace sqlite
