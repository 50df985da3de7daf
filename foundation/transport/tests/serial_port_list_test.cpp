// Serial port list from a fake sysfs tree, plus one run on the real /sys.

#include <nuvex/transport/serial_port_list.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <nuvex/core/io_error.hpp>
#include <nuvex/test_support/temp_dir.hpp>

namespace nuvex::transport {
namespace {
namespace fs = std::filesystem;

/// A throw-away sysfs look-alike: devices/, bus/, class/tty/.
class FakeSysfs : public ::testing::Test {
 public:
  // Also run again by a test that removes root_ to start a case afresh.
  void SetUp() override {
    fs::create_directories(root_ / "class" / "tty");
    fs::create_directories(root_ / "devices");
  }

  SerialScanRoots roots() const { return {root_, "/dev"}; }

  /// A device folder under devices/ with its subsystem link and attribute files.
  fs::path device(const std::string& rel, const std::string& subsystem,
                  const std::vector<std::pair<std::string, std::string>>& attributes = {}) {
    const fs::path dir = root_ / "devices" / rel;
    fs::create_directories(dir);
    fs::create_symlink(root_ / "bus" / subsystem, dir / "subsystem");
    for (const auto& [name, content] : attributes) std::ofstream(dir / name) << content;
    return dir;
  }
  /// A class/tty entry, linked to `device_dir` unless that is empty.
  fs::path tty(const std::string& name, const fs::path& device_dir = {},
               const char* type = nullptr) {
    const fs::path dir = root_ / "class" / "tty" / name;
    fs::create_directories(dir);
    if (!device_dir.empty()) fs::create_symlink(device_dir, dir / "device");
    if (type) std::ofstream(dir / "type") << type << "\n";
    return dir;
  }

