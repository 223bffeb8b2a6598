// The Windows Firewall, asked over its COM policy interface (INetFwPolicy2): the active
// profiles with their settings, and the enabled inbound rules for UDP or any protocol.
//
// The questions run on a thread of their own, in a COM apartment of their own, so the caller's
// thread keeps whatever COM state it had. The policy object is created in this process only
// (CLSCTX_INPROC_SERVER: no server to start, no activation to wait for); its calls go to the
// firewall's service on this computer, and a stopped service fails them at once. A service that
// hangs would hold them for good, so the caller waits for the answer kAnswerDeadline at most.
#include <chrono>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/firewall.h"
#include "platform/paths.h"
#include "platform/win32/paths_win32.h"

// The firewall's headers after win32.h, which brings windows.h as the platform layer wants it.
// clang-format off
#include "platform/win32/win32.h"
#include <netfw.h>
#include <oleauto.h>
#include <wrl/client.h>
// clang-format on

namespace zel::platform {
namespace {

using Microsoft::WRL::ComPtr;

// NetFwPolicy2's class id; mingw-w64's libraries do not hold it.
constexpr CLSID kNetFwPolicy2 = {
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};

// An answer takes a fraction of a second; one that has not come in 3 s is not coming.
constexpr std::chrono::seconds kAnswerDeadline{3};

std::string hresultText(HRESULT hr) {
  // Calls that reach the service return Win32 codes in an HRESULT (RPC_S_SERVER_UNAVAILABLE).
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) {
    return systemErrorText(HRESULT_CODE(hr));
  }
  std::string_view words = "failed";
  switch (hr) {
    case E_NOTIMPL:
      words = "not implemented";
      break;
    case E_NOINTERFACE:
      words = "interface not supported";
      break;
    case REGDB_E_CLASSNOTREG:
      words = "class not registered";
      break;
    case E_OUTOFMEMORY:
      words = "out of memory";
      break;
    default:
      break;
  }
  return fmt::format("{} (HRESULT 0x{:08X})", words, static_cast<std::uint32_t>(hr));
}

Error comError(std::string_view context, HRESULT hr) {
  return Error::plain(hresultText(hr)).wrapped(context);
}

// The calling thread's COM apartment, for as long as this lives.
class ComApartment {
 public:
  ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr_)) {
      ::CoUninitialize();
    }
  }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Owns one BSTR; a null BSTR is the empty text.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(b_); }

  BSTR* put() {
    ::SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  std::wstring wide() const {
    return b_ != nullptr ? std::wstring(b_, ::SysStringLen(b_)) : std::wstring();
  }

 private:
  BSTR b_ = nullptr;
};

// A rule's program path with its environment variables expanded ("%SystemRoot%\...",
// "%ProgramFiles%\..."), as the firewall expands them; unchanged when that fails.
std::string expandedPath(const std::wstring& path) {
  if (path.find(L'%') == std::wstring::npos) {
    return narrow(path);
  }
  DWORD n = ::ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
  if (n == 0) {
    return narrow(path);
  }
  std::wstring out(n, L'\0');
  DWORD written = ::ExpandEnvironmentStringsW(path.c_str(), out.data(), n);
  if (written == 0 || written > n) {
    return narrow(path);
  }
  out.resize(written - 1);  // without the terminating null
  return narrow(out);
}

// One rule; nullopt for a rule that cannot concern inbound UDP (disabled, outbound, another
// protocol), whose other fields are not read.
std::expected<std::optional<FirewallRule>, Error> readRule(INetFwRule& rule) {
  Bstr name;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
  LONG protocol = 0;
  HRESULT hr = rule.get_Name(name.put());
  if (SUCCEEDED(hr)) {
    hr = rule.get_Enabled(&enabled);
  }
  if (SUCCEEDED(hr)) {
    hr = rule.get_Direction(&direction);
  }
  if (SUCCEEDED(hr)) {
    hr = rule.get_Protocol(&protocol);
  }
  if (FAILED(hr)) {
    return std::unexpected(comError("read a firewall rule", hr));
  }
  if (enabled == VARIANT_FALSE || direction != NET_FW_RULE_DIR_IN ||
      (protocol != kProtocolUdp && protocol != kProtocolAny)) {
    return std::nullopt;
  }

  FirewallRule out;
  out.name = narrow(name.wide());
  out.protocol = static_cast<int>(protocol);
  NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
  Bstr ports;
  Bstr program;
  LONG profiles = 0;
  hr = rule.get_Action(&action);
  if (SUCCEEDED(hr)) {
    hr = rule.get_LocalPorts(ports.put());
  }
  if (SUCCEEDED(hr)) {
    hr = rule.get_ApplicationName(program.put());
  }
  if (SUCCEEDED(hr)) {
    hr = rule.get_Profiles(&profiles);
  }
  if (FAILED(hr)) {
    return std::unexpected(comError(fmt::format("read the firewall rule \"{}\"", out.name), hr));
  }
  out.allows = action == NET_FW_ACTION_ALLOW;
  out.localPorts = narrow(ports.wide());
  out.applicationName = expandedPath(program.wide());
  out.profiles = static_cast<std::uint32_t>(profiles);
  return out;
}

// The variants that one IEnumVARIANT::Next fills, cleared on every way out.
class VariantBatch {
 public:
  static constexpr ULONG kSize = 64;
  VariantBatch() {
    for (VARIANT& v : items_) {
      ::VariantInit(&v);
    }
  }
  VariantBatch(const VariantBatch&) = delete;
  VariantBatch& operator=(const VariantBatch&) = delete;
  ~VariantBatch() { clear(); }

