// Serial ports on top of libserialport, on every system: the listing and the opening. Reads and
// writes go through the system's line object (SerialLine) on the port's own descriptor or
// handle, so that close() can end them from another thread.
#include "platform/internal/serial_libserialport.h"

#include <fmt/format.h>

#include "platform/serial.h"

namespace zel::platform {
namespace {

// Finds, lists and opens serial ports through libserialport, and keeps an opened one as a pair:
// the library's port structure and the line object that takeLine() makes from it. Data passes
// through the line alone; the library is called again only for DTR and for closing. open() has to
// end with both halves in hand, since LibSerialPort's methods use them unchecked.
constexpr std::string_view kEnumerating = "Error while enumerating serial ports";

// Frees the structure only. sp_free_port does not close an open port, so sp_close has to come
// first.
struct FreePort {
  void operator()(sp_port* p) const { sp_free_port(p); }
};
using PortPtr = std::unique_ptr<sp_port, FreePort>;

struct FreeConfig {
  void operator()(sp_port_config* c) const { sp_free_config(c); }
};

// The text of a failed libserialport call; read right after the call, while the system's error
// code holds.
std::string spErrorText(sp_return r) {
  // Only SP_ERR_FAIL leaves a system error code behind; the other codes are the library's own.
  // SP_OK and any unlisted code give the empty text, which enumerationError() tests for.
  switch (r) {
    case SP_ERR_FAIL:
      return lastFailureText();
    case SP_ERR_ARG:
      return "invalid argument";
    case SP_ERR_MEM:
      return "out of memory";
    case SP_ERR_SUPP:
      return "operation not supported";
    case SP_OK:
      break;
  }
  return "";
}

class LibSerialPort final : public SerialPort {
 public:
  LibSerialPort(PortPtr port, std::unique_ptr<SerialLine> line)
      : port_(std::move(port)), line_(std::move(line)) {}
  ~LibSerialPort() override { (void)close(); }

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    return line_->read(buffer);
  }
  std::expected<std::size_t, Error> readFor(std::span<char> buffer,
                                            std::chrono::milliseconds timeout) override {
    return platform::readFor(*line_, buffer, timeout);
  }
  Result write(std::string_view bytes) override { return line_->write(bytes); }

  Result setDtr(bool level) override {
    // The lambda ignores the argument that whileOpen passes, because sp_set_dtr works on the
    // library's port structure, the one close() hands to sp_close.
    return line_->whileOpen([&](auto) -> Result {
      sp_return r = sp_set_dtr(port_.get(), level ? SP_DTR_ON : SP_DTR_OFF);
      if (r != SP_OK) {
        return fail(Error::plain(spErrorText(r)).wrapped("set DTR"));
      }
      return {};
    });
  }

  Result close() override {
    // The line is closed first, and its answer decides who goes on: only a call that gets true
    // reaches sp_close. A repeated close(), such as the destructor's after an explicit one,
    // therefore succeeds without touching the port.
    if (!line_->close()) {
      return {};  // closed already
    }
    sp_return r = sp_close(port_.get());
    if (r != SP_OK) {
      return fail(Error::plain(spErrorText(r)).wrapped("close"));
    }
    return {};
  }

 private:
  // Declared before line_, so destroyed after it: the line works on this port's descriptor or
  // handle.
  PortPtr port_;
  std::unique_ptr<SerialLine> line_;
};

class LibSerialPorts final : public SerialPorts {
 public:
  std::expected<std::vector<PortInfo>, Error> detailedList() override {
    sp_port** ports = nullptr;
    sp_return r = sp_list_ports(&ports);
    if (r != SP_OK) {
      return fail(enumerationError(r));
    }
    std::vector<PortInfo> out;
    // The array ends with a null pointer. Its entries belong to the list, so info() must read them
    // before sp_free_port_list.
    for (sp_port** p = ports; *p != nullptr; ++p) {
      out.push_back(info(*p));
    }
    sp_free_port_list(ports);
    return out;
  }

