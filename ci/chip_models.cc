// The maker's controller chips: which model a chip id and revision name, and the bus
// capability of its SCSI port.
#include "ci/providers.h"
#include "kernel/service_state.h"

namespace {
// Padding is not compared with a revision, because each row's RevisionCount stops the search
// before it. A new row must therefore keep its count equal to the number of revisions it lists.
constexpr std::uint8_t kNone = 0x7F;  // unused revision entries
}

// Searched in order; a chip id may appear in several rows, each covering other revisions.
const ChipModel ChipModelTable[21] = {
    {0x01, 2, {0x00, 0x01, kNone, kNone, kNone, kNone, kNone, kNone}, 2, "Varnell VQ-7410"},
    {0x01, 2, {0x02, 0x03, kNone, kNone, kNone, kNone, kNone, kNone}, 2, "Varnell VQ-7410A"},
    {0x02, 1, {0x00, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 2, "Varnell VQ-7420"},
    {0x03, 3, {0x00, 0x01, 0x02, kNone, kNone, kNone, kNone, kNone}, 2, "Varnell VQ-7430"},
    {0x03, 1, {0x10, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-7430U"},
    {0x04, 2, {0x00, 0x01, kNone, kNone, kNone, kNone, kNone, kNone}, 2, "Varnell VQ-7440"},
    {0x3C, 2, {0x01, 0x02, kNone, kNone, kNone, kNone, kNone, kNone}, 2, "Varnell VQ-7460"},
    {0x0A, 4, {0x00, 0x01, 0x02, 0x03, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-8100"},
    {0x0A, 2, {0x10, 0x11, kNone, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-8100B"},
    {0x0B, 1, {0x00, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-8150"},
    {0x0C, 2, {0x00, 0x01, kNone, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-8200"},
    {0x0C, 1, {0x05, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-8200L"},
    {0x0F, 3, {0x00, 0x01, 0x02, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-8250"},
    {0x12, 1, {0x00, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 2, "Varnell VQ-7480"},
    {0x20, 2, {0x01, 0x02, kNone, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-9010"},
    {0x20, 1, {0x03, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-9010E"},
    {0x21, 1, {0x00, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-9020"},
    {0x30, 8, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, 3, "Varnell VQ-9300"},
    {0x8F, 1, {0x00, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 2, "Varnell VQ-6800"},
    {0x8F, 1, {0x01, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 3, "Varnell VQ-6800U"},
    {0x00, 0, {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, 0, nullptr},  // end
};

// Returns a pointer into the constant table, so the caller has nothing to release. Null covers
// several cases alike: no SCSI table, an index out of range, no adapter at that index, or a chip
// and revision that no row lists.
const ChipModel* FindChipModel(CiContext* context, std::uint8_t adapter_index) {
  if (context->ScsiTable == nullptr || adapter_index >= MAX_SCSI_PORTS) return nullptr;
  const AdapterEntry* adapter = context->ScsiTable->AdapterTree[adapter_index];
  if (adapter == nullptr) return nullptr;
  const std::uint8_t chip = adapter->AdapterInfo[adapter_info::kChipDeviceId];
  const std::uint8_t revision = adapter->AdapterInfo[adapter_info::kChipRevision];
  // The end row is known by its RevisionCount of 0, not by its chip id or null name. A row with a
  // zero count placed earlier would hide all rows after it.
  for (const ChipModel* model = ChipModelTable; model->RevisionCount != 0; ++model) {
    // A chip id match alone does not settle the model. Chip 0x03 with revision 0x10 passes the
    // fourth row, which lists 0x00 to 0x02, and is found in the fifth, whose bus capability is 3
    // instead of 2.
    if (model->ChipId != chip) continue;
    // Keeps the index inside the eight entries of Revisions even if a row's count were larger.
    const std::uint32_t count = model->RevisionCount < 8 ? model->RevisionCount : 8;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (model->Revisions[i] == revision) return model;
    }
  }
  // A known chip with an unlisted revision ends here too, such as chip 0x0C with revision 0x02.
  return nullptr;
}
