/*
 * Text written through the stream is appended to one string under a mutex, and waiting threads are
 * then woken to test their condition again on the whole text so far. What was written before a
 * wait began therefore counts too.
 */
#include "support/capture.h"

#include "support/lines.h"

namespace zel::test {

std::vector<std::string> Capture::lines() const {
  return linesOf(text());
}

bool Capture::waitFor(std::string_view part, Deadline deadline, zel::StopToken stop) const {
  return buffer_.waitUntil(
      [&](const std::string& text) { return text.find(part) != std::string::npos; }, deadline,
      std::move(stop));
}

bool Capture::waitForLine(std::string_view line, Deadline deadline, zel::StopToken stop) const {
  // For "ok" this is "\nok\n", which "look\n" does not hold; without its first line feed it
  // matches a line at the very start of the text.
  const std::string inside = "\n" + std::string(line) + "\n";
  return buffer_.waitUntil(
      [&](const std::string& text) {
        return text.starts_with(inside.substr(1)) || text.find(inside) != std::string::npos;
      },
      deadline, std::move(stop));
}

std::string Capture::Buffer::text() const {
  MutexLock lock(mu_);
  return text_;
}

bool Capture::Buffer::waitUntil(const std::function<bool(const std::string&)>& holds,
                                Deadline deadline, zel::StopToken stop) const {
  MutexLock lock(mu_);
  return written_.wait_until(lock.native(), stop, deadline,
                             [&]() REQUIRES(mu_) { return holds(text_); });
}

// No put area is set, so single characters arrive here and take the same locked path as blocks.
Capture::Buffer::int_type Capture::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize Capture::Buffer::xsputn(const char* s, std::streamsize n) {
  {
    MutexLock lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
  }
  written_.notify_all();
  return n;
}

}  // namespace zel::test