  std::expected<std::vector<std::string>, Error> list() override {
    auto ports = detailedList();
    if (!ports) {
      return fail(ports.error());
    }
    std::vector<std::string> names;
    for (auto& port : *ports) {
      names.push_back(std::move(port.name));
    }
    return names;
  }

  std::expected<std::unique_ptr<SerialPort>, Error> open(const std::string& name,
                                                         int baud) override {
    // A name given in Windows' device form ("\\.\COM10") would get the prefix twice.
    std::string plain = portName(name);
    sp_port* raw = nullptr;
    // Every failure of the lookup is reported as a port not found, whatever code came back.
    if (sp_get_port_by_name(plain.c_str(), &raw) != SP_OK) {
      return fail(std::string(kPortNotFoundText));
    }
    PortPtr port(raw);
    sp_return r = sp_open(raw, SP_MODE_READ_WRITE);
    if (r == SP_ERR_FAIL) {
      return fail(openFailure(sp_last_error_code()));
    }
    if (r != SP_OK) {
      return fail(spErrorText(r));
    }
    // The port is open: every way out below closes it again.
    auto line = takeLine(raw, baud);
    if (!line) {
      // No LibSerialPort exists yet to close the port, and PortPtr would only free it.
      sp_close(raw);
      return fail(line.error());
    }
    return std::make_unique<LibSerialPort>(std::move(port), std::move(*line));
  }

 private:
  static Error enumerationError(sp_return r) {
    std::string reason = spErrorText(r);
    if (reason.empty()) {
      return Error::plain(std::string(kEnumerating));
    }
    return Error::plain(reason).wrapped(kEnumerating);
  }

  static PortInfo info(sp_port* port) {
    PortInfo info;
    info.name = portName(sp_get_port_name(port));
    info.usb = sp_get_port_transport(port) == SP_TRANSPORT_USB;
    if (!info.usb) {
      return info;
    }
    int vid = 0;
    int pid = 0;
    if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
      // Four lower-case hex digits, zero-padded: 1027 (0x403) becomes "0403". The mask keeps the
      // value to 16 bits, so it cannot grow longer.
      info.vendorId = fmt::format("{:04x}", vid & 0xffff);
      info.productId = fmt::format("{:04x}", pid & 0xffff);
    }
    // Null when the serial number is not known; the field then keeps its default.
    if (const char* serial = sp_get_port_usb_serial(port)) {
      info.serialNumber = serial;
    }
    return info;
  }
};

}  // namespace

bool applyMode(sp_port* port, int baud) {
  sp_port_config* raw = nullptr;
  if (sp_new_config(&raw) != SP_OK) {
    return false;
  }
  std::unique_ptr<sp_port_config, FreeConfig> config(raw);
  // Eight data bits, no parity, one stop bit, no flow control, RTS and DTR on. The setters only
  // fill the structure; the port changes at the final sp_set_config, which the chain reaches only
  // if each earlier step succeeded.
  return sp_set_config_baudrate(raw, baud) == SP_OK && sp_set_config_bits(raw, 8) == SP_OK &&
         sp_set_config_parity(raw, SP_PARITY_NONE) == SP_OK &&
         sp_set_config_stopbits(raw, 1) == SP_OK && sp_set_config_rts(raw, SP_RTS_ON) == SP_OK &&
         sp_set_config_dtr(raw, SP_DTR_ON) == SP_OK &&
         sp_set_config_cts(raw, SP_CTS_IGNORE) == SP_OK &&
         sp_set_config_dsr(raw, SP_DSR_IGNORE) == SP_OK &&
         sp_set_config_xon_xoff(raw, SP_XONXOFF_DISABLED) == SP_OK &&
         sp_set_config(port, raw) == SP_OK;
}

std::unique_ptr<SerialPorts> makeSerialPorts() {
  return std::make_unique<LibSerialPorts>();
}

}  // namespace zel::platform
