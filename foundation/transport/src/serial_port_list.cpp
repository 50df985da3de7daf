// Serial device enumeration from sysfs: every /sys/class/tty entry backed by a device, with
// the kind found by walking up the device's parents.

#include <nuvex/transport/serial_port_list.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include <nuvex/core/io_error.hpp>

namespace nuvex::transport {
namespace fs = std::filesystem;
namespace {

using EnumResult = Expected<std::vector<SerialDevice>, core::CoreError>;

core::CoreError enumeration_error(const fs::path& path, const std::string& what, int e) {
  return core::CoreError::serial_enumeration(
      fmt::format("cannot {} {}: {}", what, path.string(), base::os_error_text(e)));
}

/// The whole content of a sysfs attribute, or the errno value of the failed call.
Expected<std::string, int> read_attribute(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno);
  std::string text;
  std::array<char, 256> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return unexpected(e);
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

/// A text attribute of a USB device: none when missing or unreadable.
std::optional<std::string> optional_text(const fs::path& path) {
  Expected<std::string, int> text = read_attribute(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

/// A hexadecimal id attribute cut to 16 bits: 0 when missing or not a number.
std::uint16_t hex_id(const fs::path& path) {
  const Expected<std::string, int> text = read_attribute(path);
  if (!text) return 0;
  std::uint64_t value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, value, 16);
  if (ec != std::errc{} || end != last) return 0;
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

/// The name of the bus or class an entry belongs to (the target of its "subsystem" link).
std::string subsystem_of(const fs::path& dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(dir / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

/// Calls `match` on `device` and each parent below the sysfs devices folder, until it is true.
template <class Match>
std::optional<fs::path> find_up(const fs::path& device, const fs::path& devices_root, Match match) {
  for (fs::path dir = device; dir != devices_root && dir.has_relative_path();
       dir = dir.parent_path()) {
    if (match(dir)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

SerialDeviceKind kind_of(const fs::path& device, const fs::path& devices_root) {
  // Bluetooth first: a Bluetooth link hangs below its controller, which is often a USB
  // dongle, so the USB walk would name every Bluetooth port after the dongle.
  if (find_up(device, devices_root,
              [](const fs::path& dir) { return subsystem_of(dir) == "bluetooth"; })) {
    return SerialBluetooth{};
  }
  const std::optional<fs::path> usb = find_up(device, devices_root, [](const fs::path& dir) {
    std::error_code ec;
    return subsystem_of(dir) == "usb" && fs::exists(dir / "idVendor", ec);
  });
  if (usb) {
    return SerialUsb{
        .vendor_id = hex_id(*usb / "idVendor"),
        .product_id = hex_id(*usb / "idProduct"),
        .serial_number = optional_text(*usb / "serial"),
        .vendor_name = optional_text(*usb / "manufacturer"),
        .product_name = optional_text(*usb / "product"),
    };
  }
  return SerialPci{};
}

/// Device node name of a class entry: sysfs writes "/" in device names as "!".
std::string node_name(std::string name) {
  std::ranges::replace(name, '!', '/');
  return name;
}

/// Reads one class entry; sets `device` unless the entry is not a usable serial port.
Expected<void, core::CoreError> read_entry(const fs::path& entry, const SerialScanRoots& roots,
                                           const fs::path& devices_root,
                                           std::optional<SerialDevice>& device) {
  const std::string name = entry.filename().string();
  const fs::path port_name = roots.dev / node_name(name);

  // Ports that the driver keeps without hardware behind them report type 0.
  const fs::path type_path = entry / "type";
  Expected<std::string, int> type = read_attribute(type_path);
  if (!type && type.error() != ENOENT)
    return unexpected(enumeration_error(type_path, "read", type.error()));
  if (type && *type == "0") return {};

  const fs::path link = entry / "device";
  std::error_code ec;
  const fs::file_status link_status = fs::symlink_status(link, ec);
  if (ec && ec.value() != ENOENT) return unexpected(enumeration_error(link, "read", ec.value()));
  if (!fs::exists(link_status)) {
    // A bound RFCOMM port has no device until it is opened, which is when it connects.
    if (name.starts_with("rfcomm")) device = SerialDevice{port_name.string(), SerialBluetooth{}};
    return {};
  }
  const fs::path target = fs::canonical(link, ec);
  if (ec) return unexpected(enumeration_error(link, "resolve", ec.value()));
  device = SerialDevice{port_name.string(), kind_of(target, devices_root)};
  return {};
}

}  // namespace

EnumResult enumerate_serial_ports(const SerialScanRoots& roots) {
  const fs::path class_dir = roots.sysfs / "class" / "tty";
  std::error_code ec;
  const fs::path devices_root = fs::weakly_canonical(roots.sysfs / "devices", ec);
  if (ec) return unexpected(enumeration_error(roots.sysfs / "devices", "resolve", ec.value()));

  std::vector<SerialDevice> devices;
  fs::directory_iterator it(class_dir, ec);
  if (ec) return unexpected(enumeration_error(class_dir, "read", ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::optional<SerialDevice> device;
    if (Expected<void, core::CoreError> read = read_entry(it->path(), roots, devices_root, device);
        !read) {
      return unexpected(std::move(read).error());
    }
    if (device) devices.push_back(std::move(*device));
  }
  if (ec) return unexpected(enumeration_error(class_dir, "read", ec.value()));

  std::ranges::sort(devices, {}, &SerialDevice::port_name);
  return devices;
}

std::optional<std::string> describe_serial_device(const SerialDeviceKind& kind) {
  if (const auto* usb = std::get_if<SerialUsb>(&kind)) {
    if (usb->product_name) return usb->product_name;
    if (usb->vendor_name) return usb->vendor_name;
    return std::string("USB Serial");
  }
  if (std::holds_alternative<SerialPci>(kind)) return std::string("PCI Serial");
  if (std::holds_alternative<SerialBluetooth>(kind)) return std::string("Bluetooth Serial");
  return std::nullopt;
}

std::vector<SerialPortEntry> serial_port_entries(const std::vector<SerialDevice>& devices) {
  std::vector<SerialPortEntry> entries;
  entries.reserve(devices.size());
  for (const SerialDevice& device : devices) {
    entries.push_back(SerialPortEntry{device.port_name, describe_serial_device(device.kind)});
  }
  return entries;
}

}  // namespace nuvex::transport
