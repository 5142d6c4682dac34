#include "transcripts/lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mossdeck::transcripts {

namespace {

//! Bytes a reader asks the kernel for at once.
constexpr std::size_t READ_CHUNK = 256 * 1024;

}  // namespace

ssize_t read_some(int fd, char* to, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, to, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

LineReader::LineReader(const fs::path& file, std::size_t max_line, bool read_past)
    : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), max_line_(max_line), read_past_(read_past) {
  if (fd_ >= 0) rebuffer(READ_CHUNK);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

void LineReader::rebuffer(std::size_t cap) {
  std::unique_ptr<char[]> b(new char[cap]);
  if (buf_) std::memcpy(b.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buf_ = std::move(b);
  cap_ = cap;
}

bool LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // A line longer than the buffer: room at once for the longest line held, filled only
  // as far as this line reaches, since each read asks for one chunk.
  if (end_ == cap_) rebuffer(std::max(max_line_ + 1, cap_ + 1));
  ssize_t got = read_some(fd_, buf_.get() + end_, std::min(cap_ - end_, READ_CHUNK));
  if (got <= 0) {
    done_ = true;
    if (got < 0) end_ = begin_;  // as std::getline: a failed read ends without the partial line
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  return true;
}

bool LineReader::skip_long_line() {
  long_bytes_ = end_ - begin_;
  begin_ = end_ = 0;
  buf_.reset();  // the held head goes back to the system
  rebuffer(READ_CHUNK);
  for (;;) {
    ssize_t got = read_some(fd_, buf_.get(), cap_);
    if (got < 0) {
      done_ = true;
      return false;
    }
    if (got == 0) {
      done_ = true;  // the line ends with the file
      return true;
    }
    const auto n = static_cast<std::size_t>(got);
    if (const void* nl = std::memchr(buf_.get(), '\n', n)) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get());
      long_bytes_ += len;
      begin_ = len + 1;
      end_ = n;
      return true;
    }
    long_bytes_ += n;
  }
}

bool LineReader::next(std::string_view& line) {
  if (fd_ < 0) return false;
  too_long_ = false;
  // The long line given last is done with: its room goes back once what is left fits.
  if (cap_ > READ_CHUNK && end_ - begin_ <= READ_CHUNK / 2) rebuffer(READ_CHUNK);
  // Marks the line just found as too long; without read_past it is the last.
  auto refuse = [&](std::uint64_t bytes) {
    too_long_ = true;
    long_bytes_ = bytes;
    line = std::string_view();
    if (!read_past_) {
      begin_ = end_;
      done_ = true;
    }
    return true;
  };
  std::size_t scanned = 0;  // bytes after begin_ known to hold no newline
  for (;;) {
    const char* b = buf_.get() + begin_;
    const std::size_t have = end_ - begin_;
    if (const void* nl = std::memchr(b + scanned, '\n', have - scanned)) {
      const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - b);
      begin_ += len + 1;
      if (len > max_line_) return refuse(len);
      line = std::string_view(b, len);
      return true;
    }
    scanned = have;
    if (have > max_line_) {
      if (!read_past_) return refuse(have);
      if (!skip_long_line()) return false;
      const std::uint64_t bytes = long_bytes_;
      return refuse(bytes);
    }
    if (done_ || !fill()) {
      if (begin_ == end_) return false;
      line = std::string_view(buf_.get() + begin_, end_ - begin_);
      begin_ = end_;
      return true;
    }
  }
}

}  // namespace mossdeck::transcripts
