/*
 * Closes, replaces and duplicates an owned descriptor; resetting to the descriptor already held
 * leaves it open.
 */
#include "encoder/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tv::encoder {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

UniqueFd UniqueFd::duplicate() const noexcept {
  if (fd_ < 0) return UniqueFd();
  return UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

}  // namespace tv::encoder
