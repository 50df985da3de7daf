#pragma once
// The serial devices of this computer, read from sysfs, and the short descriptions the channel
// dialog shows for them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nuvex/base/expected.hpp>
#include <nuvex/core/core_error.hpp>

namespace nuvex::transport {

/// A device reached through USB, with what its USB descriptor tells.
struct SerialUsb {
  std::uint16_t vendor_id = 0;               ///< idVendor; 0 when missing or unreadable
  std::uint16_t product_id = 0;              ///< idProduct; 0 when missing or unreadable
  std::optional<std::string> serial_number;  ///< iSerial text, when the device has one
  std::optional<std::string> vendor_name;    ///< manufacturer text, when the device has one
  std::optional<std::string> product_name;   ///< product text, when the device has one (may be "")

  friend bool operator==(const SerialUsb&, const SerialUsb&) = default;
};
/// Any other device: built-in, PCI or platform UARTs.
struct SerialPci {
  friend bool operator==(const SerialPci&, const SerialPci&) = default;
};
/// A Bluetooth serial (RFCOMM) device.
struct SerialBluetooth {
  friend bool operator==(const SerialBluetooth&, const SerialBluetooth&) = default;
};
/// Kind not determined; the enumeration never produces it, the descriptions handle it.
struct SerialUnknown {
  friend bool operator==(const SerialUnknown&, const SerialUnknown&) = default;
};

/// What a serial device hangs off.
using SerialDeviceKind = std::variant<SerialUsb, SerialPci, SerialBluetooth, SerialUnknown>;

/// One device path found by the enumeration.
struct SerialDevice {
  std::string port_name;  ///< the device path, e.g. "/dev/ttyUSB0"
  SerialDeviceKind kind;  ///< what the device hangs off

  friend bool operator==(const SerialDevice&, const SerialDevice&) = default;
};

/// One element of the port list the page shows.
struct SerialPortEntry {
  std::string port_name;                   ///< the device path
  std::optional<std::string> description;  ///< short human text; none for an unknown kind

  friend bool operator==(const SerialPortEntry&, const SerialPortEntry&) = default;
};

/// Where the enumeration looks; tests point both at a fake tree.
struct SerialScanRoots {
  std::filesystem::path sysfs = "/sys";  ///< the sysfs mount
  std::filesystem::path dev = "/dev";    ///< where the device nodes are named
};

/// Lists the serial devices (every /sys/class/tty entry with a device link, except the
/// placeholder ports of type 0), sorted byte-wise by path. Any unreadable entry fails the whole
/// call with SerialEnumeration. Synchronous: it reads sysfs on the caller's thread.
Expected<std::vector<SerialDevice>, core::CoreError> enumerate_serial_ports(
    const SerialScanRoots& roots = {});

/// The description of a device kind: the USB product name (even empty), else the vendor name,
/// else "USB Serial"; "PCI Serial"; "Bluetooth Serial"; none for an unknown kind.
std::optional<std::string> describe_serial_device(const SerialDeviceKind& kind);

/// Maps devices to port-list entries, keeping their order.
std::vector<SerialPortEntry> serial_port_entries(const std::vector<SerialDevice>& devices);

}  // namespace nuvex::transport
