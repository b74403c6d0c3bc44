// CreateFileA of device paths and DeviceIoControl over the machine's devices. Host paths are
// never opened: only "\\.\" names the machine knows.
#include <cctype>
#include <string>
#include <string_view>

#include "device_object.h"
#include "machine/bytes.h"
#include "win32/ntddscsi.h"

namespace {

using win32::DeviceObject;

// ASCII case is folded one byte at a time. The casts to unsigned char are needed because toupper
// is undefined for negative values, which a plain char above 127 can be.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// "ScsiN:" with a decimal port number, as Windows names the port devices.
std::optional<int> PortNumberOf(std::string_view name) {
  // Six is the shortest possible name: four letters, one digit and the colon, as in "Scsi2:".
  if (!StartsWithNoCase(name, "Scsi") || name.size() < 6 || name.back() != ':') {
    return std::nullopt;
  }
  // Drops the four letters and the colon: "Scsi12:" has 7 characters, so 2 are taken from position
  // 4, giving "12".
  std::string_view digits = name.substr(4, name.size() - 5);
  // Three digits at most keep the number within 999, so the sum below cannot overflow. Leading
  // zeros pass: "Scsi002:" is port 2.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int number = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// Turns the handle table's null into INVALID_HANDLE_VALUE, the one failure value CreateFileA
// returns. Success also clears the thread's last error.
HANDLE Insert(std::shared_ptr<DeviceObject> object) {
  HANDLE handle = win32::InsertHandle(std::move(object));
  if (handle == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

// The byte count is written on success only; after a failure the caller keeps what DeviceIoControl
// stored earlier.
BOOL Finish(DWORD error, DWORD returned, LPDWORD bytes_returned) {
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  if (bytes_returned != nullptr) *bytes_returned = returned;
  return TRUE;
}

}  // namespace

HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD /*share_mode*/,
                   LPSECURITY_ATTRIBUTES /*attributes*/, DWORD creation_disposition,
                   DWORD /*flags_and_attributes*/, HANDLE /*template_file*/) {
  if (file_name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string_view path(file_name);
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  // The literal is four characters once unescaped. A shorter path gives a shorter substr, which
  // simply does not match.
  if (path.substr(0, kDevicePrefix.size()) != kDevicePrefix) return Fail(ERROR_PATH_NOT_FOUND);
  std::string_view name = path.substr(kDevicePrefix.size());
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos) {
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  // Devices exist already; nothing is ever created.
  if (creation_disposition != OPEN_EXISTING) return Fail(ERROR_INVALID_PARAMETER);

  std::shared_ptr<machine::Machine> machine = machine::CurrentMachine();
  // Port names are settled here: one with an unknown number fails and is never tried as a DOS
  // device.
  if (std::optional<int> number = PortNumberOf(name)) {
    // Numbers from 256 to 999 parse but do not fit the port's byte; without this test 256 would
    // wrap to port 0.
    const machine::PortDescription* port =
        *number <= 255 ? machine->FindPort(static_cast<std::uint8_t>(*number)) : nullptr;
    if (port == nullptr) return Fail(ERROR_FILE_NOT_FOUND);
    if (port->open_error != 0) return Fail(port->open_error);
    auto object =
        std::make_shared<DeviceObject>(machine, DeviceObject::Kind::kPort, desired_access);
    object->port = port;
    return Insert(std::move(object));
  }
  const machine::DosDevice* dos = machine->FindDosDevice(name);
  if (dos == nullptr) return Fail(ERROR_FILE_NOT_FOUND);
  if (dos->open_error != 0) return Fail(dos->open_error);
  // A device with no unit behind it still opens, but its kind makes the address query fail with
  // ERROR_INVALID_FUNCTION.
  if (dos->unit == nullptr) {
    return Insert(
        std::make_shared<DeviceObject>(machine, DeviceObject::Kind::kOther, desired_access));
  }
  // The unit may refuse to open; its error code becomes the last error and no handle is made.
  if (DWORD error = dos->unit->Open(); error != 0) return Fail(error);
  auto object = std::make_shared<DeviceObject>(machine, DeviceObject::Kind::kUnit, desired_access);
  object->unit = dos->unit;
  return Insert(std::move(object));
}

BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_size,
                     LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped) {
  // The shared pointer keeps the object alive until this call returns, even if another thread
  // closes the handle meanwhile.
  std::shared_ptr<DeviceObject> object = win32::LookupHandleAs<DeviceObject>(device);
  if (!object) return Finish(ERROR_INVALID_HANDLE, 0, bytes_returned);
  // Cleared ahead of the remaining checks, so that their failures report 0 bytes.
  if (bytes_returned != nullptr) *bytes_returned = 0;
  if (overlapped != nullptr) return Finish(ERROR_INVALID_PARAMETER, 0, bytes_returned);
  // A buffer pointer without a size, or a size without a buffer, is unusable.
  if ((in_buffer == nullptr && in_size != 0) || (out_buffer == nullptr && out_size != 0)) {
    return Finish(ERROR_INVALID_PARAMETER, 0, bytes_returned);
  }
  // Null buffers become empty spans, so the code below needs to check sizes only.
  std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(in_buffer),
                                   in_buffer ? in_size : 0);
  std::span<std::uint8_t> out(static_cast<std::uint8_t*>(out_buffer), out_buffer ? out_size : 0);
  DWORD returned = 0;
  switch (io_control_code) {
    case IOCTL_SCSI_GET_ADDRESS: {
      // The kind is tested first because CreateFileA sets unit only on kUnit objects.
      if (object->kind() != DeviceObject::Kind::kUnit ||
          !object->unit->description().answers_address) {
        return Finish(ERROR_INVALID_FUNCTION, 0, bytes_returned);
      }
      if (out.size() < scsi_address::kSize) {
        return Finish(ERROR_INVALID_PARAMETER, 0, bytes_returned);
      }
      const machine::ScsiAddress& address = object->unit->description().address;
      // The length field holds the structure's own size, 8, stored as the bytes 08 00 00 00; the
      // four address bytes follow at offsets 4 to 7.
      machine::bytes::PutLe32(out, scsi_address::kLength, scsi_address::kSize);
      out[scsi_address::kPortNumber] = address.port;
      out[scsi_address::kPathId] = address.path;
      out[scsi_address::kTargetId] = address.target;
      out[scsi_address::kLun] = address.lun;
      return Finish(ERROR_SUCCESS, scsi_address::kSize, bytes_returned);
    }
    case IOCTL_SCSI_MINIPORT: {
      // A statement of its own, since C++ does not fix the order in which arguments are evaluated
      // and returned must be read after the call.
      DWORD error = win32::ScsiMiniport(*object, in, out, returned);
      return Finish(error, returned, bytes_returned);
    }
    case IOCTL_SCSI_PASS_THROUGH: {
      DWORD error = win32::ScsiPassThrough(*object, in, out, returned);
      return Finish(error, returned, bytes_returned);
    }
    default:
      return Finish(ERROR_INVALID_FUNCTION, 0, bytes_returned);
  }
}
