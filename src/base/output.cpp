#include "base/output.h"

#include "base/screen.h"

namespace zel {

Result Output::write(std::string_view bytes) {
  MutexLock lock(mu_);
  if (copy_ != nullptr) {
    (void)copy_->write(bytes);
  }
  if (screen_ != nullptr) {
    return screen_->write(*this, bytes);
  }
  return put(bytes);
}

void Output::copyTo(Writer* copy) {
  MutexLock lock(mu_);
  copy_ = copy;
}

void Output::share(Screen* screen) {
  MutexLock lock(mu_);
  screen_ = screen;
}

Result Output::put(std::string_view bytes) {
  stream_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stream_.flush();
  if (!stream_) {
    // Without this, one failure would make every later write fail too.
    stream_.clear();
    return fail("write to output failed");
  }
  return {};
}

void Output::line(std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  (void)write(whole);
}

}  // namespace zel
