// Processes with CreateProcessW: the argument list goes to the program as one command line
// quoted the way Windows programs split it (no shell), standard input comes from the null device
// and each output goes to a pipe when one was asked for, else to the null device. The child
// inherits exactly those three handles and nothing else of ours.
//
// Each child runs in the one job of interrupt_win32.h, so that it ends when we do, however we
// end. It starts suspended and runs only once it is in the job, so that nothing it starts can
// escape it.
#include "platform/win32/process_win32.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/win32/interrupt_win32.h"
#include "platform/win32/win32.h"

namespace zel::platform {

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // 2n+1 backslashes and the quote give n backslashes and a literal quote.
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');  // backslashes not before a quote are literal
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote, 2n backslashes give n.
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"";
  line.append(program);
  line.push_back(L'"');
  for (const auto& arg : args) {
    line.push_back(L' ');
    line.append(quoteArgument(arg));
  }
  return line;
}

namespace {

// The read end of a child's output pipe.
class PipeReader final : public Reader {
 public:
  explicit PipeReader(UniqueHandle h) : h_(std::move(h)) {}

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    for (;;) {
      DWORD n = 0;
      DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 20));
      if (::ReadFile(h_.get(), buffer.data(), size, &n, nullptr)) {
        if (n > 0 || size == 0) {
          return n;
        }
        continue;  // a zero-byte write on the other end
      }
      DWORD err = ::GetLastError();
      // Every writer has closed its end: the child and whatever it left running have ended.
      if (err == ERROR_BROKEN_PIPE) {
        return fail(Error::endOfFile());
      }
      return fail(windowsError("read pipe", err));
    }
  }

 private:
  UniqueHandle h_;
};

// One output of the child: the pipe's write end until start() hands it over.
struct ChildOutput {
  std::unique_ptr<PipeReader> reader;
  UniqueHandle writeEnd;
};