  void clear() {
    for (VARIANT& v : items_) {
      ::VariantClear(&v);
    }
  }
  VARIANT* data() { return items_; }
  VARIANT& operator[](ULONG i) { return items_[i]; }

 private:
  VARIANT items_[kSize];
};

[[nodiscard]] std::expected<void, Error> readRules(INetFwPolicy2& policy,
                                                   std::vector<FirewallRule>& out) {
  ComPtr<INetFwRules> rules;
  HRESULT hr = policy.get_Rules(&rules);
  if (FAILED(hr)) {
    return std::unexpected(comError("list the firewall rules", hr));
  }
  ComPtr<IUnknown> unknown;
  hr = rules->get__NewEnum(&unknown);
  ComPtr<IEnumVARIANT> items;
  if (SUCCEEDED(hr)) {
    hr = unknown.As(&items);
  }
  if (FAILED(hr)) {
    return std::unexpected(comError("list the firewall rules", hr));
  }
  VariantBatch batch;
  for (;;) {
    batch.clear();
    ULONG fetched = 0;
    hr = items->Next(VariantBatch::kSize, batch.data(), &fetched);
    if (FAILED(hr)) {
      return std::unexpected(comError("list the firewall rules", hr));
    }
    for (ULONG i = 0; i < fetched && i < VariantBatch::kSize; ++i) {
      ComPtr<INetFwRule> rule;
      if (batch[i].vt != VT_DISPATCH || batch[i].pdispVal == nullptr ||
          FAILED(batch[i].pdispVal->QueryInterface(IID_PPV_ARGS(&rule)))) {
        continue;
      }
      auto read = readRule(*rule.Get());
      if (!read) {
        return std::unexpected(read.error());
      }
      if (*read) {
        out.push_back(std::move(**read));
      }
    }
    if (hr == S_FALSE || fetched == 0) {
      return {};
    }
  }
}

[[nodiscard]] std::expected<void, Error> readProfiles(INetFwPolicy2& policy,
                                                      std::vector<FirewallProfile>& out) {
  LONG current = 0;
  HRESULT hr = policy.get_CurrentProfileTypes(&current);
  if (FAILED(hr)) {
    return std::unexpected(comError("ask for the active firewall profiles", hr));
  }
  for (std::uint32_t type : {kProfileDomain, kProfilePrivate, kProfilePublic}) {
    if ((static_cast<std::uint32_t>(current) & type) == 0) {
      continue;
    }
    auto profileType = static_cast<NET_FW_PROFILE_TYPE2>(type);
    VARIANT_BOOL enabled = VARIANT_TRUE;
    VARIANT_BOOL blocksAll = VARIANT_FALSE;
    NET_FW_ACTION inbound = NET_FW_ACTION_BLOCK;
    hr = policy.get_FirewallEnabled(profileType, &enabled);
    if (SUCCEEDED(hr)) {
      hr = policy.get_BlockAllInboundTraffic(profileType, &blocksAll);
    }
    if (SUCCEEDED(hr)) {
      hr = policy.get_DefaultInboundAction(profileType, &inbound);
    }
    if (FAILED(hr)) {
      return std::unexpected(comError("ask for a firewall profile's settings", hr));
    }
    out.push_back({.type = type,
                   .enabled = enabled != VARIANT_FALSE,
                   .blocksAllInbound = blocksAll != VARIANT_FALSE,
                   .allowsInboundByDefault = inbound == NET_FW_ACTION_ALLOW});
  }
  return {};
}

// The whole question, on the calling thread. Every COM object is released before the
// apartment ends.
std::expected<FirewallState, Error> askFirewall() {
  ComApartment apartment;
  if (FAILED(apartment.result())) {
    return std::unexpected(comError("start COM", apartment.result()));
  }
  ComPtr<INetFwPolicy2> policy;
  HRESULT hr =
      ::CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&policy));
  if (FAILED(hr)) {
    return std::unexpected(comError("open the Windows Firewall's policy", hr));
  }
  FirewallState state;
  state.program = utf8Text(executablePath());
  if (auto r = readProfiles(*policy.Get(), state.activeProfiles); !r) {
    return std::unexpected(r.error());
  }
  // With the firewall off on every active profile the rules do not matter.
  bool anyOn = false;
  for (const FirewallProfile& profile : state.activeProfiles) {
    anyOn = anyOn || profile.enabled;
  }
  if (anyOn) {
    if (auto r = readRules(*policy.Get(), state.rules); !r) {
      return std::unexpected(r.error());
    }
  }
  return state;
}

class WindowsFirewall final : public Firewall {
 public:
  bool available() const override { return true; }

  std::expected<FirewallState, Error> state() override {
    std::packaged_task<std::expected<FirewallState, Error>()> task(askFirewall);
    auto answer = task.get_future();
    std::thread asking;
    try {
      asking = std::thread(std::move(task));
    } catch (const std::system_error& e) {
      return std::unexpected(Error::plain(e.what()).wrapped("start asking the Windows Firewall"));
    }
    if (answer.wait_for(kAnswerDeadline) != std::future_status::ready) {
      // Blocked in the firewall's service: the thread holds nothing of ours and ends with the
      // program.
      asking.detach();
      return std::unexpected(Error::plain(
          fmt::format("the Windows Firewall did not answer within {} s", kAnswerDeadline.count())));
    }
    // The answer is set after the apartment has ended: the thread is leaving.
    asking.join();
    return answer.get();
  }
};

}  // namespace

std::unique_ptr<Firewall> makeFirewall() {
  return std::make_unique<WindowsFirewall>();
}

}  // namespace zel::platform