  test_support::TempDir temp_{"nuvex-sysfs"};
  const fs::path root_ = temp_.path();
};

TEST_F(FakeSysfs, ListsUsbPciAndBluetoothPortsSortedWithDescriptions) {
  // USB adapter with every name, its interface and the usb-serial port below it.
  device("pci0000:00/0000:00:14.0/usb1/1-1", "usb",
         {{"idVendor", "0403\n"},
          {"idProduct", "6001\n"},
          {"serial", "A9XK\n"},
          {"manufacturer", "Maker\n"},
          {"product", "UART Cable\n"}});
  device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "usb");
  tty("ttyUSB0", device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial"));
  // CDC-ACM board with a vendor name only; the interface is the device link.
  device("pci0000:00/0000:00:14.0/usb1/1-2", "usb",
         {{"idVendor", "2341\n"}, {"idProduct", "0043\n"}, {"manufacturer", "Board Co\n"}});
  tty("ttyACM0", device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb"));
  // No names and odd ids: zeros and the generic text.
  device("pci0000:00/0000:00:14.0/usb1/1-3", "usb", {{"idVendor", "zz\n"}});
  tty("ttyUSB1", device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "usb"));
  // An empty product name is kept as the empty text.
  device("pci0000:00/0000:00:14.0/usb1/1-4", "usb",
         {{"idVendor", "1a86\n"},
          {"idProduct", "17523\n"},
          {"manufacturer", "V\n"},
          {"product", "\n"}});
  tty("ttyUSB2", device("pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0", "usb"));
  // Built-in and PCI UARTs, one placeholder without hardware.
  tty("ttyS0", device("pnp0/00:01", "pnp"), "4");
  tty("ttyS1", device("platform/serial8250", "platform"), "0");
  tty("ttyS10", device("pci0000:00/0000:00:16.3", "pci"), "4");
  tty("ttyS2", device("pci0000:00/0000:00:16.4", "pci"), "4");
  // A connected RFCOMM link below a USB Bluetooth dongle, and a bound one not yet connected.
  device("pci0000:00/0000:00:14.0/usb1/1-5", "usb", {{"idVendor", "8087\n"}});
  device("pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0", "bluetooth");
  tty("rfcomm0",
      device("pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0/hci0:11", "bluetooth"));
  tty("rfcomm1");
  // Virtual terminals have no device link.
  tty("tty0");
  tty("console");

  const auto devices = enumerate_serial_ports(roots());
  ASSERT_TRUE(devices) << devices.error().to_string();
  const std::vector<SerialDevice> expected{
      {"/dev/rfcomm0", SerialBluetooth{}},
      {"/dev/rfcomm1", SerialBluetooth{}},
      {"/dev/ttyACM0", SerialUsb{0x2341, 0x0043, std::nullopt, "Board Co", std::nullopt}},
      {"/dev/ttyS0", SerialPci{}},
      {"/dev/ttyS10", SerialPci{}},
      {"/dev/ttyS2", SerialPci{}},
      {"/dev/ttyUSB0", SerialUsb{0x0403, 0x6001, "A9XK", "Maker", "UART Cable"}},
      {"/dev/ttyUSB1", SerialUsb{0, 0, std::nullopt, std::nullopt, std::nullopt}},
      {"/dev/ttyUSB2", SerialUsb{0x1a86, 0x7523, std::nullopt, "V", ""}},
  };
  EXPECT_EQ(*devices, expected);

  const std::vector<SerialPortEntry> entries{
      {"/dev/rfcomm0", "Bluetooth Serial"},
      {"/dev/rfcomm1", "Bluetooth Serial"},
      {"/dev/ttyACM0", "Board Co"},
      {"/dev/ttyS0", "PCI Serial"},
      {"/dev/ttyS10", "PCI Serial"},
      {"/dev/ttyS2", "PCI Serial"},
      {"/dev/ttyUSB0", "UART Cable"},
      {"/dev/ttyUSB1", "USB Serial"},
      {"/dev/ttyUSB2", ""},
  };
  EXPECT_EQ(serial_port_entries(*devices), entries);
  EXPECT_EQ(describe_serial_device(SerialUnknown{}), std::nullopt);
}

TEST_F(FakeSysfs, EmptyTreeGivesEmptyList) {
  tty("tty0");
  const auto devices = enumerate_serial_ports(roots());
  ASSERT_TRUE(devices) << devices.error().to_string();
  EXPECT_TRUE(devices->empty());
}

TEST_F(FakeSysfs, UnreadableEntryFailsTheWholeList) {
  struct Case {
    const char* name;
    void (*spoil)(FakeSysfs&);
    std::string detail;  // after the root
    int error;
  };
  const std::vector<Case> cases{
      {"dangling device link",
       [](FakeSysfs& t) {
         fs::create_symlink(t.root_ / "devices" / "gone", t.tty("ttyUSB9") / "device");
       },
       "/class/tty/ttyUSB9/device", ENOENT},
      {"type is a folder",
       [](FakeSysfs& t) {
         fs::create_directories(t.tty("ttyS9", t.device("pnp0/00:09", "pnp")) / "type");
       },
       "/class/tty/ttyS9/type", EISDIR},
      {"no tty class", [](FakeSysfs& t) { fs::remove_all(t.root_ / "class"); }, "/class/tty",
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    tty("ttyS0", device("pnp0/00:01", "pnp"), "4");  // a good entry is not answered alone
    c.spoil(*this);
    const auto devices = enumerate_serial_ports(roots());
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().kind(), core::CoreErrorKind::SerialEnumeration);
    const std::string text = devices.error().to_string();
    EXPECT_TRUE(text.starts_with("serial device enumeration failed: ")) << text;
    EXPECT_NE(text.find(root_.string() + c.detail), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(base::os_error_text(c.error))) << text;
  }
}

TEST(SerialPortListSystem, RealSysfsDoesNotFail) {
  const auto devices = enumerate_serial_ports();
  ASSERT_TRUE(devices) << devices.error().to_string();
  for (std::size_t i = 0; i < devices->size(); ++i) {
    EXPECT_TRUE((*devices)[i].port_name.starts_with("/dev/"));
    if (i > 0) {
      EXPECT_LT((*devices)[i - 1].port_name, (*devices)[i].port_name);
    }
  }
}

}  // namespace
}  // namespace nuvex::transport
