// Groups 1, 2 and 3: the component's identification, the miniport driver's software and the
// driver files.
#include <string_view>

#include "ci/providers.h"
#include "ci/row_writer.h"

namespace {

// The longest text that one part may put into an attribute of group 2. Cut applies it after the
// split, so a long name does not shift the parts behind it.
constexpr std::size_t kVersionPartLimit = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The DriverVersion text of the adapter's information block: up to its NUL or the block's end.
std::string_view DriverVersion(const AdapterEntry& adapter) {
  const char* text =
      reinterpret_cast<const char*>(adapter.AdapterInfo + adapter_info::kDriverVersion);
  const std::size_t room = ADAPTER_INFO_SIZE - adapter_info::kDriverVersion;
  std::size_t length = 0;
  while (length < room && text[length] != '\0') ++length;
  // The view points into AdapterInfo and copies nothing, so it must not outlive the adapter entry.
  return std::string_view(text, length);
}

std::string_view Cut(std::string_view part) { return part.substr(0, kVersionPartLimit); }

}  // namespace

// "varmini-1.05.00" is split at the dash at index 7; the digits "1" are the major part, the dot is
// skipped, "05" is the minor part, the next dot is skipped and "00" is the rest.
VersionParts SplitDriverVersion(std::string_view text) {
  VersionParts parts;
  std::size_t at = 0;
  const std::size_t dash = text.find('-');
  // Without a dash the length is npos, which takes the whole text as the name.
  parts.Name = text.substr(0, dash);
  if (dash == std::string_view::npos) return parts;
  at = dash + 1;
  std::size_t start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  parts.Major = text.substr(start, at - start);
  if (at < text.size()) ++at;
  start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  parts.Minor = text.substr(start, at - start);
  // The check keeps at within text.size(): substr throws beyond it and gives an empty part exactly
  // at it.
  if (at < text.size()) ++at;
  parts.Rest = text.substr(at);
  return parts;
}

std::uint32_t IdentityGroupRow(CiContext* context) {
  RowWriter row(context, 1);
  row.Text(1, "Varnell Inc.");
  row.Text(2, "Varnell Quill Driver SubSystem");
  row.Text(3, "VarDmi1Ci_NT-1.05.00");
  row.Text(4, "not available");
  // Attribute 5, the installation date, stays all zero.
  row.Integer(6, 7);  // the component exists and functions correctly
  return CI_STATUS_OK;
}

std::uint32_t DriverSoftwareGroupRow(CiContext* context) {
  // The head of the list is the driver of the first controller that obtained one, so this group
  // has a single row and uses no key.
  const RegistryObject* driver = context->Instances->Drivers.Head;
  if (driver == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const AdapterEntry* adapter = AdapterOf(context, *driver);
  if (adapter == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const VersionParts parts = SplitDriverVersion(DriverVersion(*adapter));
  RowWriter row(context, 2);
  row.Text(1, Cut(parts.Name));
  row.Text(2, Cut(parts.Major));
  row.Text(3, Cut(parts.Minor));
  row.Text(4, Cut(parts.Rest));
  row.Integer(5, 10);
  row.Text(6, "EN");
  row.Text(7, " ");
  row.Integer(8, 1);
  row.Integer(9, 1);
  return CI_STATUS_OK;
}

std::uint32_t DriverFilesGroupRow(CiContext* context) {
  // Row functions receive only the context, so the driver id wanted comes from the row cache.
  const RegistryObject* driver =
      FindObject(context->RowCache->CachedKey, context->Instances->Drivers);
  if (driver == nullptr) return CI_STATUS_NO_SUCH_ROW;
  RowWriter row(context, 3);
  switch (driver->Kind) {
    case DRIVER_KIND_VARMINI:
      row.Text(1, "VARMINI.SYS");
      break;
    case DRIVER_KIND_VAR_HI:
      row.Text(1, "VAR_HI.SYS");
      break;
    default:
      row.Text(1, " ");
      break;
  }
  row.Integer(7, driver->Id);
  return CI_STATUS_OK;
}

std::uint32_t DriverFilesGroupKey(CiContext* context, KeyRange* range, std::uint32_t key) {
  // Driver ids rise from 1 without gaps, and they are the keys of this group.
  return ListKeyRange(context->Instances->Drivers, range, key);
}