// The null device, inheritable, for reading or writing.
std::expected<UniqueHandle, Error> nullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr));
  if (!h) {
    return fail(windowsError("open NUL", ::GetLastError()));
  }
  return h;
}

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file that runs for `program`: the path with ".exe" added when it names no file by itself
// and has no extension; a bare name is looked up like the system does (the program's directory,
// the current directory, the system directories, PATH).
std::expected<std::wstring, Error> resolve(const std::filesystem::path& program) {
  std::wstring path = program.wstring();
  if (program.has_parent_path()) {
    if (!program.has_extension() && isFile(path + L".exe")) {
      return path + L".exe";
    }
    if (isFile(path)) {
      return path;
    }
    return fail(windowsError(narrow(program.wstring()), ERROR_FILE_NOT_FOUND));
  }
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::SearchPathW(nullptr, path.c_str(), L".exe", static_cast<DWORD>(found.size()),
                            found.data(), nullptr);
    if (n == 0) {
      return fail(windowsError(narrow(path), ::GetLastError()));
    }
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// The list of handles a child inherits, for STARTUPINFOEXW.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (list_ != nullptr) {
      ::DeleteProcThreadAttributeList(list_);
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  Result init() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return fail(windowsError("start", ::GetLastError()));
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(windowsError("start", ::GetLastError()));
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class Win32Command final : public Command {
 public:
  Win32Command(std::filesystem::path program, std::vector<std::string> args)
      : program_(std::move(program)), args_(std::move(args)) {}

  ~Win32Command() override {
    if (process_) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
  }

  std::expected<Reader*, Error> stdoutPipe() override { return pipeFor(stdout_); }
  std::expected<Reader*, Error> stderrPipe() override { return pipeFor(stderr_); }

  Result start() override {
    if (started_) {
      return fail("start: already started");
    }
    Result r = spawn();
    // The child has its copies of the write ends; ours must go so that the readers see the end.
    stdout_.writeEnd.reset();
    stderr_.writeEnd.reset();
    if (r) {
      started_ = true;
    }
    return r;
  }

  Result wait() override {
    if (!process_) {
      return fail(started_ ? "wait: already waited" : "wait: not started");
    }
    UniqueHandle process = std::move(process_);
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
      return fail(windowsError("wait", ::GetLastError()));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      return fail(windowsError("wait", ::GetLastError()));
    }
    if (code == 0) {
      return {};
    }
    // Exit codes of a crash are NTSTATUS values such as 0xC0000005; show those in hexadecimal.
    if (code >= 0xC0000000) {
      return fail(fmt::format("exit status 0x{:08X}", code));
    }
    return fail(fmt::format("exit status {}", code));
  }

  Result waitFor(std::chrono::milliseconds limit) override {
    if (!process_) {
      return fail(started_ ? "wait: already waited" : "wait: not started");
    }
    // INFINITE is the largest DWORD; a limit that reaches it is cut just below.
    const auto ms = static_cast<DWORD>(
        std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1));
    const DWORD waited = ::WaitForSingleObject(process_.get(), ms);
    if (waited == WAIT_TIMEOUT) {
      UniqueHandle process = std::move(process_);
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
      return fail(notEndedText(limit));
    }
    if (waited != WAIT_OBJECT_0) {
      return fail(windowsError("wait", ::GetLastError()));
    }
    return wait();  // it has ended: this returns at once with its status
  }

 private:
  std::expected<Reader*, Error> pipeFor(ChildOutput& output) {
    if (started_) {
      return fail("pipe after start");
    }
    if (output.reader) {
      return output.reader.get();
    }
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
      return fail(windowsError("pipe", ::GetLastError()));
    }
    output.reader = std::make_unique<PipeReader>(UniqueHandle(readEnd));
    output.writeEnd = UniqueHandle(writeEnd);
    return output.reader.get();
  }

  // The write end of `output`'s pipe, made inheritable, or the null device without a pipe.
  static std::expected<HANDLE, Error> childEnd(ChildOutput& output, UniqueHandle& nul) {
    if (!output.writeEnd) {
      if (!nul) {
        auto h = nullDevice(GENERIC_WRITE);
        if (!h) {
          return fail(h.error());
        }
        nul = std::move(*h);
      }
      return nul.get();
    }
    if (!::SetHandleInformation(output.writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return fail(windowsError("start", ::GetLastError()));
    }
    return output.writeEnd.get();
  }

  Result spawn() {
    auto path = resolve(program_);
    if (!path) {
      return fail(path.error());
    }
    auto input = nullDevice(GENERIC_READ);
    if (!input) {
      return fail(input.error());
    }
    UniqueHandle nulOut;
    auto out = childEnd(stdout_, nulOut);
    if (!out) {
      return fail(out.error());
    }
    auto err = childEnd(stderr_, nulOut);
    if (!err) {
      return fail(err.error());
    }

    std::vector<HANDLE> inherited{input->get(), *out};
    if (*err != *out) {
      inherited.push_back(*err);
    }
    InheritList inherit(inherited);
    if (Result r = inherit.init(); !r) {
      return r;
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = input->get();
    si.StartupInfo.hStdOutput = *out;
    si.StartupInfo.hStdError = *err;
    si.lpAttributeList = inherit.get();

    std::vector<std::wstring> args;
    for (const auto& arg : args_) {
      args.push_back(widen(arg));
    }
    // Shown with the name as given, so that a message reads like the path the caller used.
    std::wstring line = commandLine(program_.wstring(), args);
    PROCESS_INFORMATION pi{};
    // The child runs on our console, in our working directory and with our environment.
    if (!::CreateProcessW(
            path->c_str(), line.data(), nullptr, nullptr, TRUE,
            EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr,
            nullptr, &si.StartupInfo, &pi)) {
      return fail(windowsError(narrow(program_.wstring()), ::GetLastError()));
    }
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    // Where we run in a job of our own caller's that allows no job inside it (before Windows 8),
    // this fails and the child runs outside ours.
    if (HANDLE job = interruption::childJob(); job != nullptr) {
      ::AssignProcessToJobObject(job, process.get());
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const DWORD code = ::GetLastError();
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
      return fail(windowsError(narrow(program_.wstring()), code));
    }
    process_ = std::move(process);
    return {};
  }

  const std::filesystem::path program_;
  const std::vector<std::string> args_;
  ChildOutput stdout_;
  ChildOutput stderr_;
  bool started_ = false;
  UniqueHandle process_;  // the running child, until it is waited for
};

class Win32Processes final : public Processes {
 public:
  std::unique_ptr<Command> command(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) override {
    return std::make_unique<Win32Command>(program, args);
  }
};

}  // namespace

std::unique_ptr<Processes> makeProcesses() {
  return std::make_unique<Win32Processes>();
}

std::expected<std::filesystem::path, Error> runnableFile(const std::filesystem::path& program) {
  // Found as command() finds it; on Windows any regular file may be started, its extension
  // decides how.
  auto file = resolve(program);
  if (!file) {
    const std::wstring shown =
        program.has_extension() ? program.wstring() : program.wstring() + L".exe";
    return fail(narrow(shown) + " not found");
  }
  return std::filesystem::path(*file);
}

}  // namespace zel::platform
